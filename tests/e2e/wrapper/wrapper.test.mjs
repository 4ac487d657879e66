// The wrapper page in the real program: the loading screen, the pre-warm and
// the launch update's beacons, the way on to /login; a font service that
// never answers; an unreachable and a hanging remote app ending on the error
// screen with Retry; Retry recovering; the launch update's progress and a
// refused package; the device identifier kept across a restart. Screens are
// told apart by their pixels: only the error screen has the filled Retry
// button. Screenshots stay in CORLUNE_WRAPPER_SHOTS for a person to look at.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import {
  setup, reply, hosts, origins, settings, updatePath, freshHome, screenshot, click, sleep, waitFor,
  testPage, wrapperPageLoads, refusedSignature,
} from '../harness/harness.mjs';
import { webProcesses } from '../shell/web-process.mjs';
import { BUTTON_PIXELS, goldArea, waitForErrorScreen } from '../shell/error-screen.mjs';

const execFileP = promisify(execFile);
const SHOTS = process.env.CORLUNE_WRAPPER_SHOTS || process.env.CORLUNE_E2E_DIR;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let env;
before(async () => {
  env = await setup();
  fs.mkdirSync(SHOTS, { recursive: true });
});
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

/** Pixels of the page background (--bg), to tell a painted page from a blank window. */
async function backgroundPixels(file) {
  const { stdout: raw } = await execFileP('convert', [file, '-alpha', 'off', '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  let count = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    if (raw[i] === 0x11 && raw[i + 1] === 0x12 && raw[i + 2] === 0x14) count++;
  }
  return count;
}

function beacons(server, since = 0) {
  return server.find((r) => r.seq > since && r.method === 'POST' && r.path === '/api/monitoring/ingest')
    .map((r) => ({ ...r.json, _rec: r }));
}

/** One pre-warm per page load, sent from the wrapper page, the first one
 *  before the first navigation. A navigation that has not committed after
 *  6 s reloads the page (a stall reload), which on a loaded machine can
 *  happen to a navigation that is merely slow; each reload is a page load
 *  with its own pre-warm, and no other reload is allowed. */
function assertOnePrewarmPerLoad(server, t) {
  const loads = wrapperPageLoads(server);
  const health = server.find({ host: hosts.prod, path: '/api/health' });
  const logins = server.find({ host: hosts.prod, path: '/login', method: 'GET' });
  assert.equal(health.length, loads, `one pre-warm per page load (${loads}); requests:\n${server.summary()}`);
  for (const h of health) assert.equal(h.headers.origin, origins.wrapper);
  assert.ok(health[0].seq < logins[0].seq, 'the pre-warm goes out before the navigation');
  if (loads > 1) t.diagnostic(`${loads - 1} stall reload(s) of the wrapper page`);
  return loads;
}

test('loading screen, pre-warm, launch update beacons, then /login', async (t) => {
  const { server } = env;
  // Hold the launch update's check and the remote app's answer until the
  // loading screen has been looked at. The check comes first and the page
  // waits for it at most 4 s, outside the navigation's stall window.
  let shotTaken;
  const shot = new Promise((resolve) => { shotTaken = resolve; });
  server.updateAnswer(async () => { await shot; return reply.status(204); });
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, async () => {
    await shot;
    return reply.html(testPage('<script>report({ step: "arrived" });</script>'));
  });
  const app = env.launch();
  await server.waitForRequest({ host: hosts.prod, path: updatePath() }, { timeout: 60000 });
  await app.window();
  await sleep(1000);
  const file = await screenshot(path.join(SHOTS, 'loading.png'));
  shotTaken();
  const gold = await goldArea(file);
  assert.ok(gold.count < BUTTON_PIXELS, `loading screen, no Retry button (${gold.count} gold pixels)`);
  await server.waitForReport((b) => b.step === 'arrived', { timeout: 60000 });
  const login = server.find({ host: hosts.prod, path: '/login', method: 'GET' })[0];
  assert.equal(login.scheme, 'https');
  const loads = assertOnePrewarmPerLoad(server, t);

  // Each page load's launch update sends two beacons.
  const sent = await waitFor(() => {
    const b = beacons(server);
    return b.length >= 2 * loads ? b : null;
  }, { timeout: 10000, what: 'two wrapper beacons per page load' });
  assert.equal(sent.length, 2 * loads, 'one launch update per page load, two beacons each');
  const types = sent.map((b) => b.error_type);
  assert.equal(types.filter((type) => type === 'desktop_update_check_started').length, loads);
  // The check's outcome: none here (204), or reported as none when the
  // page's 4 s cap ended the wait first.
  const results = sent.filter((b) => b.error_type === 'desktop_update_check_result');
  assert.equal(results.length, loads);
  for (const result of results) {
    assert.equal(result.request_context.available, false);
    assert.equal(result.request_context.update_version, null);
  }
  for (const b of sent) {
    assert.equal(b._rec.host, hosts.prod);
    assert.equal(b._rec.headers.origin, origins.wrapper);
    assert.equal(b.source, 'frontend');
    assert.equal(b.message, `[desktop-silent-updater] ${b.error_type} (shell v${settings.shell_version})`);
    assert.equal(b.request_context.shell_version, settings.shell_version);
    assert.equal(b.request_context.source, 'silent_boot');
    assert.match(b.request_context.device_id, UUID);
  }
  assert.ok(app.running);
});

/** Web processes of the program that draw through the engine's compositing
 *  thread (its GPU path); /proc keeps the end of that thread's name. */
function compositingWebProcesses(app) {
  return webProcesses(app).filter((pid) => {
    try {
      return fs.readdirSync(`/proc/${pid}/task`).some((tid) =>
        /Compositor$/.test(fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim()));
    } catch {
      return false;  // gone
    }
  });
}

test('the loading screen is drawn without the GPU path, the remote app with it', async () => {
  const { server } = env;
  // An offered update whose download waits until the loading screen has
  // been looked at keeps the page there (the check alone is capped at 4 s).
  const pkg = `/pkg/corlune-0.4.29.tar.gz`;
  const bytes = Buffer.alloc(100000, 7);
  let looked;
  const lookedAt = new Promise((resolve) => { looked = resolve; });
  server.updateAnswer((req, rec) => (rec.path !== updatePath() ? reply.status(204) : reply.json({
    version: '0.4.29',
    pub_date: '2026-01-02T03:04:05Z',
    platforms: { 'linux-x86_64': { url: `https://${hosts.prod}${pkg}`, signature: refusedSignature() } },
  })));
  server.route({ host: hosts.prod, method: 'GET', path: pkg }, () => ({
    stream(res) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(bytes.length) });
      res.write(bytes.subarray(0, bytes.length / 4));
      lookedAt.then(() => res.end(bytes.subarray(bytes.length / 4)));
    },
  }));
  server.route({ host: hosts.prod, method: 'GET', path: '/login' },
    reply.html(testPage('<script>report({ step: "arrived" });</script>')));
  const app = env.launch();
  await server.waitForRequest({ host: hosts.prod, path: pkg }, { timeout: 60000 });
  await app.window();
  // The spinner's arc on screen: the page has been drawn.
  const file = path.join(SHOTS, 'drawn-loading.png');
  await waitFor(async () => {
    await screenshot(file);
    return (await goldArea(file)).count > 0;
  }, { timeout: 30000, interval: 250, what: 'the loading screen on screen' });
  const onLoadingScreen = compositingWebProcesses(app);
  const loginsBefore = server.find({ host: hosts.prod, path: '/login' }).length;
  looked();
  assert.equal(loginsBefore, 0, 'still on the loading screen');
  assert.deepEqual(onLoadingScreen, [], 'no web process composites the loading screen');
  await server.waitForReport((b) => b.step === 'arrived', { timeout: 60000 });
  await waitFor(() => compositingWebProcesses(app).length > 0,
    { timeout: 20000, what: 'a compositing web process for the remote app' });
});

test('a web-font service that never answers holds up neither the page nor the boot', async (t) => {
  const { server } = env;
  server.route({ host: hosts.fontCss }, () => reply.hang());
  const app = env.launch();
  const fonts = await server.waitForRequest({ host: hosts.fontCss });
  const login = await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' }, { timeout: 60000 });
  assert.ok(login.seq > fonts.seq);
  assertOnePrewarmPerLoad(server, t);
  assert.ok(app.running);
});

// The pre-warm opens the page's first connection to the remote app. When the
// launch update answers "no update" before that connection is ready, the page
// leaves for /login while the pre-warm still waits, and the engine drops a
// waiting request of a page that navigates unless it is a keepalive one.
test('a navigation that starts while the pre-warm waits for its connection keeps the pre-warm', async (t) => {
  const { server } = env;
  // The pre-warm's connection is held in its handshake; the check (the
  // program's own network stack) is answered only then, so the page leaves
  // for /login while the pre-warm waits. The connection goes on 3 s later.
  const hold = server.holdWebviewConnection(hosts.prod);
  let answeredAt = 0;
  let releasedAt = 0;
  server.updateAnswer(async () => {
    await hold.arrived;
    // A stall reload on a slow machine checks again; the first answer counts.
    if (!answeredAt) {
      answeredAt = Date.now();
      setTimeout(() => { releasedAt = Date.now(); hold.release(); }, 3000);
    }
    return reply.status(204);
  });
  server.route({ host: hosts.prod, method: 'GET', path: '/login' },
    () => reply.html(testPage('<script>report({ step: "arrived" });</script>')));
  const app = env.launch();
  await server.waitForReport((b) => b.step === 'arrived', { timeout: 60000 });
  assert.ok(answeredAt > 0, 'the page\'s first connection to the remote app was held');
  const health = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { timeout: 10000 });
  assert.equal(health.headers.origin, origins.wrapper);
  assert.equal(server.find({ host: hosts.prod, path: '/api/health' }).length, wrapperPageLoads(server), 'one pre-warm per page load');
  t.diagnostic(`pre-warm sent ${health.at - answeredAt} ms after the page was told "no update", ` +
    `${health.at - releasedAt} ms after the held connection went on`);
  assert.ok(app.running);
});

test('the loading screen is painted while the web fonts are still pending', async () => {
  const { server } = env;
  server.route({ host: hosts.fontCss }, () => reply.hang());
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => reply.hang());
  const app = env.launch();
  await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' }, { timeout: 60000 });
  await app.window();
  await sleep(1000);
  const shot = await screenshot(path.join(SHOTS, 'loading-without-fonts.png'));
  assert.ok(await backgroundPixels(shot) > 200000, 'the dark page background is painted');
});

for (const [label, handler] of [
  ['unreachable', () => ({ stream(res) { res.socket.destroy(); } })],
  ['hanging', () => reply.hang()],
]) {
  test(`a ${label} remote app ends on the error screen with Retry; Retry recovers`, async (t) => {
    const { server } = env;
    let broken = true;
    server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => (broken
      ? handler()
      : reply.html(testPage('<script>report({ step: "arrived" });</script>'))));
    env.launch();
    await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' }, { timeout: 60000 });

    const error = await waitForErrorScreen({ file: path.join(SHOTS, `error-${label}.png`), timeout: 60000 });
    // Each page load runs its launch update, answered "no update" at once,
    // and navigates right after the answer; the boot's deadline is 30 s from
    // its first navigation. (Its request may reach the server seconds later
    // on a loaded machine: the engine starts a web process for the new site
    // first.) Screenshots poll every quarter second.
    const checks = server.find({ host: hosts.prod, path: updatePath() }).map((r) => r.at);
    const after = (error.at - checks[0]) / 1000;
    assert.ok(after >= 29.5 && after <= 40, `error screen ${after.toFixed(1)} s after the first navigation`);
    // Stall reloads: the first navigation's stall check, 6 s on, reloads the
    // page; the reloaded page's does too when its navigation left a full 6 s
    // window before the deadline (it came within 18 s of the first); never a
    // third.
    const loads = checks.length;
    assert.ok(loads >= 2, 'the first navigation\'s stall check reloaded the page');
    const second = (checks[1] - checks[0]) / 1000;
    if (second < 17) assert.equal(loads, 3, `two stall reloads (the reloaded page navigated ${second.toFixed(1)} s in)`);
    else if (second > 19) assert.equal(loads, 2, `one stall reload (the reloaded page navigated ${second.toFixed(1)} s in)`);
    else assert.ok(loads <= 3, 'no third stall reload');
    // Each page load sends its launch update's first beacon.
    const starts = beacons(server).filter((b) => b.error_type === 'desktop_update_check_started');
    assert.equal(starts.length, loads);

    // Nothing more happens on its own: no further page load.
    const mark = server.mark();
    await sleep(3000);
    assert.deepEqual(server.find((r) => r.seq > mark && (r.path === updatePath() || r.path === '/api/health')), []);

    broken = false;
    const clicked = Date.now();
    const beforeRetry = server.mark();
    await click(error.x, error.y);
    const retried = await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' }, { since: beforeRetry, timeout: 60000 });
    const report = await server.waitForReport((b) => b.step === 'arrived', { since: beforeRetry, timeout: 60000 });
    assert.equal(report.step, 'arrived');
    t.diagnostic(`error screen after ${after.toFixed(1)} s, ${loads - 1} stall reload(s); Retry's request after ${((retried.at - clicked) / 1000).toFixed(1)} s`);
  });
}

test('launch update: download progress on the loading screen, a refused package, then /login', async (t) => {
  const { server } = env;
  const bytes = Buffer.alloc(200000, 7);
  server.updateAnswer((req, rec) => (rec.path !== updatePath() ? reply.status(204) : reply.json({
    version: '0.4.29',
    notes: 'Test release',
    pub_date: '2026-01-02T03:04:05Z',
    platforms: { 'linux-x86_64': { url: `https://${hosts.prod}/pkg/corlune-0.4.29.tar.gz`, signature: refusedSignature() } },
  })));
  // A quarter, a pause to look at the page, then the rest.
  server.route({ host: hosts.prod, method: 'GET', path: '/pkg/corlune-0.4.29.tar.gz' }, () => ({
    stream(res) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(bytes.length) });
      res.write(bytes.subarray(0, bytes.length / 4));
      setTimeout(() => res.end(bytes.subarray(bytes.length / 4)), 5000);
    },
  }));
  const app = env.launch();
  await server.waitForRequest({ host: hosts.prod, path: '/pkg/corlune-0.4.29.tar.gz' }, { timeout: 60000 });
  await app.window();
  await sleep(2000);
  await screenshot(path.join(SHOTS, 'updating.png'));

  const failed = await waitFor(() => beacons(server).find((b) => b.error_type === 'desktop_update_install_failed'),
    { timeout: 30000, what: 'install failure beacon' });
  assert.ok(failed.request_context.error_detail.length > 0);
  await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' }, { timeout: 60000 });
  const byType = Object.fromEntries(beacons(server).map((b) => [b.error_type, b.request_context]));
  assert.deepEqual(Object.keys(byType).sort(), [
    'desktop_update_check_result', 'desktop_update_check_started',
    'desktop_update_install_failed', 'desktop_update_install_started']);
  assert.equal(byType.desktop_update_check_result.available, true);
  assert.equal(byType.desktop_update_check_result.update_version, '0.4.29');
  assert.equal(byType.desktop_update_install_started.from_version, settings.shell_version);
  assert.equal(byType.desktop_update_install_started.to_version, '0.4.29');
  t.diagnostic(`install failed with: ${failed.request_context.error_detail}`);
});

test('the device identifier stays the same across a restart', async () => {
  const { server } = env;
  const home = freshHome();
  const first = env.launch({ home });
  const one = await waitFor(() => beacons(server).find((b) => b.error_type !== 'desktop_update_check_started'),
    { timeout: 60000, what: 'first run beacon' });
  const id = one.request_context.device_id;
  assert.match(id, UUID);
  await first.stop();

  const mark = server.mark();
  env.launch({ home });
  const two = await waitFor(() => beacons(server, mark).find((b) => b.error_type !== 'desktop_update_check_started'),
    { timeout: 60000, what: 'second run beacon' });
  assert.equal(two.request_context.device_id, id);
  assert.ok(beacons(server, mark).every((b) => b.request_context.device_id === id));

  // It lives in the durable store's file in the program's data folder.
  const files = fs.readdirSync(home.HOME, { recursive: true }).filter((f) => path.basename(f) === 'device.json');
  assert.equal(files.length, 1, 'one store file');
  const stored = JSON.parse(fs.readFileSync(path.join(home.HOME, files[0]), 'utf8'));
  assert.equal(stored.__corlune_device_id_v1, id);
});
