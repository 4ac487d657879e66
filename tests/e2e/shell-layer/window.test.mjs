// The window the shell builds for the program: its appearance against a dark
// system setting, its first frame, its menus, its content area, and what a
// second launch does.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import {
  setup, origins, hosts, settings, reply, testPage, freshHome, launch, sleep, waitFor, geometry, menubarText,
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

/**
 * Samples `area` of the screen every `interval` ms (the fast sampler) until
 * stop(). Each sample: {at (ms since the epoch), n (pixels), light (pixels
 * with every channel at least 160), bg (pixels of the wrapper page's
 * background colour), gold (pixels of its spinner's and button's gold)}.
 */
function sampleScreen(area, interval = 10) {
  const tool = process.env.CORLUNE_E2E_SAMPLER;
  if (!tool) throw new Error('CORLUNE_E2E_SAMPLER is not set');
  const args = [area.x, area.y, area.width, area.height, interval, settings.background_color].map(String);
  const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const samples = [];
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    const lines = (rest + d).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const [at, n, light, bg, gold] = line.split(' ').map(Number);
      samples.push({ at, n, light, bg, gold });
    }
  });
  return { samples, async stop() { child.kill('SIGTERM'); await exited; } };
}

test('nothing below the menu bar shows a light colour before the wrapper page has painted', async (t) => {
  // The wrapper page stays on its loading screen: the sign-in page never answers.
  env.server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => reply.hang());
  const app = env.launch();
  // The page's web process is held from its start, so sampling begins
  // before the page runs; let go, it paints.
  const release = holdWebProcesses(app);
  let held = [];
  let sampler = null;
  // From the window's first frame on: the area no longer shows the bare
  // screen, but the view's colour or (the fault) a light one.
  const framed = () => {
    const first = sampler.samples.findIndex((s) => s.bg + s.light >= 0.9 * s.n);
    return first < 0 ? [] : sampler.samples.slice(first);
  };
  let released;
  let painted;
  try {
    try {
      const g = await geometry(await app.window());
      // Below the menu bar (about 25 px high) the window is the webview.
      sampler = sampleScreen({ x: g.x + 10, y: g.y + 40, width: g.width - 20, height: g.height - 50 });
      await waitFor(() => framed().length >= 20, { timeout: 20000, what: '20 samples of the window held before its page' });
    } finally {
      held = release();
      released = Date.now();
    }
    // The page has painted once its spinner's gold shows; a while longer.
    painted = await waitFor(() => framed().find((s) => s.at > released && s.gold > 0),
      { timeout: 60000, what: 'the wrapper page painted' });
    await sleep(500);
  } finally {
    if (sampler) await sampler.stop();
  }
  assert.notDeepEqual(held, [], 'the page\'s web process was held');
  const ran = await env.server.waitForRequest({ host: hosts.prod, path: '/api/health' });
  assert.ok(ran.at >= released, 'the page ran only once let go');

  const samples = framed();
  const at = (s) => `${s.at - released} ms after the page was let go`;
  assert.ok(samples.filter((s) => s.at < released).length >= 20, 'samples of the window before the page ran');
  assert.ok(samples[0].bg > 0.9 * samples[0].n, `the first frame shows the page's colour: ${JSON.stringify(samples[0])}`);
  // Often enough that no stretch of 200 ms can pass unseen.
  const gaps = samples.slice(1).map((s, i) => s.at - samples[i].at);
  t.diagnostic(`${samples.length} samples, largest gap ${Math.max(...gaps)} ms; painted ${at(painted)}`);
  assert.ok(Math.max(...gaps) < 150, `samples at most 150 ms apart (largest gap ${Math.max(...gaps)} ms)`);
  const light = samples.filter((s) => s.light > 0.05 * s.n);
  assert.deepEqual(light.map((s) => `${at(s)}: ${Math.round((100 * s.light) / s.n)}% light`), [],
    `${samples.length} samples until ${at(painted)} (painted) and 500 ms more`);
  const last = samples.at(-1);
  assert.ok(last.bg > 0.9 * last.n, `the painted page shows its background: ${JSON.stringify(last)}`);
});

test('a remote page without a background of its own shows the engine\'s white', async () => {
  env.server.loginRedirect(`${origins.dev}/plain`);
  env.server.page('/plain', testPage('<p>plain</p><script>report({ plain: true });</script>'));
  const app = env.launch();
  await env.server.waitForReport((b) => b.plain);
  const g = await geometry(await app.window());
  const area = { x: g.x + 20, y: g.y + Math.floor(g.height / 2), width: g.width - 40, height: Math.floor(g.height / 2) - 20 };
  const shown = await waitFor(async () => {
    const d = dominant(await pixels(area));
    return d.colour === '#ffffff' && d.share > 0.9 ? d : null;
  }, { timeout: 10000, interval: 200, what: 'the remote page on white' });
  assert.equal(shown.colour, '#ffffff');
});

test('the Window menu offers Maximize, not the macOS word', async () => {
  env.launch();
  await env.server.waitForRequest({ host: hosts.prod, path: '/api/health' });
  const menus = await waitFor(() => menubarText().catch(() => null), { what: 'the exported menus' });
  assert.match(menus, /'label': <'Ma_ximize'>/);
  assert.doesNotMatch(menus, /Zoom/);
});
