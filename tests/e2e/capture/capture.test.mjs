// capture_window on the real webview under Xvfb: a PNG data URL of the
// visible area, of the window's size, showing the page. Every answer is such
// a PNG once the view has drawn; before that the engine may have no snapshot
// to give (an error answer). The probe is asked again until the page's first
// frame is in a capture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import zlib from 'node:zlib';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Checks one answer and gives the first pixel of its first row. */
function firstPixel(line) {
  assert.match(line, /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/);
  const png = Buffer.from(line.slice('data:image/png;base64,'.length), 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
  assert.equal(png.readUInt32BE(16), 400);
  assert.equal(png.readUInt32BE(20), 300);
  // 8-bit RGB or RGBA; the first pixel of the first row is stored as is,
  // whatever the row's filter.
  assert.equal(png[24], 8);
  assert.ok(png[25] === 2 || png[25] === 6);
  const chunks = [];
  for (let off = 8; off < png.length;) {
    const len = png.readUInt32BE(off);
    const type = png.subarray(off + 4, off + 8).toString('latin1');
    if (type === 'IDAT') chunks.push(png.subarray(off + 8, off + 8 + len));
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  return [raw[1], raw[2], raw[3]];
}

test('capture_window answers a PNG data URL of the main webview', async () => {
  const probe = spawn(process.env.CORLUNE_CAPTURE_PROBE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => probe.on('exit', (code) => resolve(code)));
  const lines = readline.createInterface({ input: probe.stdout })[Symbol.asyncIterator]();
  const seen = [];
  try {
    const deadline = Date.now() + 60000;
    for (;;) {
      probe.stdin.write('capture\n');
      const { value: line, done } = await lines.next();
      assert.ok(!done, 'the probe answers every request');
      const drawnBefore = seen.some((s) => !s.startsWith('ERROR'));
      if (line.startsWith('ERROR takeSnapshot ') && !drawnBefore) {
        seen.push(line);
      } else {
        const pixel = firstPixel(line);
        seen.push(pixel.join(','));
        if (pixel.join(',') === '255,0,0') break;
      }
      assert.ok(Date.now() < deadline, `the page's red in a capture within a minute; first pixels seen: ${seen}`);
      await sleep(250);
    }
  } finally {
    probe.stdin.end();
  }
  assert.equal(await exited, 0);
});
