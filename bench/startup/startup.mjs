// Start-up benchmark: the real program against a bare WebKitGTK program (the
// floor, floor.c), both started as whole processes in the simulated network.
// Each run starts every side once, in alternating order (even runs the
// program first, odd runs the floor first), each with a fresh home.
//
// Two measures, each against its own floor:
//
//   wrapper: time from spawn to the first request the page makes (the
//     wrapper page's pre-warm GET /api/health; the floor page sends the same
//     GET), as seen by the loopback server, and the whole process tree's
//     memory at that request + 3 s, still on the wrapper page: the update
//     check is left unanswered here, so the wrapper page waits for it (4 s)
//     before it moves on. A sample is kept only if the remote page had not
//     been asked for when the memory was read.
//   remote: the program as it starts normally, against the floor making the
//     same navigation (its packaged page, GET /api/health, then the remote
//     app's /login). The remote page reports its load event; the memory is
//     read 5 s after that report.
//
// CPU: user + system time of the program's own process and of its whole
// tree at the first request (read from /proc when the request arrives); on a
// busy machine it varies less than the wall-clock time.
//
// Memory: PSS summed over the process tree (UI, network and web processes).
// PSS splits shared pages among every process mapping them, so WebKit
// programs running elsewhere on the machine lower it; the private (USS) sum is
// printed too and does not depend on them. Medians with the spread (min, max
// and the interquartile range) are printed per side, and the ratio of the
// medians.
//
// Run: cmake --build <build> --target bench-startup
//  or: CORLUNE_BUILD_SETTINGS=... CORLUNE_BIN=... CORLUNE_FLOOR_BIN=... \
//      tests/e2e/harness/run-in-netns.sh node bench/startup/startup.mjs [runs]
//  (the target takes the run count from BENCH_RUNS)
import fs from 'node:fs';
import {
  startServers, launch, freshHome, installProgram, pssKb, hosts, origins, sleep, reply, remoteAppPage,
  reportScript,
} from '../../tests/e2e/harness/harness.mjs';

// 9 runs unless told otherwise; fewer (BENCH_RUNS=3) are enough to read the
// memory, which varies little, but not the times.
const RUNS = Math.max(1, Number(process.argv[2] || process.env.BENCH_RUNS || 9));
const WRAPPER_IDLE_MS = 3000;
const REMOTE_IDLE_MS = 5000;
const TIMEOUT_MS = 60000;

const health = `${origins.prod}/api/health`;
const login = `${origins.prod}/login`;
const loadedPage = remoteAppPage('Sign in',
  `${reportScript}<script>addEventListener('load', function () { report({ bench: 'loaded' }); });</script>`);

const corluneBin = process.env.CORLUNE_BIN;
const floorBin = process.env.CORLUNE_FLOOR_BIN;
for (const [name, bin] of [['corlune', corluneBin], ['floor', floorBin]]) {
  if (!bin || !fs.existsSync(bin)) {
    console.error(`bench: ${name} not found (${bin})`);
    process.exit(2);
  }
}
// The program runs as it ships: from an install folder of its own (the
// update check needs one).
const corlune = installProgram(corluneBin).bin;

const measures = {
  wrapper: {
    sides: {
      corlune: { bin: corlune, args: [], holdUpdateCheck: true },
      floor: { bin: floorBin, args: [health] },
    },
    idleMs: WRAPPER_IDLE_MS,
  },
  remote: {
    sides: {
      corlune: { bin: corlune, args: [] },
      floor: { bin: floorBin, args: [health, login] },
    },
    idleMs: REMOTE_IDLE_MS,
  },
};

// Private memory (USS) and, per process name, PSS of a process tree.
function memory(pids) {
  let uss = 0;
  const byName = {};
  for (const p of pids) {
    try {
      const t = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const m of t.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) uss += Number(m[1]);
      const pss = Number(/^Pss:\s+(\d+) kB/m.exec(t)?.[1] || 0);
      const name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      byName[name] = (byName[name] || 0) + pss / 1024;
    } catch { /* gone */ }
  }
  return { pssMiB: pssKb(pids) / 1024, ussMiB: uss / 1024, byName };
}

// CPU time (ms) of one process and of a whole tree, from /proc/<pid>/stat.
const TICK_MS = 10;  // USER_HZ is 100 on Linux
function cpuMs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) * TICK_MS;  // utime, stime
  } catch {
    return 0;  // gone
  }
}

async function once(server, measureName, sideName) {
  const measure = measures[measureName];
  const side = measure.sides[sideName];
  server.reset();
  server.route({ host: hosts.prod, method: 'GET', path: '/login' }, () => reply.html(loadedPage));
  if (side.holdUpdateCheck) server.updateAnswer(() => reply.hang());
  const app = launch({ bin: side.bin, args: side.args, home: freshHome(`bench-${sideName}`) });
  try {
    const first = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { timeout: TIMEOUT_MS });
    const sample = {
      firstRequestMs: first.hr - app.started,
      cpuMs: cpuMs(app.pid),
      treeCpuMs: app.processTree().reduce((sum, p) => sum + cpuMs(p), 0),
    };
    let from = first.hr;
    if (measureName === 'remote') {
      const loaded = await server.waitForRequest(
        (r) => r.path === '/__report' && r.json?.bench === 'loaded', { timeout: TIMEOUT_MS });
      sample.remoteLoadedMs = loaded.hr - app.started;
      from = loaded.hr;
    }
    await sleep(Math.max(0, from + measure.idleMs - performance.now()));
    Object.assign(sample, memory(app.processTree()));
    sample.processes = app.processTree().length;
    if (measureName === 'wrapper' && server.find({ host: hosts.prod, path: '/login' }).length) {
      throw new Error('the remote page was asked for before the memory was read');
    }
    return sample;
  } finally {
    await app.stop();
  }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  return s[lo] + (s[Math.min(lo + 1, s.length - 1)] - s[lo]) * (pos - lo);
};
const stats = (xs, digits) => {
  const r = (v) => Number(v.toFixed(digits));
  if (!xs.length) return null;
  return { median: r(quantile(xs, 0.5)), min: r(Math.min(...xs)), max: r(Math.max(...xs)),
    q1: r(quantile(xs, 0.25)), q3: r(quantile(xs, 0.75)), n: xs.length };
};

const server = await startServers();
const samples = {};
for (const m of Object.keys(measures)) samples[m] = { corlune: [], floor: [] };
for (let i = 0; i < RUNS; i++) {
  const order = i % 2 === 0 ? ['corlune', 'floor'] : ['floor', 'corlune'];
  for (const m of Object.keys(measures)) {
    for (const side of order) {
      try {
        const s = await once(server, m, side);
        samples[m][side].push(s);
        const names = Object.entries(s.byName).map(([n, v]) => `${n} ${v.toFixed(0)}`).join(', ');
        console.error(`run ${i + 1}/${RUNS} ${m} ${side}: first request ${s.firstRequestMs.toFixed(0)} ms` +
          ` (CPU ${s.cpuMs} ms, tree ${s.treeCpuMs} ms)` +
          (s.remoteLoadedMs ? `, remote loaded ${s.remoteLoadedMs.toFixed(0)} ms` : '') +
          `, PSS ${s.pssMiB.toFixed(1)} MiB (${names}), USS ${s.ussMiB.toFixed(1)} MiB`);
      } catch (e) {
        console.error(`run ${i + 1}/${RUNS} ${m} ${side}: no sample: ${e.message.split('\n')[0]}`);
      }
      await sleep(500);
    }
  }
}
await server.stop();

const summary = { runs: RUNS };
for (const [m, bySide] of Object.entries(samples)) {
  summary[m] = {};
  for (const [side, xs] of Object.entries(bySide)) {
    const names = [...new Set(xs.flatMap((s) => Object.keys(s.byName)))];
    summary[m][side] = {
      firstRequestMs: stats(xs.map((s) => s.firstRequestMs), 0),
      cpuMs: stats(xs.map((s) => s.cpuMs), 0),
      treeCpuMs: stats(xs.map((s) => s.treeCpuMs), 0),
      ...(m === 'remote' ? { remoteLoadedMs: stats(xs.map((s) => s.remoteLoadedMs), 0) } : {}),
      pssMiB: stats(xs.map((s) => s.pssMiB), 1),
      ussMiB: stats(xs.map((s) => s.ussMiB), 1),
      pssMiBByProcess: Object.fromEntries(names.map((n) => [n, stats(xs.map((s) => s.byName[n] || 0), 1)?.median])),
    };
  }
  const ratio = (k) => {
    const a = summary[m].corlune[k]?.median;
    const b = summary[m].floor[k]?.median;
    return a && b ? Number((a / b).toFixed(2)) : null;
  };
  summary[m].ratio = {
    firstRequest: ratio('firstRequestMs'), cpu: ratio('cpuMs'), treeCpu: ratio('treeCpuMs'),
    pss: ratio('pssMiB'), uss: ratio('ussMiB'),
  };
}
console.log(JSON.stringify(summary, null, 2));

const line = (label, m, k, unit) => {
  const c = summary[m].corlune[k];
  const f = summary[m].floor[k];
  if (!c || !f) return `${label}: no samples`;
  const show = (s) => `${s.median} ${unit} (IQR ${s.q1}-${s.q3}, range ${s.min}-${s.max}, n=${s.n})`;
  return `${label}: corlune ${show(c)} vs floor ${show(f)}; ratio ${(c.median / f.median).toFixed(2)}`;
};
console.log([
  line('start-up to first /api/health', 'wrapper', 'firstRequestMs', 'ms'),
  line('CPU of the program\'s process at first /api/health', 'wrapper', 'cpuMs', 'ms'),
  line('CPU of the whole tree at first /api/health', 'wrapper', 'treeCpuMs', 'ms'),
  line('PSS idle on the wrapper page (first request + 3 s)', 'wrapper', 'pssMiB', 'MiB'),
  line('USS idle on the wrapper page (first request + 3 s)', 'wrapper', 'ussMiB', 'MiB'),
  line('PSS remote page loaded + 5 s', 'remote', 'pssMiB', 'MiB'),
  line('USS remote page loaded + 5 s', 'remote', 'ussMiB', 'MiB'),
].join('\n'));
