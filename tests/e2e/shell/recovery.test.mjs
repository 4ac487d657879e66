// The window recovers when its web process ends, for any reason: one
// "[shell] " line, then the start page loads again and boots to the remote
// app as at start. A page that ends its web process on every load is
// reloaded a bounded number of times, then left alone.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, sleep, waitFor, probePage, remoteAppPage } from '../harness/harness.mjs';
import { signalWebProcesses, webProcesses } from './web-process.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const RELOADING = '[shell] web process ended (crashed): reloading the start page';
const GIVING_UP = '[shell] web process ended (crashed): not reloading, 3 reloads in the last 120 s';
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
    if (kill) assert.notDeepEqual(signalWebProcesses(app, 'SIGKILL'), [], 'a web process to kill');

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

// The engine starts a web process of its own for a navigation to another
// site; when that process ends before the navigation has committed, the
// engine tells the view nothing and the navigation never ends. The request
// the navigation waits for is held, and the web processes that appeared
// since the request before the navigation (`before`) are killed meanwhile.
const isRequest = (host, path) => (r) =>
  r.method === 'GET' && r.path === path && (host === 3000 ? r.port === 3000 : r.host === host);

/** The web processes of the program at the moment of the next request matching pred. */
function processesAtRequest(server, app, pred) {
  return new Promise((resolve) => {
    const on = (r) => {
      if (!pred(r)) return;
      server.events.off('request', on);
      resolve(new Set(webProcesses(app)));
    };
    server.events.on('request', on);
  });
}

/** Kills the web processes of the program that are not in `before`; returns their pids. */
function killStarted(app, before) {
  const started = webProcesses(app).filter((pid) => !before.has(pid));
  for (const pid of started) process.kill(pid, 'SIGKILL');
  return started;
}

const starting = [
  { what: "the start page's navigation to the sign-in page",
    before: isRequest(hosts.prod, '/api/health'), held: { host: hosts.prod, path: '/login' } },
  { what: 'a navigation of the remote app to another site',
    before: isRequest(hosts.prod, '/login'), held: { port: 3000, path: '/app' },
    signIn: `<script>setTimeout(function () { location.href = '${origins.dev}/app'; }, 300);</script>` },
];

for (const { what, before, held, signIn } of starting) {
  test(`the window loads the start page again when the web process of ${what} ends while it starts`, async () => {
    const { server } = env;
    if (signIn) server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => reply.html(remoteAppPage('Sign in', signIn)));
    // The first held request waits for ever; later ones report {ready: n}.
    let served = 0;
    server.route({ ...held, method: 'GET' }, () => {
      served++;
      return served === 1 ? { hang: true } : reply.html(probePage(`<script>report({ ready: ${served} });</script>`));
    });
    const app = env.launch();
    const present = await processesAtRequest(server, app, before);
    await server.waitForRequest({ ...held, method: 'GET' }, { timeout: 60000 });
    const mark = server.mark();
    assert.notDeepEqual(killStarted(app, present), [], 'a web process started for the navigation');

    assert.equal(await app.waitForStderr('[shell] web process ended', { timeout: 30000 }), RELOADING);
    const health = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { since: mark, timeout: 60000 });
    assert.equal(health.headers.origin, origins.wrapper);
    await server.waitForReport((b) => b.ready === 2, { since: mark, timeout: 60000 });
    assert.deepEqual(endedLines(app), [RELOADING]);
    assert.ok(app.running);
  });
}

test('the end of a starting web process counts against the same bound', async () => {
  const { server } = env;
  // The first sign-in request waits for ever, and the process started for
  // it is killed: the first end. Only at the first launch is that process
  // sure to be a new one; later the engine may hand the navigation a process
  // it started before. So the later sign-in requests fail, and the page's
  // own web process is ended each time (the other ends), until the window
  // has given up: the starting process's end was counted.
  let logins = 0;
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => (++logins === 1
    ? { hang: true } : { stream(res) { res.socket.destroy(); } }));
  const failedLoads = (app) => app.stderrLines().filter((l) => l.startsWith('[shell] could not load ')).length;
  const app = env.launch();
  const present = await processesAtRequest(server, app, isRequest(hosts.prod, '/api/health'));
  await server.waitForRequest(isRequest(hosts.prod, '/login'), { timeout: 60000 });
  assert.notDeepEqual(killStarted(app, present), [], 'a web process started for the navigation');
  await waitFor(() => endedLines(app).length === 1, { timeout: 30000, what: 'end 1, of the starting web process' });
  let failed = 0;
  for (let end = 2; end <= 4; end++) {
    await waitFor(() => failedLoads(app) > failed, { timeout: 60000, what: `the failed navigation before end ${end}` });
    failed = failedLoads(app);
    assert.notDeepEqual(signalWebProcesses(app, 'SIGKILL'), [], `a web process to end (${end})`);
    await waitFor(() => endedLines(app).length === end, { timeout: 30000, what: `end ${end} of the web process` });
  }
  assert.deepEqual(endedLines(app), [RELOADING, RELOADING, RELOADING, GIVING_UP]);
  const mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark && ['/api/health', '/login'].includes(r.path)), []);
  assert.ok(app.running, 'the program stays up');
});

test('a web process that keeps ending is replaced three times, then the window is left alone', async () => {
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
    assert.notDeepEqual(signalWebProcesses(app, 'SIGKILL'), [], `a web process to end (${end})`);
    await waitFor(() => endedLines(app).length === end, { timeout: 30000, what: `end ${end} of the web process` });
  }
  assert.deepEqual(endedLines(app), [RELOADING, RELOADING, RELOADING, GIVING_UP]);

  // Nothing loads any more: no wrapper page, no remote app.
  const mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark && ['/api/health', '/login'].includes(r.path)), []);
  assert.equal(endedLines(app).length, 4);
  assert.ok(app.running, 'the program stays up');
});
