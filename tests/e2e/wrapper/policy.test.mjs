// The content security policy that the real program sends with the wrapper
// page, read in the page itself through WebKit's remote inspector: the whole
// header of a request for the page's own address, against the configured
// policy and the hashes of the two scripts the program embeds.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { setup, reply, hosts, origins, settings, updatePath, refusedSignature } from '../harness/harness.mjs';
import { inspectorEnv, evaluateInPage } from '../harness/inspector.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

/** The policy's hash source of a configured wrapper-page script. */
function hashSource(file) {
  const text = fs.readFileSync(path.join(process.env.CORLUNE_GEN_DIR, 'src', file));
  return `'sha256-${crypto.createHash('sha256').update(text).digest('base64')}'`;
}

test('the wrapper page is served with the whole page security policy', async () => {
  const { server } = env;
  // Keep the wrapper page in place while it is read: an update is offered
  // and its package never arrives, so the page waits on the loading screen
  // (up to its 15 s without progress) instead of leaving for /login.
  server.updateAnswer((req, rec) => (rec.path !== updatePath() ? reply.status(204) : reply.json({
    version: '0.4.29',
    pub_date: '2026-01-02T03:04:05Z',
    platforms: { 'linux-x86_64': { url: `https://${hosts.prod}/pkg/corlune-0.4.29.tar.gz`, signature: refusedSignature() } },
  })));
  server.route({ host: hosts.prod, method: 'GET', path: '/pkg/corlune-0.4.29.tar.gz' }, () => reply.hang());
  env.launch({ env: inspectorEnv() });
  await server.waitForRequest({ host: hosts.prod, path: '/pkg/corlune-0.4.29.tar.gz' }, { timeout: 60000 });

  const page = `${origins.wrapper}/index.html`;
  const served = await evaluateInPage(`Promise.all([location.href, '${origins.wrapper}/'].map(function (url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      return { url: url, status: r.status, type: r.headers.get('content-type'), policy: r.headers.get('content-security-policy') };
    });
  }))`, { url: page });

  const expected = [
    `default-src 'self' ${settings.app_scheme}: asset:`,
    'connect-src * http: https:',
    `style-src 'self' 'unsafe-inline' https://${settings.font_css_host}`,
    `font-src 'self' https://${settings.font_file_host}`,
    "img-src 'self' data: blob: https:",
    `script-src 'self' 'unsafe-inline' ${hashSource('boot-policy.js')} ${hashSource('main.js')}`,
  ];
  assert.equal(served[0].url, page, 'the page is the wrapper page');
  for (const response of served) {
    assert.equal(response.status, 200, response.url);
    assert.match(response.type, /^text\/html/, response.url);
    // Six directives joined by "; "; their order is not part of the policy.
    assert.deepEqual(response.policy.split('; ').sort(), [...expected].sort(), response.url);
  }
});
