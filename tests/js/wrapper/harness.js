"use strict";
// Runs the configured wrapper page scripts in vm contexts with small fakes:
// a DOM built from the configured index.html, a window with an event
// registry, a location that records navigations and reloads, storage shared
// across loads (and restarts), the script bridge, fetch and sendBeacon.
// Time comes from node:test mock timers (setTimeout, setInterval, Date).

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const PAGE_DIR = process.env.CORLUNE_PAGE_DIR;
const SETTINGS_FILE = process.env.CORLUNE_BUILD_SETTINGS;
if (!PAGE_DIR || !SETTINGS_FILE) {
  throw new Error("CORLUNE_PAGE_DIR and CORLUNE_BUILD_SETTINGS must be set (run through CTest)");
}

const settings = JSON.parse(fs.readFileSync(SETTINGS_FILE, "utf8"));

function pageFile(name) {
  return fs.readFileSync(path.join(PAGE_DIR, name), "utf8");
}

const sources = {
  html: pageFile("index.html"),
  bootPolicy: pageFile("boot-policy.js"),
  main: pageFile("main.js"),
  css: pageFile("styles.css")
};

function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

async function settle(rounds = 8) {
  for (let i = 0; i < rounds; i++) await flush();
}

// Advances mock time in steps, letting promise chains run between steps.
async function advance(t, ms, step = 50) {
  await settle(3);
  let left = ms;
  while (left > 0) {
    const s = Math.min(step, left);
    t.mock.timers.tick(s);
    left -= s;
    await settle(3);
  }
}

class FakeClassList {
  constructor(el, names) {
    this.el = el;
    this.names = new Set(names);
  }
  add(n) { this.names.add(n); }
  remove(n) { this.names.delete(n); }
  contains(n) { return this.names.has(n); }
}

class FakeElement {
  constructor(tag, id, classes, text) {
    this.tagName = tag.toUpperCase();
    this.id = id || "";
    this.classList = new FakeClassList(this, classes);
    this.history = [];
    this._text = text;
    this.style = {};
    this.listeners = {};
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
  get textContent() { return this._text; }
  set textContent(v) { this._text = String(v); this.history.push(this._text); }
  // Texts built from data must never go through markup.
  set innerHTML(v) { throw new Error("innerHTML used on #" + this.id); }
  get innerHTML() { throw new Error("innerHTML used on #" + this.id); }
  click() {
    for (const fn of this.listeners.click || []) fn({ type: "click", target: this });
  }
}

// Elements of the real document that carry an id or a class, with their
// static text where they have one (up to the next tag).
function buildDocument(html) {
  const elements = [];
  const tagRe = /<([a-zA-Z][a-zA-Z0-9]*)\b([^>]*)>([^<]*)/g;
  let m;
  while ((m = tagRe.exec(html)) !== null) {
    const attrs = m[2];
    const id = (/\bid="([^"]*)"/.exec(attrs) || [])[1];
    const cls = (/\bclass="([^"]*)"/.exec(attrs) || [])[1];
    if (!id && !cls) continue;
    const text = m[3].trim().replace(/&hellip;/g, "\u2026");
    elements.push(new FakeElement(m[1], id, cls ? cls.split(/\s+/) : [], text));
  }
  return {
    elements,
    getElementById(id) {
      return elements.find((e) => e.id === id) || null;
    },
    querySelectorAll(sel) {
      if (!/^\.[\w-]+$/.test(sel)) throw new Error("fake querySelectorAll only knows .class: " + sel);
      const cls = sel.slice(1);
      return elements.filter((e) => e.classList.contains(cls));
    }
  };
}

class FakeStorage {
  constructor() {
    this.map = new Map();
    this.failing = false;
  }
  check() {
    if (this.failing) throw new Error("storage unavailable");
  }
  getItem(k) { this.check(); return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.check(); this.map.set(k, String(v)); }
  removeItem(k) { this.check(); this.map.delete(k); }
}

class FakeBlob {
  constructor(parts, options) {
    this.body = parts.join("");
    this.type = options && options.type;
  }
}

// The durable store of the shell as the page sees it through __SHELL__.
function makeDurableStore(world) {
  return {
    files: new Map(),
    loads: [],
    failLoad: null,
    load(name, options) {
      this.loads.push({ name, options });
      if (this.failLoad) return Promise.reject(this.failLoad);
      if (!this.files.has(name)) this.files.set(name, new Map());
      const data = this.files.get(name);
      const saved = () => (world.savedFiles[name] = Object.fromEntries(data));
      return Promise.resolve({
        get: async (k) => (data.has(k) ? data.get(k) : undefined),
        set: async (k, v) => { data.set(k, v); },
        delete: async (k) => data.delete(k),
        save: async () => { saved(); }
      });
    }
  };
}

// One machine: storage and the durable store outlive page loads; a
// restart keeps local and durable data and starts with a fresh session.
class World {
  constructor(t, options = {}) {
    this.t = t;
    this.options = options;
    this.sessionStorage = new FakeStorage();
    this.localStorage = new FakeStorage();
    this.savedFiles = {};
    this.durable = makeDurableStore(this);
    this.pages = [];
    this.navigations = [];
    this.reloads = [];
    this.replacedAddresses = [];
    this.beacons = [];
    this.fetches = [];
    this.opened = [];
    this.windowOpens = [];
    this.console = [];
    this.listeners = [];
    this.invokes = [];
    this.uuidCount = 0;
    this.online = true;
    this.autoReload = options.autoReload !== false;
    // Test hooks of the fakes, replaced per test.
    this.commands = options.commands || {};
    this.sendBeaconImpl = options.sendBeacon || (() => true);
    this.fetchImpl = options.fetch || (() => Promise.resolve({ status: 200 }));
    this.shellOpenImpl = options.shellOpen || (() => Promise.resolve());
    this.listenImpl = options.listen || null;
  }

  get page() {
    return this.pages[this.pages.length - 1];
  }

  restart() {
    for (const p of this.pages) p.dead = true;
    this.sessionStorage = new FakeStorage();
  }

  load(overrides = {}) {
    const world = this;
    const opts = Object.assign({}, this.options, overrides);
    const page = { dead: false, events: {}, intervals: new Set(), document: buildDocument(sources.html), number: this.pages.length };
    const guard = (fn) => function () { if (!page.dead) return fn.apply(this, arguments); };

    const location = {
      pathname: opts.pathname || "/index.html",
      search: opts.search || "",
      get href() { return "corlune://localhost" + this.pathname + this.search; },
      set href(url) { world.navigations.push({ url, at: Date.now(), page: page.number }); },
      reload() {
        world.reloads.push({ at: Date.now(), page: page.number });
        world.unload(page);
        // The page's address as it is now (history.replaceState may have changed it).
        const address = { pathname: this.pathname, search: this.search };
        if (world.autoReload) queueMicrotask(() => world.load(Object.assign({}, overrides, address)));
      }
    };
    // Same-document address changes: only the path and query of the page's own address.
    const history = {
      replaceState(state, title, url) {
        const here = new URL(location.href);
        const next = new URL(url, here);
        if (next.protocol !== here.protocol || next.host !== here.host) {
          throw new Error("replaceState to another origin: " + url);
        }
        location.pathname = next.pathname;
        location.search = next.search;
        world.replacedAddresses.push(next.pathname + next.search);
      }
    };

    const sandbox = {
      console: {
        log: (...a) => world.console.push(["log", ...a]),
        info: (...a) => world.console.push(["info", ...a]),
        warn: (...a) => world.console.push(["warn", ...a]),
        error: (...a) => world.console.push(["error", ...a])
      },
      Date: globalThis.Date,
      setTimeout: (fn, ms) => globalThis.setTimeout(guard(fn), ms),
      clearTimeout: (id) => globalThis.clearTimeout(id),
      setInterval: (fn, ms) => {
        const id = globalThis.setInterval(guard(fn), ms);
        page.intervals.add(id);
        return id;
      },
      clearInterval: (id) => { page.intervals.delete(id); globalThis.clearInterval(id); },
      queueMicrotask,
      URL,
      URLSearchParams,
      AbortController,
      Blob: FakeBlob,
      document: page.document,
      location,
      history,
      sessionStorage: null,
      localStorage: null,
      navigator: {
        userAgent: "CorluneTest/1.0",
        get onLine() { return world.online; },
        sendBeacon: (url, blob) => {
          world.beacons.push({ via: "sendBeacon", url, body: blob.body, type: blob.type, at: Date.now() });
          return world.sendBeaconImpl(url, blob);
        }
      },
      fetch: (url, init) => {
        world.fetches.push({ url, init, at: Date.now() });
        if (init && init.method === "POST") {
          world.beacons.push({ via: "fetch", url, body: init.body, init, at: Date.now() });
        }
        // The page's origin is the app scheme, so every no-cors request is
        // cross-origin: the engine hides whatever the server said behind an
        // opaque response.
        const answer = world.fetchImpl(url, init);
        if (!init || init.mode !== "no-cors") return answer;
        return Promise.resolve(answer).then(() => ({ type: "opaque", status: 0, ok: false }));
      },
      crypto: {
        randomUUID: () => {
          world.uuidCount += 1;
          return "00000000-0000-4000-8000-" + String(world.uuidCount).padStart(12, "0");
        }
      },
      open: (...args) => { world.windowOpens.push(args); return null; },
      addEventListener: (type, fn) => { (page.events[type] = page.events[type] || []).push(fn); },
      removeEventListener: (type, fn) => {
        page.events[type] = (page.events[type] || []).filter((f) => f !== fn);
      }
    };
    Object.defineProperty(sandbox, "sessionStorage", { get: () => world.sessionStorage });
    Object.defineProperty(sandbox, "localStorage", { get: () => world.localStorage });
    if (opts.noCrypto) delete sandbox.crypto;
    if (opts.noSendBeacon) delete sandbox.navigator.sendBeacon;
    sandbox.window = sandbox;

    if (opts.bridge !== false) {
      const internals = { invoke: (cmd, args) => world.invoke(cmd, args) };
      if (opts.bridge === "no-invoke") delete internals.invoke;
      sandbox.__SHELL_INTERNALS__ = internals;
      if (opts.bridge !== "no-invoke") {
        sandbox.__SHELL__ = {
          store: { load: (name, o) => world.durable.load(name, o) },
          shell: { open: (url) => { world.opened.push(url); return world.shellOpenImpl(url); } },
          event: {
            listen: (name, handler) => {
              if (world.listenImpl) return world.listenImpl(name, handler);
              const entry = { name, handler, unlistened: false, page };
              world.listeners.push(entry);
              return Promise.resolve(() => { entry.unlistened = true; });
            }
          }
        };
      }
    }

    page.sandbox = sandbox;
    vm.createContext(sandbox);
    this.pages.push(page);
    if (opts.withBootPolicy !== false) {
      vm.runInContext(sources.bootPolicy, sandbox, { filename: "boot-policy.js" });
    }
    vm.runInContext(sources.main, sandbox, { filename: "main.js" });
    return page;
  }

  invoke(cmd, args) {
    this.invokes.push({ cmd, args, at: Date.now() });
    const impl = this.commands[cmd];
    if (!impl) return Promise.reject("Command " + cmd + " not found");
    return impl(args);
  }

  unload(page) {
    if (page.dead) return;
    for (const fn of page.events.pagehide || []) fn({ type: "pagehide", persisted: false });
    page.dead = true;
  }

  // The webview commits the pending navigation: the wrapper page goes.
  commitNavigation() {
    this.unload(this.page);
  }

  dispatch(type) {
    const page = this.page;
    for (const fn of page.events[type] || []) fn({ type });
  }

  el(id) {
    return this.page.document.getElementById(id);
  }

  activeScreens() {
    return this.page.document.querySelectorAll(".screen")
      .filter((e) => e.classList.contains("active")).map((e) => e.id);
  }

  status() {
    return this.el("loading-status").textContent;
  }

  beaconRecords() {
    return this.beacons.map((b) => JSON.parse(b.body));
  }
}

// Freezes the fields that vary from run to run so a record can be compared
// with a fixture as text (key order included).
function normaliseRecord(body) {
  const record = JSON.parse(body);
  const ts = record.request_context && record.request_context.timestamp;
  if (typeof ts === "string" && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(ts)) {
    record.request_context.timestamp = "<timestamp>";
  }
  return JSON.stringify(record, null, 2);
}

const T0 = Date.UTC(2026, 0, 15, 9, 30, 0);

// Mock time from T0 and a fresh machine.
function start(t, options = {}) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: T0 });
  return new World(t, options);
}

function fixture(name) {
  const text = fs.readFileSync(path.join(__dirname, "fixtures", name + ".json"), "utf8");
  return text
    .replace(/@SHELL_VERSION@/g, settings.shell_version)
    .replace(/@PROD_ORIGIN@/g, settings.prod_origin)
    .trim();
}

module.exports = { T0, start, settings, sources, advance, settle, normaliseRecord, fixture };
