// End-to-end harness: loopback servers that play the remote web app, the
// ingest endpoint and the update server, plus helpers that start the real
// program, read its stderr, and drive its window with xdotool and D-Bus.
//
// Meant to run inside run-in-netns.sh, which provides the private network,
// /etc/hosts, the trusted test CA, an Xvfb display and a session bus.

import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

// ---------------------------------------------------------------------------
// Build settings

function loadSettings() {
  const file = process.env.CORLUNE_BUILD_SETTINGS;
  if (!file) throw new Error('CORLUNE_BUILD_SETTINGS is not set (path of <build>/generated/build-settings.json)');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

/** The build settings (hosts, origins, version, app scheme) from build-settings.json. */
export const settings = loadSettings();

/** Hosts that /etc/hosts maps to 127.0.0.1 inside the namespace. */
export const hosts = {
  prod: settings.prod_host,
  legacy: settings.legacy_host,
  auth: `login.${settings.auth_provider_domain}`,
  payment: `checkout.${settings.payment_provider_domain}`,
  fontCss: settings.font_css_host,
  fontFile: settings.font_file_host,
  blocked: 'blocked.example',
};

export const origins = {
  prod: settings.prod_origin,
  legacy: settings.legacy_origin,
  wrapper: settings.wrapper_origin,
  dev: 'http://localhost:3000',
  devByAddress: 'http://127.0.0.1:3000',
};

/** Update endpoint path for a running version (the check request's path). */
export function updatePath(version = settings.shell_version) {
  return `/api/desktop/update/${settings.update_target}/${settings.update_arch}/${encodeURIComponent(version)}`;
}

// ---------------------------------------------------------------------------
// Small helpers

/** Default bound of the waits for requests, reports, stderr lines and the
 *  window. Most of them wait for the program's start and its first
 *  navigation, which on a loaded machine (every core busy) take up to half a
 *  minute, mostly in starting web processes. */
export const START_WAIT_MS = 60000;

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/** Polls fn() until it returns a truthy value; rejects with `what` after timeout ms. */
export async function waitFor(fn, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

function matches(value, want) {
  if (want === undefined) return true;
  if (want instanceof RegExp) return want.test(value ?? '');
  if (typeof want === 'function') return !!want(value);
  return value === want;
}

/** A request record matcher: a function, or an object whose fields (host, path, method,
 *  scheme, port, origin) are strings, RegExps or predicates. */
function toPredicate(pred) {
  if (typeof pred === 'function') return pred;
  const p = pred || {};
  return (r) =>
    matches(r.host, p.host) &&
    matches(r.path, p.path) &&
    matches(r.method, p.method) &&
    matches(r.scheme, p.scheme) &&
    matches(r.port, p.port) &&
    matches(r.headers.origin, p.origin);
}

// ---------------------------------------------------------------------------
// Responses

export const reply = {
  html: (body, headers = {}) => ({ status: 200, headers: { 'content-type': 'text/html; charset=utf-8', ...headers }, body }),
  json: (obj, status = 200, headers = {}) => ({ status, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(obj) }),
  text: (body, status = 200, headers = {}) => ({ status, headers: { 'content-type': 'text/plain; charset=utf-8', ...headers }, body }),
  status: (status, headers = {}) => ({ status, headers, body: '' }),
  redirect: (location, status = 302) => ({ status, headers: { location }, body: '' }),
  /** Never answers: the request stays open until the server stops. */
  hang: () => ({ hang: true }),
};

/** Origins the remote app's CORS answers admit with credentials. */
export const corsOrigins = new Set([
  settings.wrapper_origin,
  settings.prod_origin,
  settings.legacy_origin,
  'http://localhost:3000',
  'http://localhost:3001',
  'http://localhost:3002',
]);

function corsHeaders(req) {
  const origin = req.headers.origin;
  if (!origin || !corsOrigins.has(origin)) return {};
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-credentials': 'true',
    'access-control-allow-methods': 'GET, POST, OPTIONS',
    'access-control-allow-headers': req.headers['access-control-request-headers'] || 'content-type',
    'access-control-max-age': '600',
    vary: 'Origin',
  };
}

/** A remote-app page that signals readiness, so the boot watchdog stays quiet. */
export function remoteAppPage(title = 'Remote app', extra = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body><div id="__next"><div>${title}</div></div>
<script>window.__CORLUNE_APP_READY__ = true;</script>${extra}</body></html>`;
}

/** Script text that defines window.report(obj): POSTs obj as JSON to /__report on the
 *  page's own origin. Every host of the test servers records such reports. */
export const reportScript = `<script>
window.report = function (obj) {
  return fetch('/__report', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify(obj), keepalive: true }).catch(function () {});
};
</script>`;

/** A test page: reportScript first, then the given head and body markup. */
export function testPage(body, { head = '', title = 'e2e' } = {}) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>${reportScript}${head}</head><body>${body}</body></html>`;
}

/** Script text that defines window.settle(promiseOrFn): resolves with {ok: true, value} or
 *  {ok: false, errorType, error}; the bridge rejects with the plain error text, so errorType
 *  of a refused call is "string". */
export const settleScript = `<script>
window.settle = function (f) {
  return Promise.resolve().then(typeof f === 'function' ? f : function () { return f; }).then(
    function (v) { return { ok: true, value: v === undefined ? '(undefined)' : v }; },
    function (e) { return { ok: false, errorType: typeof e, error: typeof e === 'string' ? e : (e && e.message) || String(e) }; });
};
</script>`;

/** A test page with report() and settle() defined before the body's own scripts. */
export function probePage(body, opts = {}) {
  return testPage(body, { ...opts, head: settleScript + (opts.head || '') });
}

// ---------------------------------------------------------------------------
// Servers

/**
 * Starts the loopback servers: HTTPS on port 443 for every mapped host (the
 * remote app, its update endpoint, providers, blocked hosts), HTTP on port 80,
 * and the development server on port 3000 (http://localhost:3000 and
 * http://127.0.0.1:3000). Every request is recorded.
 *
 * Default behaviour (tests override with route()):
 *   GET  <prod|legacy>/login                   a ready remote-app page
 *   GET  <prod>/api/health                     200 {"ok":true}
 *   OPTIONS any                                CORS preflight (credentialed, exact origin)
 *   POST <any>/api/monitoring/ingest           204, body recorded as .json
 *   GET  <prod>/api/desktop/update/<t>/<a>/<v> 204 (no update)
 *   POST <any>/__report                        204, body recorded as .json
 *   anything else                              404
 */
export async function startServers({ ports = { https: 443, http: 80, dev: 3000 } } = {}) {
  const key = fs.readFileSync(process.env.CORLUNE_E2E_TLS_KEY);
  const cert = fs.readFileSync(process.env.CORLUNE_E2E_TLS_CERT);
  const events = new EventEmitter();
  events.setMaxListeners(0);
  const requests = [];
  const tlsConnections = [];
  let routes = [];
  let seq = 0;
  const hanging = new Set();

  const defaults = [
    { method: 'GET', path: '/login', host: (h) => h === hosts.prod || h === hosts.legacy, handler: () => reply.html(remoteAppPage('Sign in')) },
    { method: 'GET', path: '/api/health', handler: (req) => reply.json({ ok: true }, 200, corsHeaders(req)) },
    { method: 'OPTIONS', handler: (req) => reply.status(204, corsHeaders(req)) },
    { method: 'POST', path: '/api/monitoring/ingest', handler: (req) => reply.status(204, corsHeaders(req)) },
    { method: 'GET', path: /^\/api\/desktop\/update\//, handler: () => reply.status(204) },
    { method: 'POST', path: '/__report', handler: (req) => reply.status(204, corsHeaders(req)) },
  ];

  function findRoute(rec) {
    for (const r of [...routes, ...defaults]) {
      if (matches(rec.method, r.method) && matches(rec.path, r.path) && matches(rec.host, r.host) &&
          matches(rec.port, r.port) && matches(rec.scheme, r.scheme)) return r;
    }
    return null;
  }

  function makeHandler(scheme, port) {
    return (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', async () => {
        const hostHeader = req.headers.host || '';
        const host = hostHeader.replace(/:\d+$/, '').replace(/^\[|\]$/g, '').toLowerCase();
        const url = new URL(req.url, `${scheme}://${hostHeader || 'unknown'}`);
        const body = Buffer.concat(chunks);
        const rec = {
          seq: ++seq,
          at: Date.now(),
          hr: performance.now(),
          scheme,
          port,
          host,
          method: req.method,
          path: url.pathname,
          search: url.search,
          url: url.href,
          headers: req.headers,
          body: body.toString('utf8'),
          json: undefined,
          remoteAddress: req.socket.remoteAddress,
          localAddress: req.socket.localAddress,
          // It came on the connection that holdWebviewConnection held.
          held: scheme === 'https' && heldSockets.has(req.socket),
        };
        if (rec.body && /json|text\/plain/.test(req.headers['content-type'] || '')) {
          try { rec.json = JSON.parse(rec.body); } catch { /* not JSON: keep the text */ }
        }
        requests.push(rec);
        events.emit('request', rec);
        let out;
        try {
          const route = findRoute(rec);
          out = route ? await route.handler(req, rec) : reply.text('not found\n', 404);
        } catch (e) {
          out = reply.text(`handler failed: ${e.stack || e}\n`, 500);
        }
        if (out && out.hang) { hanging.add(res); return; }
        if (out && out.stream) { out.stream(res); return; }
        const headers = { 'cache-control': 'no-store', ...(out.headers || {}) };
        res.writeHead(out.status || 200, headers);
        res.end(out.body ?? '');
      });
    };
  }

  const servers = [];
  function listen(server, port) {
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      // Dual stack: "localhost" may resolve to ::1 as well as 127.0.0.1.
      server.listen({ port, host: '::', ipv6Only: false }, () => { server.off('error', reject); resolve(); });
      servers.push(server);
    });
  }
  // The webview's first connection to a host can be held in the middle of
  // its TLS handshake (see holdWebviewConnection): the handshake waits for
  // the server name, which names the host.
  let hold = null;
  const heldSockets = new WeakSet();
  function onServerName(servername, done) {
    // Called on the connection's TLS socket.
    const sock = this;
    const h = hold;
    if (h && !h.taken && servername.toLowerCase() === h.host &&
        /^WebKitNetwork/.test(connectionOwner(sock.remotePort, ports.https))) {
      h.taken = true;
      heldSockets.add(sock);
      h.arrived();
      h.released.then(() => done(null, null));
      return;
    }
    done(null, null);
  }
  const tlsServer = https.createServer({ key, cert, SNICallback: onServerName }, makeHandler('https', ports.https));
  tlsServer.on('secureConnection', (sock) => {
    const rec = { at: Date.now(), servername: (sock.servername || '').toLowerCase() };
    tlsConnections.push(rec);
    events.emit('tls', rec);
  });
  await listen(tlsServer, ports.https);
  await listen(http.createServer(makeHandler('http', ports.http)), ports.http);
  await listen(http.createServer(makeHandler('http', ports.dev)), ports.dev);
  for (const s of servers) s.keepAliveTimeout = 1000;

  const api = {
    requests,
    tlsConnections,
    events,

    /** Adds a route; later routes win over earlier ones and over the defaults.
     *  match: {host, path, method, port, scheme} (strings, RegExps or predicates).
     *  handler(req, rec) returns a reply.* value (or a promise of one). */
    route(match, handler) {
      routes.unshift({ ...match, handler: typeof handler === 'function' ? handler : () => handler });
      return api;
    },

    /** Serves html at path on the development server (localhost:3000 and 127.0.0.1:3000). */
    page(pathname, html) {
      return api.route({ port: ports.dev, method: 'GET', path: pathname }, () => reply.html(html));
    },

    /** Makes the production /login (the wrapper page's first target) redirect to url. */
    loginRedirect(url) {
      return api.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => reply.redirect(url));
    },

    /** Answers the update check: a release manifest object, a status number, or a handler. */
    updateAnswer(answer) {
      const handler = typeof answer === 'function' ? answer
        : typeof answer === 'number' ? () => reply.status(answer)
        : () => reply.json(answer);
      return api.route({ host: hosts.prod, method: 'GET', path: /^\/api\/desktop\/update\// }, handler);
    },

    /** Holds the next HTTPS connection that the webview (its network process)
     *  opens to host in its TLS handshake, so that the request waiting for it
     *  cannot go out; the program's own requests (the self-updater's) are not
     *  held. Returns {arrived: a promise of the moment it is held, release()}.
     *  Requests that came on it are recorded with held: true. */
    holdWebviewConnection(host) {
      if (hold) hold.release();
      let arrived;
      let release;
      const h = {
        host: host.toLowerCase(),
        taken: false,
        arrived: () => arrived(),
        released: new Promise((r) => { release = r; }),
        release: () => release(),
      };
      hold = h;
      return {
        arrived: new Promise((r) => { arrived = r; }),
        release() { if (hold === h) hold = null; h.release(); },
      };
    },

    /** Drops test routes and records (defaults stay). */
    reset() {
      if (hold) hold.release();
      hold = null;
      routes = [];
      requests.length = 0;
      tlsConnections.length = 0;
    },

    /** Records matching pred (see toPredicate). */
    find(pred) {
      return requests.filter(toPredicate(pred));
    },

    /** Resolves with the first record (already seen or future) matching pred. */
    waitForRequest(pred, { timeout = START_WAIT_MS, since = 0 } = {}) {
      const p = toPredicate(pred);
      const hit = requests.find((r) => r.seq > since && p(r));
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const onReq = (r) => {
          if (r.seq > since && p(r)) { clearTimeout(t); events.off('request', onReq); resolve(r); }
        };
        const t = setTimeout(() => {
          events.off('request', onReq);
          reject(new Error(`timed out after ${timeout} ms waiting for request ${describe(pred)}; saw:\n${summary(requests)}`));
        }, timeout);
        events.on('request', onReq);
      });
    },

    /** Bodies (parsed JSON) of reports POSTed to /__report, optionally only those matching a
     *  predicate over the body. */
    reports(pred = () => true) {
      return requests.filter((r) => r.path === '/__report' && r.method === 'POST' && r.json !== undefined && pred(r.json, r)).map((r) => r.json);
    },

    /** Resolves with the first report body matching pred(body, record). */
    async waitForReport(pred = () => true, { timeout = START_WAIT_MS, since = 0 } = {}) {
      const rec = await api.waitForRequest(
        (r) => r.path === '/__report' && r.method === 'POST' && r.json !== undefined && pred(r.json, r),
        { timeout, since });
      return rec.json;
    },

    /** Current last sequence number, to wait only for later requests. */
    mark() { return seq; },

    summary() { return summary(requests); },

    async stop() {
      if (hold) hold.release();
      for (const res of hanging) res.destroy();
      await Promise.all(servers.map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(() => r()); })));
    },
  };
  return api;
}

/** Name (comm) of the process that owns the client end of a loopback TCP
 *  connection to serverPort from clientPort, or '' when it cannot be told. */
function connectionOwner(clientPort, serverPort) {
  let inode = '';
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const port = (field) => parseInt(field.slice(field.lastIndexOf(':') + 1), 16);
      if (port(f[1]) === clientPort && port(f[2]) === serverPort) inode = f[9];
    }
  }
  if (!inode || inode === '0') return '';
  const target = `socket:[${inode}]`;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let fds = [];
    try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { continue; }
    for (const fd of fds) {
      let link = '';
      try { link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
      if (link === target) {
        try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
      }
    }
  }
  return '';
}

function describe(pred) {
  if (typeof pred === 'function') return pred.toString().slice(0, 200);
  return JSON.stringify(pred, (k, v) => (v instanceof RegExp ? v.toString() : v));
}

function summary(requests) {
  return requests.map((r) => `  #${r.seq} ${r.method} ${r.scheme}://${r.host}:${r.port}${r.path}${r.search}`).join('\n') || '  (none)';
}

// ---------------------------------------------------------------------------
// The program

/** Path of the program under test (CTest passes CORLUNE_BIN). */
export function programPath() {
  const bin = process.env.CORLUNE_BIN;
  if (!bin) throw new Error('CORLUNE_BIN is not set');
  return bin;
}

/** A fresh home with its XDG folders, inside the run's temporary folder. */
export function freshHome(prefix = 'home') {
  const base = process.env.CORLUNE_E2E_DIR || os.tmpdir();
  return homeAt(fs.mkdtempSync(path.join(base, `${prefix}-`)));
}

/** The same layout in `home`, which may hold one from an earlier start. */
export function homeAt(home) {
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  for (const [k, d] of Object.entries(dirs)) if (k !== 'HOME') fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

/**
 * Installs a copy of the program the way it ships: a folder of its own with the
 * install marker next to the executable (the self-updater replaces that whole
 * folder). Returns {dir, bin}. The copy lives in the run's temporary folder.
 */
export function installProgram(src = programPath()) {
  const base = process.env.CORLUNE_E2E_DIR || os.tmpdir();
  const root = fs.mkdtempSync(path.join(base, 'install-'));
  const dir = path.join(root, 'corlune');
  fs.mkdirSync(dir);
  const bin = path.join(dir, path.basename(src));
  fs.copyFileSync(src, bin);
  fs.chmodSync(bin, 0o755);
  fs.writeFileSync(path.join(dir, '.corlune-app'), '');
  return { dir, bin };
}

/**
 * Starts the program. Options:
 *   bin      executable (default: an installProgram() copy of CORLUNE_BIN)
 *   env      extra environment (merged over the inherited one and a fresh home)
 *   home     a freshHome() result to reuse (e.g. to keep data across launches)
 *   display  false: start without DISPLAY and WAYLAND_DISPLAY
 *   echo     true: copy the program's stderr to this process's stderr (default
 *            when CORLUNE_E2E_VERBOSE=1)
 * Returns an App (app.bin is the path that was started).
 */
export function launch({ bin, env = {}, home = freshHome(), display = true, args = [], echo = process.env.CORLUNE_E2E_VERBOSE === '1' } = {}) {
  if (!bin) bin = installProgram().bin;
  const fullEnv = { ...process.env, ...home, ...env };
  if (!display) { delete fullEnv.DISPLAY; delete fullEnv.WAYLAND_DISPLAY; }
  const started = performance.now();
  const child = spawn(bin, args, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const app = new App(child, { home, started, echo });
  app.bin = bin;
  return app;
}

export class App {
  constructor(child, { home, started, echo }) {
    this.child = child;
    this.pid = child.pid;
    this.home = home;
    this.started = started;
    this.stdout = '';
    this.stderr = '';
    this.events = new EventEmitter();
    this.events.setMaxListeners(0);
    this.exitStatus = null;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { this.stdout += d; });
    child.stderr.on('data', (d) => {
      this.stderr += d;
      if (echo) process.stderr.write(d);
      this.events.emit('stderr');
    });
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        this.events.emit('exit');
        resolve(this.exitStatus);
      });
      child.on('error', (err) => {
        this.exitStatus = { code: null, signal: null, error: err };
        this.events.emit('exit');
        resolve(this.exitStatus);
      });
    });
  }

  /** Complete lines written to stderr so far. */
  stderrLines() {
    const lines = this.stderr.split('\n');
    lines.pop();
    return lines;
  }

  /** Resolves with the first stderr line matching re (string: substring). */
  waitForStderr(re, { timeout = START_WAIT_MS } = {}) {
    const test = typeof re === 'string' ? (l) => l.includes(re) : (l) => re.test(l);
    const look = () => this.stderrLines().find(test);
    const hit = look();
    if (hit !== undefined) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const check = () => {
        const h = look();
        if (h !== undefined) { done(); resolve(h); }
        else if (this.exitStatus) { done(); reject(new Error(`program exited (${JSON.stringify(this.exitStatus)}) before stderr matched ${re}; stderr:\n${this.stderr}`)); }
      };
      const done = () => { clearTimeout(t); this.events.off('stderr', check); this.events.off('exit', check); };
      const t = setTimeout(() => { done(); reject(new Error(`timed out after ${timeout} ms waiting for stderr ${re}; stderr:\n${this.stderr}`)); }, timeout);
      this.events.on('stderr', check);
      this.events.on('exit', check);
    });
  }

  /** Resolves with {code, signal}; rejects after timeout ms. */
  async waitForExit({ timeout = 30000 } = {}) {
    let t;
    const timer = new Promise((_, reject) => { t = setTimeout(() => reject(new Error(`program still running after ${timeout} ms; stderr:\n${this.stderr}`)), timeout); });
    try { return await Promise.race([this.exited, timer]); } finally { clearTimeout(t); }
  }

  get running() { return this.exitStatus === null; }

  /** Ends the program and its helper processes (SIGTERM, then SIGKILL after grace ms). */
  async stop({ grace = 3000 } = {}) {
    if (this.running) {
      try { process.kill(-this.pid, 'SIGTERM'); } catch { /* already gone */ }
      const t = setTimeout(() => { try { process.kill(-this.pid, 'SIGKILL'); } catch { /* gone */ } }, grace);
      await this.exited;
      clearTimeout(t);
    }
    // Helpers left in the group (web and network processes) go too.
    try { process.kill(-this.pid, 'SIGKILL'); } catch { /* none left */ }
    return this.exitStatus;
  }

  /** Pids of the program and every descendant (web, network, sandbox processes). */
  processTree() {
    return processTree(this.pid);
  }

  /** The X window of the program (its title is the product name), waiting until it is shown. */
  async window({ timeout = START_WAIT_MS, name = settings.product_name } = {}) {
    return waitFor(async () => {
      const ids = await xdotoolSearch(['--onlyvisible', '--name', `^${name}$`]);
      return ids[0];
    }, { timeout, what: `a visible window named ${name}` });
  }
}

/** Pids of root and all its descendants, from /proc. */
export function processTree(root) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [];
  const stack = [root];
  while (stack.length) {
    const p = stack.pop();
    out.push(p);
    for (const c of children.get(p) || []) stack.push(c);
  }
  return out;
}

/** Sum of Pss (kB) of the given pids, from smaps_rollup. */
export function pssKb(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch { /* gone */ }
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Display: xdotool, screenshots, D-Bus

async function xdotoolSearch(args) {
  try {
    const { stdout } = await execFileP('xdotool', ['search', ...args]);
    return stdout.split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/** Runs xdotool with args; resolves with its stdout. */
export async function xdotool(...args) {
  const { stdout } = await execFileP('xdotool', args.map(String));
  return stdout;
}

/** Focuses window id and sends a key combination (e.g. "ctrl+q"). */
export async function key(windowId, combo) {
  if (windowId) await xdotool('windowfocus', '--sync', windowId).catch(() => {});
  await xdotool('key', '--clearmodifiers', combo);
}

/** Clicks at screen coordinates (button 1 by default). */
export async function click(x, y, button = 1) {
  await xdotool('mousemove', '--sync', x, y);
  await xdotool('click', button);
}

/** Window geometry {x, y, width, height} of an X window id. */
export async function geometry(windowId) {
  const out = await xdotool('getwindowgeometry', '--shell', windowId);
  const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

/** Asks window id to close as a window manager's close button would (WM_DELETE_WINDOW). */
export async function closeWindow(windowId) {
  const tool = process.env.CORLUNE_E2E_WMCLOSE;
  if (!tool) throw new Error('CORLUNE_E2E_WMCLOSE is not set');
  await execFileP(tool, [String(windowId)]);
}

/** Saves a PNG of the whole screen (ImageMagick's import). */
export async function screenshot(file) {
  await execFileP('import', ['-window', 'root', file]);
  return file;
}

/** Asks the running GtkApplication (on the session bus) to activate an action.
 *  param: a GVariant text such as "<'about_corlune'>", or undefined for none. */
export async function activateAction(action, param) {
  const id = settings.identifier;
  const objectPath = '/' + id.replace(/\./g, '/');
  const params = param === undefined ? '[]' : `[${param}]`;
  const { stdout } = await execFileP('gdbus', ['call', '--session', '--dest', id, '--object-path', objectPath,
    '--method', 'org.gtk.Actions.Activate', action, params, '{}']);
  return stdout;
}

/** Lists the application's actions (org.gtk.Actions.List), or [] when it is not on the bus. */
export async function listActions() {
  const id = settings.identifier;
  try {
    const { stdout } = await execFileP('gdbus', ['call', '--session', '--dest', id, '--object-path',
      '/' + id.replace(/\./g, '/'), '--method', 'org.gtk.Actions.List']);
    return [...stdout.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  } catch {
    return [];
  }
}

/** Menus exported at <app path>/menus/menubar (org.gtk.Menus.Start), as gdbus text. */
export async function menubarText(groups = [0, 1, 2, 3, 4, 5, 6]) {
  const id = settings.identifier;
  const { stdout } = await execFileP('gdbus', ['call', '--session', '--dest', id, '--object-path',
    '/' + id.replace(/\./g, '/') + '/menus/menubar', '--method', 'org.gtk.Menus.Start', `[${groups.join(',')}]`]);
  return stdout;
}

// ---------------------------------------------------------------------------
// Test-file conveniences

/** A signature the self-updater reads but refuses: minisign data for the
 *  build's key with signature bytes of zeros, so the package is downloaded
 *  and then fails its check. */
export function refusedSignature() {
  const keyLine = Buffer.from(settings.updater_pubkey, 'base64').toString('utf8').split('\n')[1];
  const keyId = Buffer.from(keyLine, 'base64').subarray(2, 10);
  const signature = Buffer.concat([Buffer.from('ED'), keyId, Buffer.alloc(64)]).toString('base64');
  const text = `untrusted comment: e2e\n${signature}\ntrusted comment: e2e\n${Buffer.alloc(64).toString('base64')}\n`;
  return Buffer.from(text).toString('base64');
}

/** The wrapper page's stall window: a load whose navigation has not committed
 *  this long after it started is reloaded, at most twice in one boot. */
const WRAPPER_STALL_RELOAD_MS = 6000;
const WRAPPER_MAX_STALL_RELOADS = 2;

/**
 * Loads of the wrapper page so far, each told by its launch update's check:
 * one request to the update endpoint per load, through the program's own
 * network stack (the run's remote pages must make none of their own, as on
 * /login, where the update notifier is silent). Only a stall reload loads the
 * page again, and only when the navigation has not committed within the stall
 * window. A load navigates once its check has been answered, or after the
 * page's 4 s cap, which the request itself never takes on loopback: after its
 * check has reached the server. So the next load's check comes at least a
 * whole window after the previous one, and there are at most two such
 * reloads. Asserts both; returns the number of loads.
 */
export function wrapperPageLoads(server) {
  const checks = server.find({ host: hosts.prod, method: 'GET', path: updatePath() });
  assert.ok(checks.length >= 1, `the wrapper page ran its launch update; requests:\n${server.summary()}`);
  for (let i = 1; i < checks.length; i++) {
    const gap = checks[i].at - checks[i - 1].at;
    assert.ok(gap >= WRAPPER_STALL_RELOAD_MS,
      `wrapper page load ${i + 1} came ${gap} ms after load ${i}'s update check: ` +
      `a reload without a whole ${WRAPPER_STALL_RELOAD_MS} ms stall window; requests:\n${server.summary()}`);
  }
  assert.ok(checks.length <= 1 + WRAPPER_MAX_STALL_RELOADS,
    `${checks.length} wrapper page loads: at most ${WRAPPER_MAX_STALL_RELOADS} stall reloads; requests:\n${server.summary()}`);
  return checks.length;
}

/**
 * One set of servers for a test file plus per-test launches:
 *   const env = await setup();           // in before()
 *   const app = env.launch();            // in a test; stopped by env.teardownTest()
 *   await env.teardown();                // in after()
 * On a failing test, set CORLUNE_E2E_VERBOSE=1 to see the program's stderr live.
 */
export async function setup(opts) {
  const server = await startServers(opts);
  const apps = [];
  return {
    server,
    launch(o) { const a = launch(o); apps.push(a); return a; },
    async teardownTest() {
      for (const a of apps.splice(0)) await a.stop();
      server.reset();
    },
    async teardown() {
      for (const a of apps.splice(0)) await a.stop();
      await server.stop();
    },
  };
}
