// The boot watchdog in the real program: a production page that never signals
// readiness is replaced with a cache-busting address, then gets the spinner and
// a second replacement, then the recovery overlay; each step's beacon reaches
// the remote app's ingest; a document whose own navigation hangs is recovered
// too. Runs in real time (about two minutes).
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, testPage, reply, hosts, settings } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const INGEST = '/api/monitoring/ingest';

test('three stalls escalate; Retry reloads without the cache-busting parameter', { timeout: 240000 }, async () => {
  const { server } = env;
  // A splash that is never hidden and no app root: never ready.
  server.route({ host: hosts.prod, path: '/login' }, reply.html(testPage(`<div id="boot-splash">Loading</div>
    <script>
      report({ step: 'loaded', search: location.search });
      new MutationObserver(function () {
        var overlay = document.getElementById('__corlune_watchdog_overlay');
        var spinner = document.getElementById('__corlune_watchdog_spinner');
        if (spinner && !window.__sawSpinner) { window.__sawSpinner = true; report({ step: 'spinner', search: location.search }); }
        if (overlay && !window.__sawOverlay) {
          window.__sawOverlay = true;
          report({ step: 'overlay', text: overlay.querySelector('p').textContent, button: overlay.querySelector('button').textContent });
          setTimeout(function () { overlay.querySelector('button').click(); }, 200);
        }
      }).observe(document.documentElement, { childList: true, subtree: true });
    </script>`)));

  env.launch();
  const loads = () => server.requests.filter((r) => r.host === hosts.prod && r.path === '/login' && r.method === 'GET');
  const watchdogBeacons = () => server.requests.filter((r) => r.path === INGEST && r.method === 'POST' && r.json &&
    r.json.message.startsWith('[desktop-watchdog]'));
  // A beacon and the page's next request travel separately, so wait for each
  // beacon rather than rely on the order in which they arrive.
  const beacon = (type) => server.waitForRequest((r) => r.path === INGEST && r.method === 'POST' &&
    r.json && r.json.error_type === type, { timeout: 20000 });

  // First stall: beacon, then replaced at once.
  // Start-up and the 25 s deadline: on a loaded machine start-up alone can
  // take half a minute.
  const first = await server.waitForRequest((r) => r.path === '/login' && /^\?cb=\d+$/.test(r.search), { timeout: 120000 });
  const timeout = await beacon('desktop_boot_timeout');
  assert.equal(timeout.json.error_type, 'desktop_boot_timeout');
  assert.equal(timeout.json.severity, 'error');
  assert.equal(timeout.json.message, `[desktop-watchdog] desktop_boot_timeout (shell v${settings.shell_version}, attempt 1)`);
  assert.equal(timeout.host, hosts.prod);
  const rc = timeout.json.request_context;
  assert.equal(rc.url, '/login');
  assert.equal(rc.attempt, 1);
  assert.equal(rc.component, 'boot-watchdog');
  assert.equal(rc.shell_version, settings.shell_version);
  assert.equal(typeof rc.online, 'boolean');
  assert.match(rc.user_agent, /./);
  const firstLoad = loads()[0];
  assert.ok(timeout.at - firstLoad.at >= 24000, `deadline after ${timeout.at - firstLoad.at} ms`);

  // Second stall: spinner, replaced about 1.5 s after the beacon with another cb.
  const second = await server.waitForRequest((r) => r.path === '/login' && /^\?cb=\d+&cb=\d+$/.test(r.search), { timeout: 60000 });
  const retry = await beacon('desktop_boot_retry');
  assert.equal(retry.json.error_type, 'desktop_boot_retry');
  assert.equal(retry.json.request_context.attempt, 2);
  assert.ok(second.search.startsWith(first.search + '&cb='));
  const gap = second.at - retry.at;
  assert.ok(gap >= 1000, `replacement ${gap} ms after the retry beacon`);
  assert.ok(server.reports((b) => b.step === 'spinner').length >= 1, 'the spinner was shown');

  // Third stall: overlay, no automatic reload; the page presses Retry.
  const overlay = await server.waitForReport((b) => b.step === 'overlay', { timeout: 60000 });
  assert.deepEqual(overlay, { step: 'overlay', text: 'Something didn\u2019t load. This can happen after an update.', button: 'Retry' });
  const failed = await beacon('desktop_boot_failed');
  assert.equal(failed.json.error_type, 'desktop_boot_failed');
  assert.equal(failed.json.request_context.attempt, 3);
  const reloaded = await server.waitForRequest((r) => r.path === '/login' && r.seq > failed.seq, { timeout: 20000 });
  assert.equal(reloaded.search, second.search, 'Retry reloads the same address, adding no cb');
  assert.equal(watchdogBeacons().length, 3);
});

// The engine fires beforeunload as soon as a navigation starts. A document
// whose navigation then hangs stays, and its watchdog must still recover it:
// at its deadline, not when the navigation starts.
test('a document whose own navigation hangs is still recovered', { timeout: 180000 }, async () => {
  const { server } = env;
  server.route({ host: hosts.prod, path: '/stuck' }, () => reply.hang());
  server.route({ host: hosts.prod, path: '/login' }, (req, rec) => reply.html(testPage(rec.search
    ? '<script>window.__CORLUNE_APP_READY__ = true; report({ step: "replaced", search: location.search });</script>'
    // Never ready; 3 s in it starts a navigation that never gets an answer,
    // and reports when, with the moment the document's own time began.
    : `<div id="boot-splash">Loading</div>
       <script>setTimeout(function () {
         var now = Date.now();
         report({ step: 'leaving', at: now, origin: Math.floor(now - performance.now()) });
         location.href = '/stuck';
       }, 3000);</script>`)));

  env.launch();
  const leaving = await server.waitForReport((b) => b.step === 'leaving', { timeout: 60000 });
  const stuck = await server.waitForRequest({ host: hosts.prod, path: '/stuck' }, { timeout: 20000 });
  const timeout = await server.waitForRequest((r) => r.path === INGEST && r.method === 'POST' &&
    r.json && r.json.error_type === 'desktop_boot_timeout', { timeout: 40000 });
  assert.equal(timeout.json.request_context.url, '/login');
  assert.equal(timeout.json.request_context.attempt, 1);
  // The navigation was under way before the deadline, and the deadline came
  // in the document that had begun to leave: 25 s after that document began
  // (the watchdog arms at its start), neither when the navigation started
  // nor 25 s after that.
  assert.ok(stuck.seq < timeout.seq, 'the navigation started before the watchdog fired');
  assert.equal(server.reports((b) => b.step === 'leaving').length, 1, 'one document began to leave, and it stayed');
  const fired = Date.parse(timeout.json.request_context.timestamp);
  const timing = `the watchdog fired ${fired - leaving.origin} ms after the document began, ` +
    `${fired - leaving.at} ms after it began to leave`;
  assert.ok(fired - leaving.origin >= 25000, timing);
  assert.ok(fired - leaving.at < 25000, timing);
  const replaced = await server.waitForReport((b) => b.step === 'replaced', { timeout: 20000 });
  assert.match(replaced.search, /^\?cb=\d+$/);
});
