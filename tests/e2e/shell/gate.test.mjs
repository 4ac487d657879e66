// The access gate as pages meet it: which documents may call what, the
// refusal text, and frames reaching nothing.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, reply, hosts, origins, settings, updatePath, sleep, probePage } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const denied = (key) => ({ ok: false, errorType: 'string', error: `Command ${key} not allowed by ACL` });

// Calls made by every probe page; the report carries the page's origin, then
// \`then\` (script text) runs.
const probeCalls = (then = '') => `
  Promise.all([
    settle(function () { return __SHELL_INTERNALS__.invoke('capture_window'); }),
    settle(function () { return __SHELL__.app.getVersion(); }),
    settle(function () { return __SHELL_INTERNALS__.invoke('check_for_update'); }),
  ]).then(function (r) {
    return report({ origin: location.origin, capture: r[0], version: r[1], check: r[2] });
  }).then(function () { ${then} });`;

test('the wrapper page\'s calls are admitted: its store holds the device id its beacons carry', async () => {
  const { server } = env;
  const app = env.launch();
  // Its beacons carry the durable store's device id, which only an admitted store.load gives.
  const beacon = await server.waitForRequest((r) => r.path === '/api/monitoring/ingest' && r.method === 'POST' && r.json);
  const id = beacon.json.request_context.device_id;
  assert.match(String(id), /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(beacon.headers.origin, origins.wrapper);
  const dir = path.join(app.home.XDG_DATA_HOME, settings.identifier);
  const stored = fs.readdirSync(dir, { withFileTypes: true }).filter((e) => e.isFile())
    .map((e) => fs.readFileSync(path.join(dir, e.name), 'utf8'));
  assert.ok(stored.some((text) => text.includes(id)), `a store file in ${dir} holds ${id}`);
  // The launch update's check reaches the update server only through an admitted call.
  const check = await server.waitForRequest({ host: hosts.prod, path: updatePath() }, { timeout: 15000 });
  assert.equal(check.headers.origin, undefined, 'the check is the program\'s own request, not the page\'s');
});

test('pages on every granted origin may call the facilities but never capture_window; 127.0.0.1:3000 may call nothing', async () => {
  const { server } = env;
  // One run walks the window through the origins, each page handing on to the next.
  const chain = [
    { origin: origins.prod, path: '/gate-prod' },
    { origin: origins.legacy, path: '/gate-legacy' },
    { origin: origins.dev, path: '/gate-dev' },
    { origin: origins.devByAddress, path: '/gate-addr' },
  ];
  chain.forEach((step, i) => {
    const next = chain[i + 1];
    const go = next ? `location.href = ${JSON.stringify(next.origin + next.path)};` : '';
    const html = probePage(`<script>${probeCalls(go)}</script>`);
    const host = new URL(step.origin).hostname;
    const port = Number(new URL(step.origin).port || 443);
    server.route({ host, port, path: step.path }, reply.html(html));
  });
  server.loginRedirect(chain[0].origin + chain[0].path);

  env.launch();
  for (const step of chain) {
    const r = await server.waitForReport((b) => b.origin === step.origin);
    assert.deepEqual(r.capture, denied('capture_window'), step.origin);
    if (step.origin === origins.devByAddress) {
      assert.deepEqual(r.version, denied('plugin:app|version'), step.origin);
      assert.deepEqual(r.check, denied('check_for_update'), step.origin);
    } else {
      assert.deepEqual(r.version, { ok: true, value: settings.shell_version }, step.origin);
      assert.deepEqual(r.check, { ok: true, value: null }, `${step.origin}: admitted; the server offers nothing`);
    }
  }
});

test('unknown and unserved commands from an admitted page get their texts, not a crash', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.dev}/unknown`);
  server.page('/unknown', probePage(`<script>
    Promise.all([
      settle(function () { return __SHELL_INTERNALS__.invoke('nope'); }),
      settle(function () { return __SHELL_INTERNALS__.invoke('plugin:nope|x'); }),
      settle(function () { return __SHELL__.app.getVersion(); }),
      settle(function () { return __SHELL_INTERNALS__.invoke('plugin:tray|new'); }),
      settle(function () { return __SHELL_INTERNALS__.invoke('plugin:window|available_monitors'); }),
    ]).then(function (r) { report({ nope: r[0], plugin: r[1], after: r[2], tray: r[3], window: r[4] }); });
  </script>`));
  const app = env.launch();
  const r = await server.waitForReport((b) => 'nope' in b);
  assert.deepEqual(r.nope, denied('nope'));
  assert.deepEqual(r.plugin, denied('plugin:nope|x'));
  // Granted keys: no tray facility exists; the window namespace offers no such command here.
  assert.deepEqual(r.tray, { ok: false, errorType: 'string', error: 'plugin tray not found' });
  assert.deepEqual(r.window, { ok: false, errorType: 'string', error: 'Command available_monitors not found' });
  assert.deepEqual(r.after, { ok: true, value: settings.shell_version }, 'the bridge still works');
  assert.ok(app.running);
});

// Names of the script-message handlers the shell registers, taken from its
// sources, so the frame below can aim at the real carrier.
function bridgeHandlerNames() {
  const root = process.env.CORLUNE_SOURCE_DIR;
  const names = new Set();
  if (!root) return [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|hpp|h|c|js)$/.test(e.name)) {
        const text = fs.readFileSync(p, 'utf8');
        for (const m of text.matchAll(/messageHandlers(?:\.|\[['"])([A-Za-z_$][\w$]*)/g)) names.add(m[1]);
        for (const m of text.matchAll(/register_script_message_handler[a-z_]*\s*\([^,]+,\s*"([^"]+)"/g)) names.add(m[1]);
        for (const m of text.matchAll(/Handler\w*\s*=\s*"([A-Za-z_$][\w$]*)"/g)) names.add(m[1]);
      }
    }
  };
  walk(path.join(root, 'native/src/shell'));
  return [...names];
}

test('a cross-origin frame inside an admitted page reaches nothing', async () => {
  const { server } = env;
  const names = bridgeHandlerNames();
  assert.ok(names.length > 0, 'the frame knows the handler names to aim at');
  server.loginRedirect(`${origins.dev}/host`);
  server.page('/host', probePage(`
    <iframe src="${origins.devByAddress}/evil"></iframe>
    <iframe src="https://${hosts.auth}/evil"></iframe>
    <script>
      // After the frames have tried their worst, the page itself still works.
      setTimeout(function () {
        settle(function () { return __SHELL__.app.getVersion(); }).then(function (v) { report({ host: v }); });
      }, 3000);
    </script>`));
  const evil = probePage(`<script>
    var out = { origin: location.origin, own: typeof window.__SHELL_INTERNALS__, ownShell: typeof window.__SHELL__ };
    try { out.parent = typeof parent.__SHELL_INTERNALS__; } catch (e) { out.parent = 'blocked'; }
    try { out.top = typeof top.__SHELL__; } catch (e) { out.top = 'blocked'; }
    // Post forged calls straight to every handler the frame can name.
    var names = ${JSON.stringify(names)};
    try { for (var k in (window.webkit && window.webkit.messageHandlers) || {}) names.push(k); } catch (e) {}
    out.tried = names.slice();
    out.posted = [];
    names.forEach(function (n) {
      try {
        var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[n];
        if (!h) return;
        out.posted.push(n);
        var calls = [
          { cmd: 'plugin:process|exit', args: { code: 42 }, key: '' },
          { cmd: 'plugin:process|exit', args: { code: 42 } },
          JSON.stringify({ cmd: 'plugin:process|exit', args: { code: 42 }, key: '0' }),
        ];
        calls.forEach(function (c) { try { var p = h.postMessage(c); if (p && p.catch) p.catch(function () {}); } catch (e) {} });
      } catch (e) {}
    });
    report({ frame: out });
  </script>`);
  server.route({ port: 3000, path: '/evil' }, reply.html(evil));
  server.route({ host: hosts.auth, path: '/evil' }, reply.html(evil));

  const app = env.launch();
  for (const origin of [origins.devByAddress, `https://${hosts.auth}`]) {
    const { frame } = await server.waitForReport((b) => b.frame && b.frame.origin === origin);
    assert.equal(frame.own, 'undefined', origin);
    assert.equal(frame.ownShell, 'undefined', origin);
    assert.equal(frame.parent, 'blocked', origin);
    assert.equal(frame.top, 'blocked', origin);
    assert.ok(frame.tried.length >= names.length, origin);
  }
  const { host } = await server.waitForReport((b) => 'host' in b);
  assert.deepEqual(host, { ok: true, value: settings.shell_version });
  await sleep(500);
  assert.ok(app.running, `the forged exit calls did nothing; stderr:\n${app.stderr}`);
  assert.equal(app.stderrLines().filter((l) => /[0-9a-f]{32}/i.test(l)).length, 0, 'no key-like text on stderr');
});

// Reports with a plain no-cors POST: an opaque origin gets no CORS answer.
const plainReport = `<script>
window.report = function (obj) {
  return fetch('/__report', { method: 'POST', mode: 'no-cors', headers: { 'content-type': 'text/plain' },
    body: JSON.stringify(obj) }).catch(function () {});
};
</script>`;

test('the caller is the document\'s security origin: the production path under a sandbox policy is refused every key', async () => {
  const { server } = env;
  // One production path, served first with the sandbox policy (opaque origin),
  // then without it; each page reports what its calls gave.
  const probe = '/gate-sandbox';
  const html = probePage(`${plainReport}<div id="__next"><div>app</div></div><script>
    window.__CORLUNE_APP_READY__ = true;
    Promise.all([
      settle(function () { return __SHELL__.app.getVersion(); }),
      settle(function () { return __SHELL_INTERNALS__.invoke('check_for_update'); }),
      settle(function () { return __SHELL__.store.load('gate-sandbox.json').then(function (s) { return typeof s.rid; }); }),
    ]).then(function (r) {
      return report({ sandboxProbe: location.search, origin: self.origin, address: location.origin,
        version: r[0], check: r[1], load: r[2] });
    }).then(function () {
      if (location.search) location.href = ${JSON.stringify(probe)};
    });
  </script>`);
  server.route({ host: hosts.prod, method: 'GET', path: probe }, (req, rec) =>
    reply.html(html, rec.search === '?sandbox' ? { 'content-security-policy': 'sandbox allow-scripts' } : {}));
  server.loginRedirect(`${origins.prod}${probe}?sandbox`);
  env.launch();

  const sandboxed = await server.waitForReport((b) => b.sandboxProbe === '?sandbox');
  assert.equal(sandboxed.origin, 'null', 'the policy made the origin opaque');
  assert.equal(sandboxed.address, origins.prod, 'on the production address');
  assert.deepEqual(sandboxed.version, denied('plugin:app|version'));
  assert.deepEqual(sandboxed.check, denied('check_for_update'));
  assert.deepEqual(sandboxed.load, denied('plugin:store|load'));

  const plain = await server.waitForReport((b) => b.sandboxProbe === '');
  assert.equal(plain.origin, origins.prod);
  assert.deepEqual(plain.version, { ok: true, value: settings.shell_version });
  assert.deepEqual(plain.check, { ok: true, value: null });
  assert.deepEqual(plain.load, { ok: true, value: 'number' });
});

test('a refused call is refused whatever its arguments hold; they are never read', async () => {
  const { server } = env;
  // A provider page is refused every key. A lone surrogate is valid to the
  // page's JSON but not to the shell's reader: only a call whose arguments
  // are read can fail on it.
  server.loginRedirect(`https://${hosts.auth}/refused-args`);
  server.route({ host: hosts.auth, path: '/refused-args' }, reply.html(probePage(`<script>
    var first = 'pending';
    settle(function () { return __SHELL_INTERNALS__.invoke('plugin:store|set', { key: 'k', value: '\\ud800' }); })
      .then(function (r) { first = r; });
    settle(function () { return __SHELL_INTERNALS__.invoke('plugin:app|version', { big: 'x'.repeat(8 << 20) }); })
      .then(function (second) {
        // Answers come back in the order the calls were made; one more turn
        // lets the first one's handlers run.
        setTimeout(function () { report({ first: first, second: second }); }, 0);
      });
  </script>`)));
  const app = env.launch();
  const r = await server.waitForReport((b) => 'first' in b);
  assert.deepEqual(r.first, denied('plugin:store|set'));
  assert.deepEqual(r.second, denied('plugin:app|version'));
  assert.ok(app.running);
});

test('an admitted call\'s large arguments reach its facility whole', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.dev}/large-args`);
  server.page('/large-args', probePage(`<script>
    var value = 'z'.repeat(300000) + '\\u00e9';
    settle(function () {
      return __SHELL__.store.load('large-args.json').then(function (store) {
        return store.set('big', value).then(function () { return store.get('big'); });
      }).then(function (got) { return got === value ? 'same' : 'differs: ' + String(got).length; });
    }).then(function (r) { report({ large: r }); });
  </script>`));
  env.launch();
  const r = await server.waitForReport((b) => 'large' in b);
  assert.deepEqual(r.large, { ok: true, value: 'same' });
});
