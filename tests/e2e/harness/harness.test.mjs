// The simulated network itself: if one of these fails, the program's e2e
// failures say nothing about the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { promisify } from 'node:util';
import { startServers, hosts, origins, settings, updatePath, launch, reply, geometry, screenshot, closeWindow } from './harness.mjs';

const run = promisify(execFile);
let server;

before(async () => { server = await startServers(); });
after(async () => { await server.stop(); });

async function curl(...args) {
  try {
    const { stdout } = await run('curl', ['-sS', '--max-time', '5', ...args]);
    return { ok: true, out: stdout };
  } catch (e) {
    return { ok: false, out: String(e.stderr || e.message) };
  }
}

test('every mapped host resolves to loopback and is trusted through the system CA bundle', async () => {
  for (const host of [hosts.prod, hosts.legacy, hosts.auth, hosts.payment, hosts.blocked]) {
    // curl reads /etc/ssl/certs/ca-certificates.crt and /etc/hosts: the bind mounts.
    const r = await curl('-o', '/dev/null', '-w', '%{http_code} %{remote_ip}', `https://${host}/nothing-here`);
    assert.equal(r.out, '404 127.0.0.1', `${host}: ${r.out}`);
  }
  assert.ok(server.find({ host: hosts.blocked, path: '/nothing-here' }).length === 1);
});

test('no address outside the namespace is reachable', async () => {
  const byName = await curl('-o', '/dev/null', 'https://deb.debian.org/');
  assert.equal(byName.ok, false);
  assert.match(byName.out, /resolve/i);
  const byAddress = await curl('-o', '/dev/null', 'http://1.1.1.1/');
  assert.equal(byAddress.ok, false);
});

test('the default remote app answers as the wrapper page and the shell expect', async () => {
  const health = await fetch(`${origins.prod}/api/health`, { headers: { origin: origins.wrapper } });
  assert.equal(health.status, 200);
  assert.equal(health.headers.get('access-control-allow-origin'), origins.wrapper);

  // A credentialed JSON beacon from the wrapper page is preflighted: exact origin plus credentials.
  const pre = await fetch(`${origins.prod}/api/monitoring/ingest`, {
    method: 'OPTIONS',
    headers: { origin: origins.wrapper, 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type' },
  });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers.get('access-control-allow-origin'), origins.wrapper);
  assert.equal(pre.headers.get('access-control-allow-credentials'), 'true');
  const foreign = await fetch(`${origins.prod}/api/monitoring/ingest`, { method: 'OPTIONS', headers: { origin: 'https://evil.example' } });
  assert.equal(foreign.headers.get('access-control-allow-origin'), null);

  const beacon = { source: 'frontend', severity: 'info', error_type: 'desktop_update_check_started' };
  const mark = server.mark();
  await fetch(`${origins.prod}/api/monitoring/ingest`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(beacon) });
  const rec = await server.waitForRequest({ path: '/api/monitoring/ingest', method: 'POST' }, { since: mark });
  assert.deepEqual(rec.json, beacon);

  const upd = await fetch(`${origins.prod}${updatePath()}`);
  assert.equal(upd.status, 204);
  assert.equal(updatePath(), `/api/desktop/update/${settings.update_target}/${settings.update_arch}/${settings.shell_version}`);
  server.updateAnswer({ version: '9.9.9', url: `${origins.prod}/pkg`, signature: 'x' });
  assert.equal((await (await fetch(`${origins.prod}${updatePath()}`)).json()).version, '9.9.9');

  server.page('/p.html', '<p>dev</p>');
  for (const o of [origins.dev, origins.devByAddress]) {
    assert.equal(await (await fetch(`${o}/p.html`)).text(), '<p>dev</p>');
  }
  server.reset();
});

test('a WebKitGTK program resolves and trusts the test servers', { skip: !fs.existsSync(process.env.CORLUNE_FLOOR_BIN || '') && 'floor program not built' }, async () => {
  server.route({ host: hosts.prod, path: '/floor-probe' }, reply.json({ ok: true }));
  const app = launch({ bin: process.env.CORLUNE_FLOOR_BIN, args: [`${origins.prod}/floor-probe`] });
  try {
    const rec = await server.waitForRequest({ host: hosts.prod, path: '/floor-probe', scheme: 'https' }, { timeout: 30000 });
    assert.equal(rec.method, 'GET');
    assert.ok(server.tlsConnections.some((c) => c.servername === hosts.prod));
    // The display helpers: find the window, shoot the screen, close it as a
    // window manager would; GTK then ends the program normally.
    const win = await app.window({ name: 'Floor' });
    const g = await geometry(win);
    assert.ok(g.width > 0 && g.height > 0);
    const png = await screenshot(`${process.env.CORLUNE_E2E_DIR}/floor.png`);
    assert.deepEqual([...fs.readFileSync(png).subarray(1, 4)], [0x50, 0x4e, 0x47]);
    await closeWindow(win);
    assert.deepEqual(await app.waitForExit({ timeout: 10000 }), { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});
