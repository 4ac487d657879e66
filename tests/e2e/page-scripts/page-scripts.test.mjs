// The page scripts as the program injects them: marker cookie, context-menu
// blocker, About panel and update notifier, against the loopback remote app.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  setup, testPage, reply, hosts, origins, settings, updatePath, activateAction, key, click, geometry,
  waitFor, sleep, xdotool,
} from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const INGEST = '/api/monitoring/ingest';

const ready = '<div id="__next"><div>app</div></div><script>window.__CORLUNE_APP_READY__ = true;</script>';
const beacons = (server, pred = () => true) =>
  server.requests.filter((r) => r.path === INGEST && r.method === 'POST' && r.json && pred(r)).map((r) => ({ host: r.host, port: r.port, scheme: r.scheme, ...r.json }));

test('marker cookie: production origin only, from the second request on, never over http or to the legacy host', async () => {
  const { server } = env;
  const cookie = `corlune_app=desktop/${settings.shell_version}`;
  server.route({ host: hosts.prod, path: '/login', scheme: 'https' }, reply.html(testPage(`${ready}
    <script>report({ step: 'login', cookie: document.cookie });
      setTimeout(function () { location.href = '/second'; }, 300);</script>`)));
  server.route({ host: hosts.prod, path: '/second', scheme: 'https' }, reply.html(testPage(`${ready}
    <script>report({ step: 'second', cookie: document.cookie });
      setTimeout(function () { location.href = 'http://${hosts.prod}/plain'; }, 300);</script>`)));
  server.route({ host: hosts.prod, path: '/plain', scheme: 'http' }, reply.html(testPage(`${ready}
    <script>report({ step: 'plain', cookie: document.cookie });
      setTimeout(function () { location.href = '${origins.legacy}/third'; }, 300);</script>`)));
  server.route({ host: hosts.legacy, path: '/third' }, reply.html(testPage(`${ready}
    <script>report({ step: 'third', cookie: document.cookie });</script>`)));

  env.launch();
  const third = await server.waitForReport((b) => b.step === 'third', { timeout: 60000 });
  const reports = Object.fromEntries(server.reports(() => true).map((b) => [b.step, b.cookie]));
  assert.equal(reports.login, cookie, 'set at document start, before the page ran');
  assert.equal(reports.second, cookie);
  assert.equal(reports.plain, '', 'Secure: not visible over http');
  assert.equal(third.cookie, '', 'host-only: not on the legacy host');

  const get = (pred) => server.requests.find((r) => r.method === 'GET' && pred(r));
  const sent = (r) => (r.headers.cookie || '').split(/;\s*/).includes(cookie);
  const login = get((r) => r.host === hosts.prod && r.path === '/login');
  assert.equal(sent(login), false, 'a fresh cookie store sends the first page without it');
  assert.equal(sent(get((r) => r.host === hosts.prod && r.path === '/second')), true);
  assert.equal(sent(get((r) => r.scheme === 'http' && r.path === '/plain')), false);
  assert.equal(sent(get((r) => r.host === hosts.legacy && r.path === '/third')), false);
  // The report POSTs of /login went after the cookie was set: same origin, path "/".
  const loginReport = server.requests.find((r) => r.host === hosts.prod && r.path === '/__report' && r.json && r.json.step === 'login');
  assert.equal(sent(loginReport), true);
});

test('right click: no built-in menu in the top document, the frame keeps it', async () => {
  const { server } = env;
  // Top half: the page itself; bottom half: a frame, which gets no page scripts.
  server.route({ host: hosts.prod, path: '/login' }, reply.html(testPage(`${ready}
    <iframe src="/frame" style="position:fixed;left:0;top:50%;width:100%;height:50%;border:0"></iframe>
    <script>
      document.addEventListener('contextmenu', function (e) {
        report({ step: 'contextmenu', prevented: e.defaultPrevented, trusted: e.isTrusted });
      });
      window.addEventListener('load', function () { report({ step: 'loaded' }); });
    </script>`)));
  server.route({ host: hosts.prod, path: '/frame' }, reply.html('<!doctype html><html><body>frame</body></html>'));
  const app = env.launch();
  await server.waitForReport((b) => b.step === 'loaded', { timeout: 60000 });
  const win = await app.window();
  const g = await geometry(win);
  // A menu is a window of its own: count the visible ones.
  const visible = async () => (await xdotool('search', '--onlyvisible', '--name', '').catch(() => '')).trim().split('\n').filter(Boolean);
  const before = await visible();

  await click(g.x + Math.floor(g.width / 2), g.y + Math.floor(g.height / 4), 3);
  const r = await server.waitForReport((b) => b.step === 'contextmenu', { timeout: 20000 });
  assert.deepEqual(r, { step: 'contextmenu', prevented: true, trusted: true }, 'the page still sees the event, cancelled');
  await sleep(800);
  assert.deepEqual((await visible()).sort(), before.sort(), 'no menu over the top document');

  await click(g.x + Math.floor(g.width / 2), g.y + Math.floor(g.height * 3 / 4), 3);
  await waitFor(async () => (await visible()).length > before.length, { timeout: 5000, what: 'the built-in menu over the frame' });
  await key(win, 'Escape');
});

test('About panel from the application menu, with the version from the shell', async () => {
  const { server } = env;
  server.route({ host: hosts.prod, path: '/login' }, reply.html(testPage(`${ready}
    <script>
      function panelState() {
        var all = document.querySelectorAll('#__corlune_about_overlay');
        var o = all[0];
        return {
          overlays: all.length,
          value: o ? o.querySelector('.__ca-value').textContent : null,
          title: o ? o.querySelector('.__ca-title').textContent : null,
          position: o ? getComputedStyle(o).position : null,
          styles: document.querySelectorAll('#__corlune_about_styles').length
        };
      }
      // The panel's own subscription goes out before this page's script runs,
      // and the shell takes page calls in order: once this page's
      // subscription is answered, the panel's is in place too.
      var subscribed = window.__SHELL__.event.listen('show-about-corlune', function () {});
      window.addEventListener('load', function () {
        subscribed.then(function () { report({ step: 'loaded' }); },
          function (e) { report({ step: 'loaded', listenError: String(e) }); });
      });
      var last = '';
      new MutationObserver(function () {
        var s = panelState();
        var k = JSON.stringify(s);
        if (k !== last) { last = k; report({ step: 'panel', state: s }); }
      }).observe(document.documentElement, { childList: true, subtree: true, characterData: true });
    </script>`)));
  const app = env.launch();
  const loaded = await server.waitForReport((b) => b.step === 'loaded', { timeout: 60000 });
  assert.equal(loaded.listenError, undefined);
  const since = server.mark();
  await activateAction('menu-select', "<'about_corlune'>");
  const shown = await server.waitForReport((b) => b.step === 'panel' && b.state.value && b.state.value !== 'Loading\u2026', { since, timeout: 20000 });
  assert.deepEqual(shown.state, {
    overlays: 1, value: `v${settings.shell_version}`, title: '\u2728 About Corlune', position: 'fixed', styles: 1,
  });

  // Asked again while open: still one panel.
  await activateAction('menu-select', "<'about_corlune'>");
  await sleep(1000);
  const states = server.reports((b) => b.step === 'panel').map((b) => b.state);
  assert.ok(states.every((s) => s.overlays <= 1), JSON.stringify(states));

  const win = await app.window();
  const beforeClose = server.mark();
  await key(win, 'Escape');
  const closed = await server.waitForReport((b) => b.step === 'panel' && b.state.overlays === 0, { since: beforeClose, timeout: 20000 });
  assert.equal(closed.state.styles, 1);
});

// The single-package manifest; the signature is not a minisign signature, so
// any install fails in verification.
const offer = (version) => ({
  version,
  notes: 'e2e release',
  url: `${origins.prod}/pkg/corlune-${version}.tar.gz`,
  signature: Buffer.from('untrusted comment: not a signature\nAAAA\n').toString('base64'),
});

test('update notifier: toast for an offered update, install failure with Retry and its beacon', async () => {
  const { server } = env;
  server.updateAnswer(offer('0.4.29'));
  server.route({ host: hosts.prod, path: /^\/pkg\// }, reply.text('not really a package', 200, { 'content-type': 'application/gzip' }));
  server.loginRedirect(`${origins.prod}/dashboard`);
  server.route({ host: hosts.prod, path: '/dashboard' }, reply.html(testPage(`${ready}
    <script>
      var clicked = false;
      function toastState() {
        var t = document.getElementById('__corlune_updater_toast');
        if (!t) return null;
        var btn = t.querySelector('.__cu-btn');
        return { title: t.querySelector('.__cu-title').textContent, body: t.querySelector('.__cu-body').textContent,
                 button: btn.textContent, disabled: btn.disabled, buttonShown: btn.style.display !== 'none',
                 position: getComputedStyle(t).position };
      }
      var last = '';
      new MutationObserver(function () {
        var s = toastState();
        var k = JSON.stringify(s);
        if (s && k !== last) { last = k; report({ step: 'toast', state: s }); }
        if (s && !clicked && s.button === 'Update Now') {
          clicked = true;
          setTimeout(function () { document.querySelector('#__corlune_updater_toast .__cu-btn').click(); }, 100);
        }
      }).observe(document.documentElement, { childList: true, subtree: true, characterData: true, attributes: true });
    </script>`)));

  env.launch();
  const shown = await server.waitForReport((b) => b.step === 'toast', { timeout: 90000 });
  assert.equal(shown.state.title, 'Update available \u2014 v0.4.29');
  assert.equal(shown.state.button, 'Update Now');
  assert.equal(shown.state.position, 'fixed');
  const failed = await server.waitForReport((b) => b.step === 'toast' && b.state.button === 'Retry', { timeout: 60000 });
  assert.deepEqual({ ...failed.state, title: undefined }, {
    title: undefined, body: 'Update failed. Please try again or contact support.', button: 'Retry', disabled: false,
    buttonShown: true, position: 'fixed',
  });

  // Each beacon is a request of its own, and the network stack may deliver
  // two sent in one go (the check's result and the toast) in either order:
  // the order the page sent them in is the one of the timestamps they carry.
  const order = [
    'desktop_update_check_started', 'desktop_update_check_result', 'desktop_update_toast_shown',
    'desktop_update_install_started', 'desktop_update_install_failed',
  ];
  const mine = await waitFor(() => {
    const b = beacons(server, (r) => r.json.message.startsWith('[desktop-updater]'));
    return b.length >= order.length ? b : null;
  }, { timeout: 10000, what: 'the notifier\'s five beacons' });
  assert.deepEqual(mine.map((b) => b.error_type).sort(), [...order].sort());
  const sent = order.map((type) => mine.find((b) => b.error_type === type));
  for (let i = 1; i < sent.length; i++) {
    assert.ok(Date.parse(sent[i].request_context.timestamp) >= Date.parse(sent[i - 1].request_context.timestamp),
      `${order[i]} sent after ${order[i - 1]}`);
  }
  assert.ok(mine.every((b) => b.host === hosts.prod && b.scheme === 'https'));
  assert.equal(sent[1].request_context.available, true);
  assert.equal(sent[1].request_context.update_version, '0.4.29');
  const fail = sent[4].request_context;
  assert.equal(fail.update_version, '0.4.29');
  assert.equal(fail.remedy, null);
  assert.equal(typeof fail.error_detail, 'string');
  assert.ok(fail.error_detail.length > 0);
  // The page's text is the native verifier's, passed through unchanged: the
  // launch update's failure beacon carries the same text.
  const launch = beacons(server, (r) => r.json.error_type === 'desktop_update_install_failed' && r.json.message.startsWith('[desktop-silent-updater]'));
  if (launch.length) assert.equal(launch[0].request_context.error_detail, fail.error_detail);
});

test('update notifier: silent on the sign-in and lock routes, checks on other routes', async () => {
  const { server } = env;
  const page = (next) => reply.html(testPage(`${ready}<script>
    report({ step: location.pathname });
    ${next ? `setTimeout(function () { location.href = '${next}'; }, 2500);` : ''}
  </script>`));
  server.route({ host: hosts.prod, path: '/login' }, page('/lockscreen'));
  server.route({ host: hosts.prod, path: '/lockscreen' }, page('/staff-login/x'));
  server.route({ host: hosts.prod, path: '/staff-login/x' }, page('/bookings'));
  server.route({ host: hosts.prod, path: '/bookings' }, page(null));

  env.launch();
  await server.waitForReport((b) => b.step === '/bookings', { timeout: 60000 });
  const checks = () => server.requests.filter((r) => r.path === updatePath());
  // One from each load of the wrapper page (its launch update; a slow
  // machine can see a stall reload, which loads it again), one from /bookings.
  const wrapperLoads = beacons(server, (r) => r.json.error_type === 'desktop_update_check_started' &&
    r.json.message.startsWith('[desktop-silent-updater]')).length;
  assert.ok(wrapperLoads >= 1);
  await waitFor(() => checks().length >= wrapperLoads + 1, { timeout: 10000, what: 'the notifier check on /bookings' });
  await sleep(500);
  assert.equal(checks().length, wrapperLoads + 1);
  const started = beacons(server, (r) => r.json.error_type === 'desktop_update_check_started' && r.json.message.startsWith('[desktop-updater]'));
  assert.deepEqual(started.map((b) => b.request_context.url), ['/bookings']);
  const result = beacons(server, (r) => r.json.error_type === 'desktop_update_check_result' && r.json.message.startsWith('[desktop-updater]'));
  assert.deepEqual(result.map((b) => [b.request_context.available, b.request_context.update_version]), [[false, null]]);
});

test('update notifier on a page the grant does not cover: the refusal is reported to that page\'s origin', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.devByAddress}/elsewhere`);
  server.page('/elsewhere', testPage(`${ready}<script>report({ step: 'elsewhere' });</script>`));
  env.launch();
  await server.waitForReport((b) => b.step === 'elsewhere', { timeout: 60000 });
  const failed = await server.waitForRequest((r) => r.path === INGEST && r.method === 'POST' && r.json &&
    r.json.error_type === 'desktop_update_check_failed' && r.json.message.startsWith('[desktop-updater]'), { timeout: 20000 });
  assert.equal(failed.host, '127.0.0.1');
  assert.equal(failed.json.request_context.error_detail, 'Command check_for_update not allowed by ACL');
  assert.equal(failed.json.request_context.url, '/elsewhere');
});
