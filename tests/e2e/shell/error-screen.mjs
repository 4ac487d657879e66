// The wrapper page's error screen as the screen shows it: told apart from the
// loading screen by its filled Retry button (the spinner's arc is the same
// gold, but far smaller).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { waitFor } from '../harness/harness.mjs';

const run = promisify(execFile);

// --gold of the wrapper page's style sheet.
const GOLD = [0xc9, 0xa9, 0x62];
const BUTTON_PIXELS = 1500;

/** Gold pixels on the screen: their count and their centre. */
async function goldArea() {
  const { stdout: size } = await run('xdotool', ['getdisplaygeometry']);
  const [width] = size.trim().split(' ').map(Number);
  const { stdout: raw } = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'],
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

/** Resolves with the Retry button's centre {x, y} once the error screen shows. */
export async function waitForErrorScreen({ timeout = 60000 } = {}) {
  return waitFor(async () => {
    const gold = await goldArea();
    return gold.count >= BUTTON_PIXELS ? { x: gold.x, y: gold.y } : null;
  }, { timeout, interval: 250, what: 'the error screen with its Retry button' });
}
