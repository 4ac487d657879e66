// The program installed in a temporary install folder updates itself from
// the loopback update server: the wrapper page's launch update finds 0.5.0,
// the package arrives in pieces (the page hears the progress events), it is
// verified with the build's test key, swapped in, and the program restarts
// in the same process from the same path, with the same data folder. A
// tampered package, a program for another processor and a program that is
// a link are refused and the running version stays; a copy outside an
// install folder asks the update endpoint nothing; page downloads keep one
// package on disk and leave none at exit.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setup, reply, hosts, origins, settings, updatePath, freshHome, waitFor, sleep, testPage, key } from '../harness/harness.mjs';

const keyDir = process.env.CORLUNE_TEST_KEY_DIR || '';
const secretKey = path.join(keyDir, 'updater.key');
const publicKey = path.join(keyDir, 'updater.pub');
const signable = keyDir !== '' && fs.existsSync(secretKey) &&
  fs.readFileSync(publicKey).toString('base64') === settings.updater_pubkey;

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

// <dir>/inst/Corlune/{corlune,.corlune-app} as a user would have it.
function installFolder(dir) {
  const inst = path.join(dir, 'inst', 'Corlune');
  fs.mkdirSync(inst, { recursive: true });
  fs.copyFileSync(process.env.CORLUNE_BIN, path.join(inst, 'corlune'));
  fs.chmodSync(path.join(inst, 'corlune'), 0o755);
  fs.writeFileSync(path.join(inst, '.corlune-app'), '');
  fs.writeFileSync(path.join(inst, 'RELEASE'), 'installed 0.4.28\n');
  return inst;
}

// A signed package of the program under a top folder of another name.
// machine: e_machine written into the program's ELF header (a build for
// another processor); link: the program is a symbolic link to a copy.
function makePackage(dir, { tamper = false, machine = null, link = false } = {}) {
  const stage = path.join(dir, 'stage', 'Corlune-0.5.0');
  fs.mkdirSync(stage, { recursive: true });
  const program = link ? path.join(stage, 'bin', 'corlune-real') : path.join(stage, 'corlune');
  fs.mkdirSync(path.dirname(program), { recursive: true });
  fs.copyFileSync(process.env.CORLUNE_BIN, program);
  fs.chmodSync(program, 0o755);
  if (link) fs.symlinkSync('bin/corlune-real', path.join(stage, 'corlune'));
  if (machine !== null) {
    const fd = fs.openSync(program, 'r+');
    fs.writeSync(fd, Buffer.from([machine & 0xff, machine >> 8]), 0, 2, 18);
    fs.closeSync(fd);
  }
  fs.writeFileSync(path.join(stage, '.corlune-app'), '');
  fs.writeFileSync(path.join(stage, 'RELEASE'), 'package 0.5.0\n');
  const pkg = path.join(dir, 'corlune-0.5.0.tar.gz');
  execFileSync('tar', ['-C', path.dirname(stage), '-czf', pkg, 'Corlune-0.5.0']);
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', pkg, '-x', `${pkg}.minisig`,
    '-t', 'timestamp:0\tfile:corlune-0.5.0.tar.gz\tversion:0.5.0']);
  const bytes = fs.readFileSync(pkg);
  if (tamper) bytes[bytes.length >> 1] ^= 0xff;
  return { bytes, signature: fs.readFileSync(`${pkg}.minisig`).toString('base64') };
}

function offer(pkg, { pauseMs = 0 } = {}) {
  const server = env.server;
  let served = false;
  server.updateAnswer((req, rec) => {
    // After the package went out, the restarted program checks again.
    if (served || rec.path !== updatePath()) return reply.status(204);
    return reply.json({
      version: 'v0.5.0',
      notes: 'Test release',
      pub_date: '2026-01-02T03:04:05Z',
      platforms: { 'linux-x86_64': { url: `https://${hosts.prod}/pkg/corlune-0.5.0.tar.gz`, signature: pkg.signature } },
    });
  });
  server.route({ host: hosts.prod, method: 'GET', path: '/pkg/corlune-0.5.0.tar.gz' }, () => ({
    stream(res) {
      served = true;
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(pkg.bytes.length) });
      const half = pkg.bytes.length >> 1;
      res.write(pkg.bytes.subarray(0, half));
      setTimeout(() => res.end(pkg.bytes.subarray(half)), pauseMs);
    },
  }));
}

const beacons = (server, type) => server.find({ path: '/api/monitoring/ingest', method: 'POST' })
  .map((r) => r.json).filter((b) => b && (!type || b.error_type === type));

function exeOf(pid) { return fs.readlinkSync(`/proc/${pid}/exe`); }
function leftovers(inst) {
  return fs.readdirSync(path.dirname(inst)).filter((n) => n.startsWith('.corlune-update-'));
}

test('launch update installs 0.5.0 and restarts in place', { skip: !signable && 'needs the build configured with CORLUNE_TEST_KEY_DIR' }, async () => {
  const dir = fs.mkdtempSync(path.join(process.env.CORLUNE_E2E_DIR, 'upd-'));
  const inst = installFolder(dir);
  const pkg = makePackage(dir);
  // The second half comes after the page's 15 s stall limit: the page falls
  // through (reporting the progress it heard) while the install goes on.
  offer(pkg, { pauseMs: 17000 });
  const home = freshHome();
  const app = env.launch({ bin: path.join(inst, 'corlune'), home });
  const pid = app.pid;
  const server = env.server;

  const check = await server.waitForRequest({ host: hosts.prod, path: updatePath() }, { timeout: 60000 });
  assert.equal(check.headers.accept, 'application/json');
  assert.equal(check.headers['user-agent'], `corlune-self-updater/${settings.shell_version}`);
  assert.equal(check.headers['accept-encoding'], undefined);
  const download = await server.waitForRequest({ host: hosts.prod, path: '/pkg/corlune-0.5.0.tar.gz' }, { since: check.seq });
  assert.equal(download.headers.accept, 'application/octet-stream');

  const stalled = await waitFor(() => beacons(server, 'desktop_update_install_stalled')[0], { timeout: 30000, what: 'stall beacon' });
  assert.equal(stalled.request_context.saw_progress, true, 'the page heard update-download-progress');
  assert.equal(stalled.request_context.downloaded_bytes, pkg.bytes.length >> 1);
  assert.equal(stalled.request_context.total_bytes, pkg.bytes.length);

  // The restarted program checks again: same process, same path, new files.
  const again = await server.waitForRequest({ host: hosts.prod, path: updatePath() }, { since: download.seq, timeout: 90000 });
  assert.ok(again.seq > download.seq);
  assert.equal(app.running, true);
  assert.equal(exeOf(pid), path.join(inst, 'corlune'));
  assert.equal(fs.readFileSync(path.join(inst, 'RELEASE'), 'utf8'), 'package 0.5.0\n');
  assert.deepEqual(leftovers(inst), []);
  assert.deepEqual(fs.readdirSync(path.dirname(inst)), ['Corlune']);
  // Same data folder: the restarted page's beacons carry the same device id.
  const ids = new Set(beacons(server).map((b) => b.request_context.device_id));
  assert.equal(ids.size, 1, `device ids: ${[...ids]}`);
});

// Signed packages the program must not install: each is refused with its
// text, the running version stays and nothing is left beside it.
const refusedPackages = [
  { name: 'a tampered package', options: { tamper: true }, detail: 'The signature verification failed' },
  { name: 'a program built for another processor (AArch64)', options: { machine: 183 },
    detail: 'The update package does not contain an application for this machine' },
  { name: 'a program that is a symbolic link', options: { link: true },
    detail: 'The update package does not contain the application' },
];
for (const c of refusedPackages) {
  test(`${c.name} is refused and the running version stays`, { skip: !signable && 'needs the build configured with CORLUNE_TEST_KEY_DIR' }, async () => {
    const dir = fs.mkdtempSync(path.join(process.env.CORLUNE_E2E_DIR, 'bad-'));
    const inst = installFolder(dir);
    const before = fs.readFileSync(path.join(inst, 'corlune'));
    offer(makePackage(dir, c.options));
    const app = env.launch({ bin: path.join(inst, 'corlune') });
    const server = env.server;
    const failed = await waitFor(() => beacons(server, 'desktop_update_install_failed')[0], { timeout: 60000, what: 'failure beacon' });
    assert.equal(failed.request_context.error_detail, c.detail);
    // The page goes on to sign-in with the old version still running.
    await server.waitForRequest({ host: hosts.prod, path: '/login' });
    await sleep(500);
    assert.equal(app.running, true);
    assert.equal(exeOf(app.pid), path.join(inst, 'corlune'));
    assert.equal(fs.readFileSync(path.join(inst, 'RELEASE'), 'utf8'), 'installed 0.4.28\n');
    assert.ok(fs.readFileSync(path.join(inst, 'corlune')).equals(before));
    assert.deepEqual(leftovers(inst), []);
    assert.equal(server.find({ host: hosts.prod, path: '/pkg/corlune-0.5.0.tar.gz' }).length, 1);
  });
}

test('a program outside an install folder neither checks nor installs', async () => {
  // A copy without the marker file next to it, as in a build folder.
  const dir = fs.mkdtempSync(path.join(process.env.CORLUNE_E2E_DIR, 'bare-'));
  const bin = path.join(dir, 'corlune');
  fs.copyFileSync(process.env.CORLUNE_BIN, bin);
  fs.chmodSync(bin, 0o755);
  const app = env.launch({ bin });
  const server = env.server;
  const failed = await waitFor(() => beacons(server, 'desktop_update_check_failed')[0], { timeout: 60000, what: 'check failure beacon' });
  assert.equal(failed.request_context.error_detail, 'Failed to determine updater package extract path.');
  await server.waitForRequest({ host: hosts.prod, path: '/login' });
  assert.equal(app.running, true);
  assert.equal(server.find({ host: hosts.prod, path: updatePath() }).length, 0);
  assert.deepEqual(fs.readdirSync(dir), ['corlune']);
});

test('the updater page commands check with page headers and install without restarting', { skip: !signable && 'needs the build configured with CORLUNE_TEST_KEY_DIR' }, async () => {
  const dir = fs.mkdtempSync(path.join(process.env.CORLUNE_E2E_DIR, 'page-'));
  const inst = installFolder(dir);
  const pkg = makePackage(dir);
  const server = env.server;
  // The launch update (no page header) is told there is nothing new.
  server.updateAnswer((req, rec) => {
    if (rec.headers['x-check'] !== 'page') return reply.status(204);
    return reply.json({ version: '0.5.0', notes: 'page release', url: `https://${hosts.prod}/pkg/p.tar.gz`, signature: pkg.signature });
  });
  server.route({ host: hosts.prod, method: 'GET', path: '/pkg/p.tar.gz' }, () => ({
    stream(res) { res.writeHead(200, { 'content-length': String(pkg.bytes.length) }); res.end(pkg.bytes); },
  }));
  server.loginRedirect(`${origins.dev}/t.html`);
  server.page('/t.html', testPage(`<script>
    (async () => {
      const u = __SHELL__.updater;
      try { await u.check({ proxy: 'http://127.0.0.1:3128' }); report({ proxy: 'accepted' }); }
      catch (e) { report({ proxy: String(e) }); }
      try {
        const found = await u.check({ headers: { 'X-Check': 'page' }, timeout: 30000 });
        report({ found });
        await u.downloadAndInstall(found.rid);
        report({ installed: true });
      } catch (e) { report({ error: String(e) }); }
    })();
  </script>`));
  const app = env.launch({ bin: path.join(inst, 'corlune') });
  const refused = await server.waitForReport((b) => 'proxy' in b, { timeout: 60000 });
  assert.equal(refused.proxy, 'the self-updater takes no proxy from pages');
  const found = await server.waitForReport((b) => 'found' in b || 'error' in b);
  assert.equal(found.error, undefined);
  assert.equal(found.found.version, '0.5.0');
  assert.equal(found.found.currentVersion, settings.shell_version);
  assert.equal(found.found.body, 'page release');
  const done = await server.waitForReport((b) => 'installed' in b || 'error' in b);
  assert.deepEqual(done, { installed: true });
  assert.equal(fs.readFileSync(path.join(inst, 'RELEASE'), 'utf8'), 'package 0.5.0\n');
  assert.deepEqual(leftovers(inst), []);
  assert.equal(app.running, true);
  const pageCheck = server.find((r) => r.path === updatePath() && r.headers['x-check'] === 'page');
  assert.equal(pageCheck.length, 1);
  assert.equal(pageCheck[0].headers.accept, 'application/json');
});


test('page downloads keep one package at a time, and none is left at exit', { skip: !signable && 'needs the build configured with CORLUNE_TEST_KEY_DIR' }, async () => {
  const dir = fs.mkdtempSync(path.join(process.env.CORLUNE_E2E_DIR, 'loop-'));
  const inst = installFolder(dir);
  const pkg = makePackage(dir);
  const server = env.server;
  // The launch update (no page header) is told there is nothing new.
  server.updateAnswer((req, rec) => {
    if (rec.headers['x-check'] !== 'page') return reply.status(204);
    return reply.json({ version: '0.5.0', url: `https://${hosts.prod}/pkg/p.tar.gz`, signature: pkg.signature });
  });
  server.route({ host: hosts.prod, method: 'GET', path: '/pkg/p.tar.gz' }, () => ({
    stream(res) { res.writeHead(200, { 'content-length': String(pkg.bytes.length) }); res.end(pkg.bytes); },
  }));
  server.loginRedirect(`${origins.dev}/t.html`);
  // Three checks, each followed by a download, then the last release
  // downloaded once more and the first one asked for again.
  server.page('/t.html', testPage(`<script>
    (async () => {
      const check = () => __SHELL__.updater.check({ headers: { 'X-Check': 'page' } });
      const download = (rid) => __SHELL__.invoke('plugin:updater|download', { rid });
      try {
        const rids = [];
        for (let i = 0; i < 3; i++) {
          const found = await check();
          rids.push(found.rid);
          await download(found.rid);
        }
        await download(rids[2]);
        let first = 'downloaded';
        try { await download(rids[0]); } catch (e) { first = String(e); }
        report({ rids, first });
      } catch (e) { report({ error: String(e) }); }
    })();
  </script>`));
  const app = env.launch({ bin: path.join(inst, 'corlune') });
  const done = await server.waitForReport((b) => 'rids' in b || 'error' in b, { timeout: 60000 });
  assert.equal(done.error, undefined);
  assert.equal(done.first, `update resource ${done.rids[0]} not found`);
  assert.equal(server.find({ host: hosts.prod, path: '/pkg/p.tar.gz' }).length, 4);
  assert.equal(leftovers(inst).length, 1, `staging folders: ${leftovers(inst)}`);
  assert.equal(fs.readFileSync(path.join(inst, 'RELEASE'), 'utf8'), 'installed 0.4.28\n');

  // Quit: the downloaded package goes with the program.
  await key(await app.window(), 'ctrl+q');
  assert.deepEqual(await app.waitForExit({ timeout: 15000 }), { code: 0, signal: null });
  assert.deepEqual(leftovers(inst), []);
  assert.deepEqual(fs.readdirSync(path.dirname(inst)), ['Corlune']);
});
