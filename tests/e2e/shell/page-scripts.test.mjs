// Page scripts and the shell's own scripts: present in every top-level
// document before the page's first script, absent from frames.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, reportScript, hosts, origins, settings } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

// The very first script of a document: what exists before the page runs.
const firstScript = (where) => `<script>
  var first = {
    where: ${JSON.stringify(where)},
    shell: typeof window.__SHELL__,
    internals: typeof window.__SHELL_INTERNALS__,
    invoke: typeof (window.__SHELL_INTERNALS__ && window.__SHELL_INTERNALS__.invoke),
    listen: typeof (window.__SHELL__ && window.__SHELL__.event && window.__SHELL__.event.listen),
    cookie: document.cookie
  };
  var cm = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  document.documentElement.dispatchEvent(cm);
  first.contextMenuPrevented = cm.defaultPrevented;
</script>`;

const doc = (where, body) =>
  `<!doctype html><html><head><meta charset="utf-8">${firstScript(where)}${reportScript}</head><body>` +
  `<div id="__next"><div>${where}</div></div><script>window.__CORLUNE_APP_READY__ = true;</script>${body}</body></html>`;

test('the bridge, the global API and the page scripts run before the first page script, in top documents only', async () => {
  const { server } = env;
  const cookie = `corlune_app=desktop/${settings.shell_version}`;
  server.loginRedirect(`${origins.prod}/dashboard`);
  server.route({ host: hosts.prod, path: '/dashboard' }, reply.html(doc('top', `
    <iframe id="same" src="/frame"></iframe>
    <script>
      document.getElementById('same').addEventListener('load', function () {
        var w = document.getElementById('same').contentWindow;
        report({ top: first, frameInternals: typeof w.__SHELL_INTERNALS__, frameShell: typeof w.__SHELL__ });
      });
    </script>`)));
  server.route({ host: hosts.prod, path: '/frame' }, reply.html(doc('frame', '<script>report({ frame: first });</script>')));
  server.page('/next', doc('next', '<script>report({ next: first });</script>'));

  env.launch();
  const top = await server.waitForReport((b) => 'top' in b);
  assert.deepEqual(top.top, {
    where: 'top', shell: 'object', internals: 'object', invoke: 'function', listen: 'function',
    cookie, contextMenuPrevented: true,
  }, 'the bridge, __SHELL__, the context-menu blocker (first) and the marker cookie (last) precede the page');
  assert.equal(top.frameInternals, 'undefined');
  assert.equal(top.frameShell, 'undefined');

  const frame = await server.waitForReport((b) => 'frame' in b);
  assert.equal(frame.frame.shell, 'undefined');
  assert.equal(frame.frame.internals, 'undefined');
  assert.equal(frame.frame.contextMenuPrevented, false, 'no context-menu blocker in a frame');

  // The update notifier (third page script) starts its check from this
  // non-sign-in route and says so with a beacon; the frame sends none.
  const started = await server.waitForRequest((r) => r.path === '/api/monitoring/ingest' && r.method === 'POST' &&
    r.json && r.json.error_type === 'desktop_update_check_started' && r.json.message.startsWith('[desktop-updater]'), { timeout: 20000 });
  assert.equal(started.json.request_context.url, '/dashboard');
  assert.equal(started.headers.origin, origins.prod);
  assert.deepEqual(server.find((r) => r.json && r.json.request_context && r.json.request_context.url === '/frame'), []);
});

test('every new top-level document gets the scripts again, also on another allowed origin', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.dev}/one`);
  server.page('/one', doc('one', `<script>report({ one: first }); setTimeout(function () { location.href = '${origins.legacy}/two'; }, 200);</script>`));
  server.route({ host: hosts.legacy, path: '/two' }, reply.html(doc('two', '<script>report({ two: first });</script>')));

  env.launch();
  for (const k of ['one', 'two']) {
    const r = await server.waitForReport((b) => k in b);
    assert.equal(r[k].shell, 'object', k);
    assert.equal(r[k].internals, 'object', k);
    assert.equal(r[k].contextMenuPrevented, true, k);
    assert.equal(r[k].cookie, '', `${k}: the marker cookie is for the production origin only`);
  }
});
