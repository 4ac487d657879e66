// The window recovers when its web process ends, for any reason: one
// "[shell] " line, then the start page loads again and boots to the remote
// app as at start. A page that ends its web process on every load is
// reloaded a bounded number of times; then the window shows the wrapper
// page's error screen, which waits for Retry, and which is itself bounded.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, sleep, waitFor, probePage, click } from '../harness/harness.mjs';
import { webProcesses, processAgeMs } from './web-process.mjs';
import { waitForErrorScreen } from './error-screen.mjs';

// Long past the moment the engine reads a new web process's pid.
const SETTLED_MS = 2000;

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

/** Kills the program's web processes; returns their pids. A web process that
 *  ends before the engine has read its pid makes the engine end the whole
 *  program, so this waits until none is that young, and spares one that
 *  starts meanwhile. */
async function killWebProcesses(app) {
  const settled = (pid) => processAgeMs(pid) >= SETTLED_MS;
  await waitFor(() => webProcesses(app).every(settled), { timeout: 30000, what: 'no web process still starting' });
  const pids = webProcesses(app).filter(settled);
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  return pids;
}

const RELOADING = '[shell] web process ended (crashed): reloading the start page';
const ERROR_SCREEN = '[shell] web process ended (crashed): showing the error screen, 3 reloads in the last 120 s';
const LEFT = '[shell] web process ended (crashed): not reloading, 3 reloads in the last 120 s and 3 error screens in a row';
const endedLines = (app) => app.stderrLines().filter((l) => l.startsWith('[shell] web process ended'));

/** The sign-in page sends the window on to /app, which reports {ready: n} on its n-th load;
 *  `first` is markup added to its first load only. */
function serveApp(server, first = '') {
  let served = 0;
  server.loginRedirect(`${origins.dev}/app`);
  server.route({ port: 3000, path: '/app' }, () => {
    served++;
    return reply.html(probePage(`<script>report({ ready: ${served} });</script>${served === 1 ? first : ''}`));
  });
  // The engine refuses a redirect to a local file by ending the web process
  // that asked for it.
  server.route({ host: hosts.auth, path: '/to-file' }, reply.redirect('file:///etc/hostname'));
  server.route({ port: 3000, path: '/to-file' }, reply.redirect('file:///etc/hostname'));
}

const endings = [
  { what: 'the web process is killed', first: '', kill: true },
  { what: 'a frame of an allowed host redirects to a file: address',
    first: `<script>setTimeout(function () {
      var f = document.createElement('iframe'); f.src = 'https://${hosts.auth}/to-file'; document.body.appendChild(f);
    }, 300);</script>` },
  { what: 'the document itself is redirected to a file: address',
    first: `<script>setTimeout(function () { location.href = '/to-file'; }, 300);</script>` },
];

for (const { what, first, kill } of endings) {
  test(`the window loads the start page again when ${what}`, async () => {
    const { server } = env;
    serveApp(server, first);
    const app = env.launch();
    await server.waitForReport((b) => b.ready === 1, { timeout: 60000 });
    const mark = server.mark();
    if (kill) assert.notDeepEqual(await killWebProcesses(app), [], 'a web process to kill');

    assert.equal(await app.waitForStderr('[shell] web process ended'), RELOADING);
    // The wrapper page runs again (only its document sends the app scheme's
    // origin) and boots to the remote app.
    const health = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { since: mark, timeout: 60000 });
    assert.equal(health.headers.origin, origins.wrapper);
    await server.waitForReport((b) => b.ready === 2, { since: mark, timeout: 60000 });
    assert.deepEqual(endedLines(app), [RELOADING]);
    assert.ok(app.running);
  });
}

/** Ends the program's web process (the `end`-th time) and waits for its line. */
async function endWebProcess(app, end) {
  const killed = await killWebProcesses(app);
  assert.notDeepEqual(killed, [], `a web process to end (${end})`);
  try {
    await waitFor(() => endedLines(app).length === end, { timeout: 30000, what: `end ${end} of the web process` });
  } catch (e) {
    // What the program said, to tell which process the engine had the page in.
    e.message += `\nkilled ${killed}; the program wrote:\n${app.stderrLines().join('\n')}`;
    throw e;
  }
}

test('a web process that keeps ending is replaced three times, then the window shows the error screen with Retry, itself three times in a row', async () => {
  const { server } = env;
  // The sign-in page cannot be reached: each start page stays put after its
  // failed navigation (its own line), with no other page on the way. Its web
  // process is ended right then, until the window has given up.
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => ({ stream(res) { res.socket.destroy(); } }));
  const failedLoads = (app) => app.stderrLines().filter((l) => l.startsWith('[shell] could not load ')).length;
  const app = env.launch();
  let failed = 0;
  for (let end = 1; end <= 4; end++) {
    await waitFor(() => failedLoads(app) > failed, { timeout: 60000, what: `the failed navigation before end ${end}` });
    failed = failedLoads(app);
    await endWebProcess(app, end);
  }
  assert.deepEqual(endedLines(app), [RELOADING, RELOADING, RELOADING, ERROR_SCREEN]);

  // The error screen waits for the user: no boot of the wrapper page, no
  // remote app.
  const retry = await waitForErrorScreen();
  let mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark && ['/api/health', '/login'].includes(r.path)), []);
  assert.equal(endedLines(app).length, 4);
  assert.ok(app.running, 'the program stays up');

  // Retry goes to the sign-in page again, which still cannot be reached.
  await click(retry.x, retry.y);
  await server.waitForRequest({ host: hosts.prod, path: '/login' }, { since: mark, timeout: 60000 });
  await waitFor(() => failedLoads(app) > failed, { timeout: 60000, what: 'the failed navigation after Retry' });
  assert.equal(endedLines(app).length, 4);

  // Within the two minutes, each end brings the error screen back (Retry
  // loaded another page in between); with nothing else loaded, three times
  // in a row, then the window is left as it is, so that a view that cannot
  // even show the error screen does not spin.
  for (let end = 5; end <= 7; end++) {
    await endWebProcess(app, end);
    await waitForErrorScreen();
  }
  await endWebProcess(app, 8);
  assert.deepEqual(endedLines(app).slice(4), [ERROR_SCREEN, ERROR_SCREEN, ERROR_SCREEN, LEFT]);
  mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark), [], 'nothing loads any more');
  assert.equal(endedLines(app).length, 8);
  assert.ok(app.running, 'the program stays up');
});
