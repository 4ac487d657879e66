// Start-up benchmark: the floor (a minimal WebKitGTK program showing an
// in-memory page) against the real program, in the simulated network.
//
//   time to first request: from spawn to the first request the page makes
//     (the wrapper page's pre-warm GET /api/health; the floor page sends the
//     same GET), as seen by the loopback server;
//   PSS: sum of Pss over the whole process tree (UI, network, web and sandbox
//     processes) after IDLE_MS of idle following that request. PSS splits
//     shared pages among every process mapping them, so other WebKit programs
//     running on the machine lower it; the private (USS) sum is reported too,
//     which does not depend on them.
//
// Run: cmake --build <build> --target bench-startup
//  or: CORLUNE_BUILD_SETTINGS=... CORLUNE_BIN=... CORLUNE_FLOOR_BIN=... \
//      tests/e2e/harness/run-in-netns.sh node bench/startup/startup.mjs [runs]
import fs from 'node:fs';
import { startServers, launch, freshHome, pssKb, hosts, origins, sleep } from '../../tests/e2e/harness/harness.mjs';

const RUNS = Number(process.argv[2] || process.env.BENCH_RUNS || 5);
const IDLE_MS = 5000;

const programs = [
  { name: 'floor', bin: process.env.CORLUNE_FLOOR_BIN, args: [`${origins.prod}/api/health`] },
  { name: 'corlune', bin: process.env.CORLUNE_BIN, args: [] },
].filter((p) => {
  if (p.bin && fs.existsSync(p.bin)) return true;
  console.error(`bench: ${p.name} not found (${p.bin}); skipped`);
  return false;
});

const server = await startServers();
const results = Object.fromEntries(programs.map((p) => [p.name, { firstRequestMs: [], pssMiB: [], ussMiB: [], processes: [] }]));

function ussKb(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const t = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const m of t.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) sum += Number(m[1]);
    } catch { /* gone */ }
  }
  return sum;
}

for (let i = 0; i < RUNS; i++) {
  for (const p of programs) {
    server.reset();
    const app = launch({ bin: p.bin, args: p.args, home: freshHome(`bench-${p.name}`) });
    try {
      const rec = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { timeout: 60000 });
      const firstRequestMs = rec.hr - app.started;
      await sleep(IDLE_MS);
      const tree = app.processTree();
      const pss = pssKb(tree) / 1024;
      const uss = ussKb(tree) / 1024;
      results[p.name].firstRequestMs.push(firstRequestMs);
      results[p.name].pssMiB.push(pss);
      results[p.name].ussMiB.push(uss);
      results[p.name].processes.push(tree.length);
      console.error(`run ${i + 1}/${RUNS} ${p.name}: first request ${firstRequestMs.toFixed(0)} ms, PSS ${pss.toFixed(1)} MiB, USS ${uss.toFixed(1)} MiB, ${tree.length} processes`);
    } catch (e) {
      console.error(`run ${i + 1}/${RUNS} ${p.name}: ${e.message.split('\n')[0]}`);
    } finally {
      await app.stop();
      await sleep(500);
    }
  }
}
await server.stop();

const median = (xs) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const summary = {};
for (const [name, r] of Object.entries(results)) {
  summary[name] = {
    runs: r.firstRequestMs.length,
    firstRequestMsMedian: Math.round(median(r.firstRequestMs)),
    firstRequestMsMin: Math.round(Math.min(...r.firstRequestMs)),
    firstRequestMsMax: Math.round(Math.max(...r.firstRequestMs)),
    pssMiBMedian: Number(median(r.pssMiB).toFixed(1)),
    pssMiBMin: Number(Math.min(...r.pssMiB).toFixed(1)),
    pssMiBMax: Number(Math.max(...r.pssMiB).toFixed(1)),
    ussMiBMedian: Number(median(r.ussMiB).toFixed(1)),
    processesMedian: median(r.processes),
  };
}
if (summary.floor && summary.corlune) {
  summary.ratio = {
    firstRequest: Number((summary.corlune.firstRequestMsMedian / summary.floor.firstRequestMsMedian).toFixed(2)),
    pss: Number((summary.corlune.pssMiBMedian / summary.floor.pssMiBMedian).toFixed(2)),
    uss: Number((summary.corlune.ussMiBMedian / summary.floor.ussMiBMedian).toFixed(2)),
    goal: 1.15,
  };
}
console.log(JSON.stringify(summary, null, 2));
