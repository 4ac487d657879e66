// A failed load of the top document never replaces the app with the
// engine's error page, nor leaves the window empty: the current document
// stays, or, when the engine has already replaced it with an empty one, a
// real page comes back (the page before, else the last page that loaded,
// else the start page), at most three times in two minutes; then the
// window shows the wrapper page's error screen with Retry. One "[shell] "
// line names what failed by scheme and host only.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, sleep, probePage, click } from '../harness/harness.mjs';
import { linesReachScript } from './lines.mjs';
import { waitForErrorScreen } from './error-screen.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const FAILED = /^\[shell\] could not load (\S+) \(.+\); (the current page stays|back to the page before)$/;
const failedLines = (app) => app.stderrLines().filter((l) => l.startsWith('[shell] could not load'));

// Addresses the top document is sent to, each failing in the engine: the
// target its line names, and what the window then shows: the same document,
// or (when the engine has already replaced it with an empty one) the page
// before, loaded again.
const SAME = 'the current page stays';
const BACK = 'back to the page before';
const targets = [
  { what: 'a mailto: link', url: 'mailto:someone@example.com?subject=secret', named: 'mailto:', then: SAME },
  { what: 'an ftp: address', url: 'ftp://files.example/pub/secret.txt', named: 'ftp://files.example', then: SAME },
  { what: 'a redirect to a data: address', url: `${origins.dev}/to-data?token=secret`, named: 'data:', then: BACK },
  { what: 'a refused connection', url: `https://${hosts.prod}:4444/login?token=secret`, named: `https://${hosts.prod}`, then: SAME },
];

test('failed loads of the top document keep the page that asked for them, one line each', async () => {
  const { server } = env;
  server.route({ port: 3000, path: '/to-data' }, reply.redirect('data:text/html,<p>data%20page</p>'));
  let app;
  // The page goes on to its next target once the program has written the
  // line for the previous one: a kept page hears it, a replaced one is gone.
  // (A navigation that starts stops the document's requests, so it asks again.)
  server.route({ port: 3000, path: '/lines' }, () => reply.json({ lines: failedLines(app).length }));
  server.loginRedirect(`${origins.dev}/start`);
  server.page('/start', probePage(`<script>
    var targets = ${JSON.stringify(targets.map((t) => t.url))};
    var doc = Math.random().toString(36).slice(2);
    ${linesReachScript}
    (async function () {
      // A document loaded again carries on where the one before it stopped.
      var i = Number(sessionStorage.getItem('pending') || 0);
      await report({ loaded: doc });
      for (; i < targets.length; i++) {
        if (sessionStorage.getItem('pending') !== String(i)) {
          sessionStorage.setItem('pending', String(i));
          location.href = targets[i];
        }
        await linesReach(i + 1);
        await report({ step: i, url: location.href, doc: doc });
      }
    })();
  </script>`));

  app = env.launch();
  let doc = (await server.waitForReport((b) => b.loaded, { timeout: 60000 })).loaded;
  for (let i = 0; i < targets.length; i++) {
    const { what, then } = targets[i];
    const step = await server.waitForReport((b) => b.step === i, { timeout: 40000 });
    assert.equal(step.url, `${origins.dev}/start`, `${what}: the page is shown`);
    if (then === SAME) assert.equal(step.doc, doc, `${what}: the same document`);
    else assert.notEqual(step.doc, doc, `${what}: the page loaded again`);
    doc = step.doc;
  }
  const lines = failedLines(app);
  assert.equal(lines.length, targets.length, app.stderr);
  lines.forEach((line, i) => {
    const m = FAILED.exec(line);
    assert.ok(m, line);
    assert.deepEqual([m[1], m[2]], [targets[i].named, targets[i].then], `${targets[i].what}: ${line}`);
    assert.doesNotMatch(line, /secret/, 'no path, query or address body');
  });
  assert.ok(app.running);
});

// The engine refuses a redirect to a data: address only after it has put an
// empty document in the page's place.
const TO_DATA = reply.redirect('data:text/html,<p>data%20page</p>');
const EMPTIED = '[shell] could not load data: (Not allowed to use restricted network port); ';
const RESTORED = /^(back to the page before|loading the last page that loaded|loading the start page)$/;

// With a web-font service that never answers, the wrapper page never
// finishes loading, so its navigation takes the place of its own history
// entry: the first remote page has no page to go back to. The sign-in page
// (the first remote page) sends the window on to a redirect to data: on its
// own host on its first load only, by location.replace (so its own entry
// goes too) after it has loaded, or while it is still loading (its image
// never arrives).
const nothingToGoBackTo = [
  { what: 'after the first remote page has loaded', then: 'loading the last page that loaded',
    first: `<script>addEventListener('load', function () { setTimeout(function () { location.replace('/to-data'); }, 200); });</script>`,
    wrapperAgain: false },
  { what: 'while the first remote page is still loading', then: 'loading the start page',
    first: `<img src="/never.png"><script>location.replace('/to-data');</script>`,
    wrapperAgain: true },
];

for (const { what, then, first, wrapperAgain } of nothingToGoBackTo) {
  test(`a redirect to data: ${what}, with nothing to go back to, is replaced by a real page (${then})`, async () => {
    const { server } = env;
    server.route({ host: hosts.fontCss }, () => reply.hang());
    server.route({ host: hosts.prod, path: '/never.png' }, () => reply.hang());
    server.route({ host: hosts.prod, path: '/to-data' }, TO_DATA);
    let served = 0;
    server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => {
      served++;
      return reply.html(probePage(`<script>report({ login: ${served}, history: history.length });</script>${served === 1 ? first : ''}`));
    });
    const app = env.launch();
    const loaded = await server.waitForReport((b) => b.login === 1, { timeout: 60000 });
    assert.equal(loaded.history, 1, 'the window has no page to go back to');
    const mark = server.mark();
    const line = await app.waitForStderr('[shell] could not load');
    assert.equal(line, EMPTIED + then);
    // The sign-in page shows again, a new document.
    await server.waitForReport((b) => b.login === 2, { since: mark, timeout: 60000 });
    // Back through the wrapper page (its pre-warm), or straight to the page.
    assert.equal(server.find((r) => r.seq > mark && r.path === '/api/health').length > 0, wrapperAgain);
    await sleep(1000);
    assert.deepEqual(app.stderrLines().filter((l) => l.startsWith('[shell] ')), [line]);
    assert.ok(app.running);
  });
}

test('a page the engine keeps emptying is put back three times, then the window shows the error screen, whose Retry boots again', async () => {
  const { server } = env;
  const ERROR_SCREEN = EMPTIED + 'showing the error screen, 3 restores in the last 120 s';
  let broken = true;
  server.route({ port: 3000, path: '/to-data' }, TO_DATA);
  server.loginRedirect(`${origins.dev}/again`);
  // While broken, every load of this page sends the window to the redirect.
  server.route({ port: 3000, method: 'GET', path: '/again' }, () => reply.html(probePage(broken
    ? `<script>report({ again: true }).then(function () { location.href = '/to-data'; });</script>`
    : `<script>report({ arrived: true });</script>`)));
  const app = env.launch();
  await app.waitForStderr(ERROR_SCREEN, { timeout: 60000 });
  const lines = app.stderrLines().filter((l) => l.startsWith('[shell] '));
  assert.equal(lines.length, 4, lines.join('\n'));
  lines.slice(0, 3).forEach((l) => {
    assert.ok(l.startsWith(EMPTIED), l);
    assert.match(l.slice(EMPTIED.length), RESTORED);
  });
  assert.equal(lines[3], ERROR_SCREEN);
  assert.equal(server.find({ port: 3000, path: '/again' }).length, 4, 'the first load and three restores');

  const retry = await waitForErrorScreen();
  // The error screen waits for the user: nothing loads.
  const mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark && ['/again', '/to-data', '/login', '/api/health'].includes(r.path)), [],
    'nothing loads on its own');

  broken = false;
  await click(retry.x, retry.y);
  await server.waitForReport((b) => b.arrived, { since: mark, timeout: 60000 });
  assert.equal(app.stderrLines().filter((l) => l.startsWith('[shell] ')).length, 4);
  assert.ok(app.running);
});
