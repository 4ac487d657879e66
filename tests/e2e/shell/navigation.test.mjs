// The navigation policy in the real webview: a disallowed host is refused
// for the top document, for a frame and behind a redirect, before any
// request leaves; each refusal writes one "[nav-policy] Blocked: " line.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { setup, reply, hosts, origins, settings, sleep, probePage } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const blockedLines = (app, origin) => app.stderrLines().filter((l) => l === `[nav-policy] Blocked: ${origin}`);

test('a disallowed host is refused as a frame, behind a redirect and as the top document, and no request reaches it', async () => {
  const { server } = env;
  const redirected = 'other.blocked.example';
  server.route({ port: 3000, path: '/to-blocked' }, reply.redirect(`https://${redirected}/after-redirect`));
  server.loginRedirect(`${origins.dev}/nav`);
  server.page('/nav', probePage(`
    <iframe id="direct" src="https://${hosts.blocked}/frame"></iframe>
    <iframe id="redirect" src="/to-blocked"></iframe>
    <iframe id="allowed" src="https://${hosts.auth}/frame"></iframe>
    <script>
      function frameUrl(id) {
        try { return document.getElementById(id).contentWindow.location.href; } catch (e) { return 'cross-origin'; }
      }
      window.addEventListener('load', function () {
        setTimeout(function () {
          report({ step: 'frames', direct: frameUrl('direct'), redirect: frameUrl('redirect'), allowed: frameUrl('allowed') })
            .then(function () {
              location.href = 'https://${hosts.blocked}/top';
              setTimeout(function () { report({ step: 'after-top', url: location.href }); }, 1500);
            });
        }, 500);
      });
    </script>`));
  server.route({ host: hosts.auth, path: '/frame' }, reply.html('<p>provider</p>'));

  const app = env.launch();
  const frames = await server.waitForReport((b) => b.step === 'frames');
  assert.equal(frames.direct, 'about:blank', 'the refused frame keeps its empty document');
  assert.equal(frames.allowed, 'cross-origin', 'the provider frame loaded (positive control)');
  const after = await server.waitForReport((b) => b.step === 'after-top');
  assert.equal(after.url, `${origins.dev}/nav`, 'the top document stayed');
  // The redirect's own request went out; its target did not.
  assert.equal(server.find({ port: 3000, path: '/to-blocked' }).length, 1);
  assert.equal(server.find({ host: hosts.auth, path: '/frame' }).length, 1);

  await sleep(300);
  assert.deepEqual(server.find({ host: hosts.blocked }), [], 'no request reached the blocked host');
  assert.deepEqual(server.find({ host: redirected }), [], 'no request reached the redirect target');
  assert.deepEqual(server.tlsConnections.filter((c) => c.servername.endsWith('blocked.example')), [], 'not even a TLS handshake');
  // One line per refused attempt: the frame and the top document, and the redirect's target.
  assert.equal(blockedLines(app, `https://${hosts.blocked}`).length, 2, app.stderr);
  assert.equal(blockedLines(app, `https://${redirected}`).length, 1, app.stderr);
  // A refusal is the policy's line alone, not also a failed load.
  assert.deepEqual(app.stderrLines().filter((l) => l.startsWith('[shell] ')), []);
  assert.ok(app.running);
});

test('hosts only near an allowed one are refused: the bare provider domain and look-alikes', async () => {
  const { server } = env;
  const providerDomain = settings.auth_provider_domain;
  // All mapped to loopback by run-in-netns.sh.
  const refused = [providerDomain, `x${providerDomain}`, `${hosts.prod}.evil.example`];
  server.loginRedirect(`${origins.dev}/near`);
  server.page('/near', probePage(`
    ${refused.map((h) => `<iframe src="https://${h}/frame"></iframe>`).join('\n')}
    <script>window.addEventListener('load', function () { setTimeout(function () { report({ done: true }); }, 1000); });</script>`));
  const app = env.launch();
  await server.waitForReport((b) => b.done);
  await sleep(300);
  for (const h of refused) {
    assert.deepEqual(server.find({ host: h }), [], h);
    assert.equal(blockedLines(app, `https://${h}`).length, 1, `${h}\n${app.stderr}`);
  }
});
