// The window the shell builds for the program: its appearance against a dark
// system setting, its content area, and what a second launch does.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, origins, hosts, testPage, freshHome, launch, sleep, waitFor } from '../harness/harness.mjs';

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
