// A failed load of the top document never replaces the app with the
// engine's error page: the current document stays (or, when the engine has
// already replaced it, the page before comes back), and one "[shell] " line
// names what failed by scheme and host only.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, sleep, probePage } from '../harness/harness.mjs';
import { linesReachScript } from './lines.mjs';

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

test('a page the engine keeps replacing is gone back to three times, then the window stays', async () => {
  const { server } = env;
  const BACK_LINE = '[shell] could not load data: (Not allowed to use restricted network port); back to the page before';
  const STAY_LINE = '[shell] could not load data: (Not allowed to use restricted network port); not going back, 3 returns in the last 120 s';
  server.route({ port: 3000, path: '/to-data' }, reply.redirect('data:text/html,<p>data%20page</p>'));
  server.loginRedirect(`${origins.dev}/again`);
  // Every load of this page sends the window to the refused redirect.
  server.page('/again', probePage(`<script>report({ again: true }).then(function () { location.href = '/to-data'; });</script>`));
  const app = env.launch();
  await app.waitForStderr(STAY_LINE, { timeout: 60000 });
  assert.deepEqual(failedLines(app), [BACK_LINE, BACK_LINE, BACK_LINE, STAY_LINE]);
  const mark = server.mark();
  await sleep(3000);
  assert.deepEqual(server.find((r) => r.seq > mark && ['/again', '/to-data'].includes(r.path)), [], 'nothing loads any more');
  assert.equal(server.find({ port: 3000, path: '/again' }).length, 4, 'the first load and three returns');
  assert.ok(app.running);
});
