// Refused-call benchmark: a sign-in provider's page (refused every key) sends
// 20 calls with 50 MB arguments each (row "arguments"), then, in runs of their
// own, 20 calls whose command name is 50 MB long (row "command name").
// Measured on the program's own process (not its web processes), in the
// simulated network:
//
//   main-loop answer: round trips of a D-Bus call that the program answers on
//     its main loop (org.gtk.Actions.List), one every PAUSE_MS, from just
//     before the calls until all 20 refusals have reached the page;
//   RSS: the process's resident set, sampled every 10 ms over the same span,
//     against its median over the second before the calls.
//
// Numbers only; it never passes or fails.
//
// Run: cmake --build <build> --target bench-bridge
//  or: CORLUNE_BUILD_SETTINGS=... CORLUNE_BIN=... CORLUNE_LOOP_PROBE=... \
//      tests/e2e/harness/run-in-netns.sh node bench/bridge/refused.mjs [runs]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { startServers, launch, freshHome, hosts, settings, reply, testPage, sleep } from '../../tests/e2e/harness/harness.mjs';

const RUNS = Number(process.argv[2] || process.env.BENCH_RUNS || 3);
const CALLS = 20;
const BIG_BYTES = 50 * 1000 * 1000;
const PAUSE_MS = 10;
const probeBin = process.env.CORLUNE_LOOP_PROBE;
if (!probeBin || !fs.existsSync(probeBin)) throw new Error(`CORLUNE_LOOP_PROBE not found (${probeBin})`);

// Where the 50 MB text goes in each call (script expressions over big and i).
const ROWS = [
  { row: 'arguments', cmd: "'plugin:store|set'", args: "{ rid: 1, key: 'k' + i, value: big }" },
  { row: 'command name', cmd: 'big', args: '{}' },
];

// The page waits for /go (answered once the samplers run), then makes its
// calls at once and reports when every one has settled.
const page = ({ cmd, args }) => testPage(`<script>
fetch('/go').then(function () {
  var big = 'x'.repeat(${BIG_BYTES});
  var t0 = performance.now();
  var refused = 0, other = 0;
  var calls = [];
  for (var i = 0; i < ${CALLS}; i++) {
    calls.push(__SHELL_INTERNALS__.invoke(${cmd}, ${args}).then(function () { other++; }, function (e) {
      if (typeof e === 'string' && e.slice(-19) === ' not allowed by ACL') refused++; else other++;
    }));
  }
  big = null;
  return Promise.all(calls).then(function () {
    return report({ done: true, refused: refused, other: other, ms: performance.now() - t0 });
  });
});
</script>`);

function rssKb(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

const median = (xs) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round = (x, d = 1) => Math.round(x * 10 ** d) / 10 ** d;

const server = await startServers();
const objectPath = '/' + settings.identifier.replace(/\./g, '/');

// One run of a row: the program started afresh, its page's calls measured.
async function measure(row, i) {
  let result = null;
  server.reset();
  let go;
  const started = new Promise((resolve) => { go = resolve; });
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, reply.redirect(`https://${hosts.auth}/flood`));
  server.route({ host: hosts.auth, method: 'GET', path: '/flood' }, reply.html(page(row)));
  server.route({ host: hosts.auth, method: 'GET', path: '/go' }, async () => { await started; return reply.text('go'); });

  const app = launch({ home: freshHome('bench-bridge') });
  const probe = spawn(probeBin, [settings.identifier, objectPath, String(PAUSE_MS), '600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const answers = [];  // [at ms (probe clock), round trip ms]
  let buffered = '';
  probe.stdout.setEncoding('utf8');
  probe.stdout.on('data', (d) => {
    buffered += d;
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const l of lines) answers.push(l.split(' ').map(Number));
  });
  const rss = [];  // [performance.now(), kB]
  const sampler = setInterval(() => { const kb = rssKb(app.pid); if (kb !== null) rss.push([performance.now(), kb]); }, 10);
  try {
    await server.waitForRequest({ host: hosts.auth, path: '/go' }, { timeout: 60000 });
    await sleep(1000);  // baseline
    const t0 = performance.now();
    const firstProbe = answers.length;
    go();
    const done = await server.waitForReport((b) => b.done, { timeout: 300000 });
    const t1 = performance.now();
    // The round trip open when the last refusal arrived counts too.
    await sleep(300);
    const during = answers.slice(firstProbe).map((a) => a[1]);
    const base = median(rss.filter(([t]) => t >= t0 - 1000 && t < t0).map(([, kb]) => kb));
    const peak = Math.max(...rss.filter(([t]) => t >= t0 && t <= t1).map(([, kb]) => kb));
    const idle = median(answers.slice(0, firstProbe).map((a) => a[1]));
    result = {
      refused: done.refused,
      other: done.other,
      pageMs: round(done.ms, 0),
      loopAnswers: during.length,
      loopMaxMs: round(Math.max(...during)),
      loopMedianMs: round(median(during)),
      loopIdleMedianMs: round(idle),
      rssBaseMiB: round(base / 1024),
      rssPeakMiB: round(peak / 1024),
      rssGrowthMiB: round((peak - base) / 1024),
    };
    console.error(`${row.row}, run ${i + 1}/${RUNS}: ${JSON.stringify(result)}`);
  } catch (e) {
    console.error(`${row.row}, run ${i + 1}/${RUNS}: ${e.message.split('\n')[0]}`);
  } finally {
    clearInterval(sampler);
    probe.kill();
    await app.stop();
    await sleep(500);
  }
  return result;
}

const summaries = [];
for (const row of ROWS) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await measure(row, i);
    if (r) runs.push(r);
  }
  const summary = { row: row.row, runs: runs.length, calls: CALLS, bigBytes: BIG_BYTES };
  for (const k of ['pageMs', 'loopMaxMs', 'loopMedianMs', 'loopIdleMedianMs', 'rssBaseMiB', 'rssPeakMiB', 'rssGrowthMiB']) {
    summary[`${k}Median`] = round(median(runs.map((r) => r[k])));
  }
  summary.refusedAll = runs.length > 0 && runs.every((r) => r.refused === CALLS);
  summaries.push(summary);
}
await server.stop();
console.log(JSON.stringify(summaries, null, 2));
