// Downloads are refused: whatever starts one (an attachment, a link with the
// download attribute, in the page or in a provider frame), nothing is written
// to the download folder or anywhere else in the home, the page stays, and
// one "[shell] " line names the download by scheme and host only.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, reply, hosts, origins, freshHome, probePage } from '../harness/harness.mjs';
import { linesReachScript } from './lines.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

const TOKEN = 'corlune-e2e-download';
const refusedLines = (app) => app.stderrLines().filter((l) => l.startsWith('[shell] download refused: '));

/** Every file under dir (recursively). */
function filesUnder(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else out.push(p);
  }
  return out;
}

const provider = `https://${hosts.auth}`;
// What starts each download, in the page or in the provider frame, and what
// its line names: scheme and host, never the port, path or query.
const downloads = [
  { what: 'an attachment response for the page', run: "location.href = '/attachment?secret=1'", named: 'http://localhost' },
  { what: 'a link with the download attribute', run: "clickDownload('/plain?secret=1', '" + TOKEN + "-link.txt')", named: 'http://localhost' },
  { what: 'a blob link with the download attribute', run: "clickDownload(URL.createObjectURL(new Blob(['" + TOKEN + "'])), '" + TOKEN + "-blob.txt')", named: 'blob:' },
  { what: 'a data: link with the download attribute', run: "clickDownload('data:text/plain," + TOKEN + "', '" + TOKEN + "-data.txt')", named: 'data:' },
  { what: 'a link with the download attribute in a provider frame', run: "frame.postMessage('link', '*')", named: provider },
  { what: 'an attachment response for a provider frame', run: "frame.postMessage('attachment', '*')", named: provider },
];

test('every download is refused with one line, nothing is written, and the page stays', async () => {
  const { server } = env;
  const attachment = () => reply.text(`${TOKEN} attachment\n`, 200, { 'content-disposition': `attachment; filename="${TOKEN}-attachment.txt"` });
  server.route({ path: '/attachment' }, attachment);
  server.route({ path: '/plain' }, reply.text(`${TOKEN} plain\n`));
  server.route({ host: hosts.auth, path: '/frame' }, reply.html(`<!doctype html><script>
    window.addEventListener('message', function (e) {
      if (e.data === 'link') {
        var a = document.createElement('a');
        a.href = '/plain?secret=1'; a.download = '${TOKEN}-frame.txt';
        document.body.appendChild(a); a.click();
      } else if (e.data === 'attachment') {
        location.href = '/attachment?secret=1';
      }
    });
  </script><body>provider</body>`));

  let app;
  server.route({ port: 3000, path: '/lines' }, () => reply.json({ lines: refusedLines(app).length }));
  server.loginRedirect(`${origins.dev}/downloads`);
  server.page('/downloads', probePage(`<iframe id="provider" src="${provider}/frame"></iframe><script>
    var doc = Math.random().toString(36).slice(2);
    var frame;
    function clickDownload(href, name) {
      var a = document.createElement('a');
      a.href = href; a.download = name;
      document.body.appendChild(a); a.click();
    }
    ${linesReachScript}
    var steps = [${downloads.map((d) => `function () { ${d.run}; }`).join(',\n')}];
    window.addEventListener('load', async function () {
      frame = document.getElementById('provider').contentWindow;
      await report({ loaded: doc });
      for (var i = 0; i < steps.length; i++) {
        steps[i]();
        await linesReach(i + 1);
        await report({ step: i, url: location.href, doc: doc });
      }
    });
  </script>`));

  const home = freshHome();
  const downloadDir = path.join(home.HOME, 'Downloads');
  fs.mkdirSync(downloadDir);
  fs.writeFileSync(path.join(home.XDG_CONFIG_HOME, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloadDir}"\n`);
  const homeBefore = fs.readdirSync(home.HOME).sort();
  app = env.launch({ home, env: { XDG_DOWNLOAD_DIR: downloadDir } });

  const { loaded } = await server.waitForReport((b) => b.loaded, { timeout: 60000 });
  for (let i = 0; i < downloads.length; i++) {
    const step = await server.waitForReport((b) => b.step === i, { timeout: 30000 });
    assert.equal(step.url, `${origins.dev}/downloads`, downloads[i].what);
    assert.equal(step.doc, loaded, `${downloads[i].what}: the same document`);
  }
  assert.deepEqual(refusedLines(app), downloads.map((d) => `[shell] download refused: ${d.named}`), app.stderr);

  assert.deepEqual(fs.readdirSync(downloadDir), [], 'nothing in the download folder');
  assert.deepEqual(fs.readdirSync(home.HOME).sort(), homeBefore, 'nothing new in the home folder');
  const written = filesUnder(home.HOME).filter((f) => {
    if (path.basename(f).includes(TOKEN)) return true;
    try { return fs.statSync(f).size < 1e6 && fs.readFileSync(f, 'utf8').includes(TOKEN); } catch { return false; }
  });
  assert.deepEqual(written, [], 'no file anywhere in the home holds a download');
  assert.ok(app.running);
});
