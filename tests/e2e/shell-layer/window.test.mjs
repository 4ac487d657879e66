// The window the shell builds for the program: its appearance against a dark
// system setting, its first frame, its menus, its content area, and what a
// second launch does.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  setup, origins, hosts, settings, testPage, freshHome, launch, sleep, waitFor, geometry, menubarText,
} from '../harness/harness.mjs';
import { holdWebProcesses } from '../shell/web-process.mjs';

const run = promisify(execFile);

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const probe = testPage(`<script>
  report({ probe: location.pathname,
           dark: matchMedia('(prefers-color-scheme: dark)').matches,
           width: innerWidth, height: innerHeight,
           shell: typeof __SHELL__ });
</script>`);

test('the window stays light when the system asks for dark, with a content area of at least the minimum', async () => {
  const home = freshHome();
  const gtkDir = path.join(home.XDG_CONFIG_HOME, 'gtk-4.0');
  fs.mkdirSync(gtkDir, { recursive: true });
  fs.writeFileSync(path.join(gtkDir, 'settings.ini'),
    '[Settings]\ngtk-application-prefer-dark-theme=1\n');
  env.server.loginRedirect(`${origins.dev}/probe`);
  env.server.page('/probe', probe);
  env.launch({ home });
  const r = await env.server.waitForReport((b) => b.probe === '/probe');
  assert.equal(r.shell, 'object');
  assert.equal(r.dark, false, 'the page sees the fixed light appearance');
  assert.ok(r.width >= 1024 && r.height >= 700, `content ${r.width}x${r.height} below 1024x700`);
});

test('a second launch leaves the running window alone and ends by itself', async () => {
  const home = freshHome();
  env.server.loginRedirect(`${origins.dev}/probe`);
  env.server.page('/probe', probe);
  const first = env.launch({ home });
  await env.server.waitForReport((b) => b.probe === '/probe');
  const mark = env.server.mark();

  const second = launch({ bin: first.bin, home });
  const status = await second.waitForExit({ timeout: 20000 });
  assert.deepEqual(status, { code: 0, signal: null });
  await sleep(1500);
  assert.ok(first.running, 'the first instance keeps running');
  // The running window was not rebuilt: no new document, no new wrapper load.
  assert.equal(env.server.requests.filter((r) => r.seq > mark).filter((r) => r.path === '/probe').length, 0);
  assert.equal(first.stderrLines().filter((l) => l.includes('[fatal]')).length, 0);
});

test('a failed navigation away from the wrapper page keeps the wrapper page, which tries again', async () => {
  // The connection to the sign-in page breaks: no answer at all.
  env.server.route({ host: hosts.prod, method: 'GET', path: '/login' },
    () => ({ stream(res) { res.socket.destroy(); } }));
  env.launch();
  const logins = () => env.server.requests.filter((r) => r.host === hosts.prod && r.path === '/login');
  await waitFor(() => logins().length >= 1, { timeout: 20000, what: 'the first /login request' });
  const first = logins()[0].at;
  // The wrapper page's stall check reloads it 6 s after its navigation; an
  // engine error page in its place would have ended that.
  await waitFor(() => logins().some((r) => r.at - first >= 4000),
    { timeout: 20000, what: 'a later /login request from the kept wrapper page' });
});

/** The RGB pixels of a screen region, as [r, g, b] triples. */
async function pixels({ x, y, width, height }) {
  const { stdout } = await run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  const out = [];
  for (let i = 0; i + 2 < stdout.length; i += 3) out.push([stdout[i], stdout[i + 1], stdout[i + 2]]);
  return out;
}

/** The most frequent colour of the pixels as "#rrggbb", with its share (0..1). */
function dominant(px) {
  const counts = new Map();
  for (const [r, g, b] of px) {
    const c = '#' + [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
    counts.set(c, (counts.get(c) || 0) + 1);
  }
  const [colour, n] = [...counts].sort((a, b) => b[1] - a[1])[0];
  return { colour, share: n / px.length };
}

test('before the wrapper page paints, the webview shows the page\'s background colour, not white', async () => {
  const app = env.launch();
  // The page's web process is held from its start, so what shows is the
  // view's own first frame.
  const release = holdWebProcesses(app);
  try {
    const win = await app.window();
    const g = await geometry(win);
    // The lower half of the window is webview whatever sits above it.
    const area = { x: g.x + 20, y: g.y + Math.floor(g.height / 2), width: g.width - 40, height: Math.floor(g.height / 2) - 20 };
    // The first frame has been drawn once the light menu bar shows (before
    // that the window holds whatever the screen held).
    const menubar = { x: g.x, y: g.y, width: g.width, height: 20 };
    await waitFor(async () => (await pixels(menubar)).filter(([r, g, b]) => r + g + b > 3 * 160).length > 100,
      { timeout: 20000, interval: 100, what: 'the first frame of the window' });
    const first = dominant(await pixels(area));
    const early = env.server.find({ path: '/api/health' }).length === 0;
    assert.equal(first.colour, settings.background_color, `first frame ${JSON.stringify(first)}${early ? '' : ' (after the page ran)'}`);
    assert.ok(first.share > 0.9, JSON.stringify(first));
  } finally {
    release();
  }
  // Let go, the page boots as usual.
  await env.server.waitForRequest({ host: hosts.prod, path: '/api/health' });
});

test('the Window menu offers Maximize, not the macOS word', async () => {
  env.launch();
  await env.server.waitForRequest({ host: hosts.prod, path: '/api/health' });
  const menus = await waitFor(() => menubarText().catch(() => null), { what: 'the exported menus' });
  assert.match(menus, /'label': <'Ma_ximize'>/);
  assert.doesNotMatch(menus, /Zoom/);
});
