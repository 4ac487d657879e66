// The wrapper page's error screen as the screen shows it: told apart from the
// loading screen by its filled Retry button (the spinner's arc is the same
// gold, but far smaller).
import { execFile } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { screenshot, waitFor } from '../harness/harness.mjs';

const run = promisify(execFile);

// --gold of the wrapper page's style sheet: the primary button's fill and
// the spinner's arc.
const GOLD = [0xc9, 0xa9, 0x62];
/** Gold pixels from which on the filled Retry button shows. */
export const BUTTON_PIXELS = 1500;

/** Gold pixels of a screenshot file: their count and their centre (screen coordinates). */
export async function goldArea(file) {
  const { stdout: size } = await run('identify', ['-format', '%w %h', file]);
  const [width] = size.trim().split(' ').map(Number);
  const { stdout: raw } = await run('convert', [file, '-alpha', 'off', '-depth', '8', 'rgb:-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  let count = 0;
  let sx = 0;
  let sy = 0;
  for (let i = 0, p = 0; i + 2 < raw.length; i += 3, p++) {
    if (Math.abs(raw[i] - GOLD[0]) <= 6 && Math.abs(raw[i + 1] - GOLD[1]) <= 6 && Math.abs(raw[i + 2] - GOLD[2]) <= 6) {
      count++;
      sx += p % width;
      sy += Math.floor(p / width);
    }
  }
  return { count, x: count ? Math.round(sx / count) : 0, y: count ? Math.round(sy / count) : 0 };
}

/** Polls screenshots until the error screen shows; resolves with the Retry
 *  button's centre {x, y}, the gold pixels' count, the screenshot kept in
 *  `file` (one in the run's temporary folder when none is given) and the time
 *  it was seen. */
export async function waitForErrorScreen({ file, timeout = 60000 } = {}) {
  const shot = file || path.join(process.env.CORLUNE_E2E_DIR || os.tmpdir(), 'error-screen.png');
  return waitFor(async () => {
    await screenshot(shot);
    const gold = await goldArea(shot);
    return gold.count >= BUTTON_PIXELS ? { ...gold, file: shot, at: Date.now() } : null;
  }, { timeout, interval: 250, what: 'the error screen with its Retry button' });
}
