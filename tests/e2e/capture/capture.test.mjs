// capture_window on the real webview under Xvfb: a PNG data URL of the
// visible area, of the window's size, showing the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import zlib from 'node:zlib';

const run = promisify(execFile);

test('capture_window answers a PNG data URL of the main webview', async () => {
  const { stdout } = await run(process.env.CORLUNE_CAPTURE_PROBE, [], { timeout: 60000 });
  const line = stdout.trim().split('\n').pop();
  assert.match(line, /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/);
  const png = Buffer.from(line.slice('data:image/png;base64,'.length), 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  assert.equal(width, 400);
  assert.equal(height, 300);
  // First pixel of the first row: whatever the row's filter, it is stored
  // as is. 8-bit RGB or RGBA.
  const bitDepth = png[24];
  const colorType = png[25];
  assert.equal(bitDepth, 8);
  const chunks = [];
  for (let off = 8; off < png.length;) {
    const len = png.readUInt32BE(off);
    const type = png.subarray(off + 4, off + 8).toString('latin1');
    if (type === 'IDAT') chunks.push(png.subarray(off + 8, off + 8 + len));
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  assert.ok(colorType === 2 || colorType === 6);
  assert.deepEqual([raw[1], raw[2], raw[3]], [255, 0, 0]);
});
