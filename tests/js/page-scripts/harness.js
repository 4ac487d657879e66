"use strict";
// Runs a configured page script in a vm context made of small fakes, the way
// the shell injects it at document start.
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { FakeDocument, FakeEvent, FakeEventTarget } = require("./fake-dom.js");

function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the tests run through ctest)`);
  return value;
}

const SCRIPT_FILES = {
  CONTEXT_MENU_INIT_SCRIPT: "context-menu.js",
  BOOT_WATCHDOG_INIT_SCRIPT: "boot-watchdog.js",
  UPDATER_INIT_SCRIPT: "updater.js",
  ABOUT_PANEL_INIT_SCRIPT: "about-panel.js",
  DESKTOP_COOKIE_INIT_SCRIPT: "desktop-cookie.js",
};

function scriptPath(file) {
  return path.join(requireEnv("CORLUNE_PAGE_SCRIPT_DIR"), file);
}
function scriptText(file) {
  return fs.readFileSync(scriptPath(file), "utf8");
}
function settings() {
  return JSON.parse(fs.readFileSync(requireEnv("CORLUNE_BUILD_SETTINGS"), "utf8"));
}

class FakeStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.throwing = false;
    this.log = [];
  }
  _check(op) {
    this.log.push(op);
    if (this.throwing) throw new Error("SecurityError: storage disabled");
  }
  getItem(k) { this._check(["get", k]); return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this._check(["set", k, String(v)]); this.map.set(k, String(v)); }
  removeItem(k) { this._check(["remove", k]); this.map.delete(k); }
}

function makeLocation(url) {
  const u = new URL(url);
  const loc = {
    origin: u.origin,
    protocol: u.protocol,
    host: u.host,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
    href: u.href,
    replaced: [],
    reloads: 0,
    replace(target) { this.replaced.push(String(target)); },
    reload() { this.reloads++; },
  };
  return loc;
}

// A fresh document: returns the vm context plus the recorders the tests read.
function makePage(options = {}) {
  const url = options.url || "https://example.invalid/";
  const win = new FakeEventTarget();
  const document = new FakeDocument({
    body: options.body !== undefined ? options.body : true,
    readyState: options.readyState || "loading",
    window: win,
  });
  const beacons = [];
  const fetches = [];
  const consoleLines = [];
  const sendBeaconMode = options.sendBeacon === undefined ? true : options.sendBeacon;
  const navigator = options.navigator === null ? undefined : {
    userAgent: "CorluneTest/1.0",
    onLine: options.onLine !== undefined ? options.onLine : true,
  };
  if (navigator && sendBeaconMode !== "absent") {
    navigator.sendBeacon = (endpoint, blob) => {
      beacons.push({ endpoint, blob });
      if (sendBeaconMode === "throws") throw new Error("beacon refused");
      return sendBeaconMode;
    };
  }
  const fetchImpl = (endpoint, init) => {
    fetches.push({ endpoint, init });
    return options.fetchRejects ? Promise.reject(new TypeError("Load failed")) : Promise.resolve({ status: 204 });
  };
  const record = (level) => (...args) => consoleLines.push({ level, args });
  const g = {
    document,
    location: makeLocation(url),
    localStorage: options.localStorage || new FakeStorage(),
    sessionStorage: options.sessionStorage || new FakeStorage(),
    console: { log: record("log"), warn: record("warn"), error: record("error"), info: record("info") },
    setTimeout, clearTimeout, setInterval, clearInterval,
    Date, Blob, Promise,
    fetch: fetchImpl,
    performance: options.performance,
    addEventListener: win.addEventListener.bind(win),
    removeEventListener: win.removeEventListener.bind(win),
    dispatchEvent: win.dispatchEvent.bind(win),
  };
  if (navigator) g.navigator = navigator;
  Object.assign(g, options.globals || {});
  g.window = g;
  vm.createContext(g);
  return { g, win, document, beacons, fetches, consoleLines };
}

function run(page, file) {
  vm.runInContext(scriptText(file), page.g, { filename: scriptPath(file) });
  return page;
}

// Body text of every beacon in send order, whichever transport carried it.
async function beaconBodies(page) {
  const out = [];
  for (const b of page.beacons) out.push({ endpoint: b.endpoint, type: b.blob.type, body: await b.blob.text(), via: "beacon" });
  for (const f of page.fetches) out.push({ endpoint: f.endpoint, type: f.init.headers["Content-Type"], body: f.init.body, via: "fetch" });
  return out;
}

async function records(page) {
  return (await beaconBodies(page)).map((b) => JSON.parse(b.body));
}

// Lets queued promise callbacks run (setImmediate is left unmocked).
function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(__dirname, "fixtures", name), "utf8"));
}

module.exports = {
  SCRIPT_FILES, scriptText, settings, FakeStorage, FakeEvent, makePage,
  run, beaconBodies, records, flush, fixture,
};
