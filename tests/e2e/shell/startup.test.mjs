// Start-up: the window opens on the wrapper page, served from the app scheme
// under its content security policy, and goes on to the remote app; without a
// display the program stops with status 101.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, updatePath, sleep } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

test('the window opens on the wrapper page from the app scheme, under its policy, then loads /login', async () => {
  const { server } = env;
  // Hold the launch update's check a moment so the wrapper page stays up
  // while its style sheets and their images load.
  server.updateAnswer(async () => { await sleep(2500); return reply.status(204); });
  // The web-font style sheet the wrapper page links is ours to write: it asks
  // for one image the page policy allows (https:) and one it does not (http:).
  // Without the policy header both would be requested.
  server.route({ host: hosts.fontCss }, reply.text(`
@font-face { font-family: 'Inter'; src: url(https://${hosts.fontFile}/inter.woff2) format('woff2'); }
html::after { content: url(https://${hosts.fontFile}/csp-allowed.png) url(http://localhost:3000/csp-refused.png) !important; }
`, 200, { 'content-type': 'text/css' }));

  const app = env.launch();
  const health = await server.waitForRequest({ host: hosts.prod, path: '/api/health' });
  // Only a document of the app scheme sends this origin.
  assert.equal(health.headers.origin, origins.wrapper);
  assert.equal(health.method, 'GET');

  const win = await app.window();
  assert.ok(win, 'a visible window titled with the product name');

  const css = await server.waitForRequest({ host: hosts.fontCss });
  assert.equal(css.scheme, 'https');
  await server.waitForRequest({ host: hosts.fontFile, path: '/csp-allowed.png' }, { timeout: 15000 });

  const login = await server.waitForRequest({ host: hosts.prod, path: '/login', method: 'GET' });
  assert.ok(login.seq > health.seq, 'the wrapper page comes before the remote app');
  const check = server.find({ host: hosts.prod, path: updatePath() });
  assert.equal(check.length, 1, `one launch update check; requests:\n${server.summary()}`);
  assert.ok(check[0].seq < login.seq, 'the launch update check comes before the first navigation');
  // The pre-warm and the update check leave through different network stacks
  // (the webview's and the self-updater's), so only these two may precede it.
  assert.deepEqual(server.requests.filter((r) => r.seq < health.seq && r.host === hosts.prod &&
    r.path !== updatePath() && r.method !== 'OPTIONS'), []);

  assert.deepEqual(server.find({ path: '/csp-refused.png' }), [], 'the page policy refuses http: images');
  assert.ok(app.running);
});

test('without a display the program stops with status 101 and says why', async () => {
  const app = env.launch({ display: false });
  const status = await app.waitForExit({ timeout: 30000 });
  assert.deepEqual(status, { code: 101, signal: null });
  assert.match(app.stderr, /display/i);
  assert.deepEqual(env.server.requests, [], 'no page was loaded');
});
