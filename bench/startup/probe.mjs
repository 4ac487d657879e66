// One start of one side of bench-startup (the program or the floor), for
// looking inside it: the side can be started under a wrapper command (a
// profiler), is stopped at the first GET /api/health (the update check left
// unanswered, as in the benchmark's wrapper measure), and with an idle time
// prints each process's memory that long after the request. Instruction counts
// under callgrind do not depend on the machine's load, timings do.
//
//   CORLUNE_BUILD_SETTINGS=... CORLUNE_BIN=... CORLUNE_FLOOR_BIN=... \
//   [PROBE_WRAP="valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out"] [PROBE_HOME=dir] \
//   tests/e2e/harness/run-in-netns.sh node bench/startup/probe.mjs corlune|floor [idle ms]
import fs from 'node:fs';
import {
  startServers, launch, freshHome, homeAt, installProgram, hosts, origins, sleep, reply,
} from '../../tests/e2e/harness/harness.mjs';

const side = process.argv[2];
const idleMs = Number(process.argv[3] || 0);
if (side !== 'corlune' && side !== 'floor') {
  console.error('usage: probe.mjs corlune|floor [idle ms]');
  process.exit(2);
}
// Under a profiler the start takes minutes.
const TIMEOUT_MS = 30 * 60 * 1000;

const server = await startServers();
if (side === 'corlune') server.updateAnswer(() => reply.hang());
const bin = side === 'corlune' ? installProgram(process.env.CORLUNE_BIN).bin : process.env.CORLUNE_FLOOR_BIN;
const args = side === 'corlune' ? [] : [`${origins.prod}/api/health`];
const wrap = (process.env.PROBE_WRAP || '').split(' ').filter(Boolean);
// PROBE_HOME: a home kept from an earlier start (its caches warm), else a fresh one.
const home = process.env.PROBE_HOME ? homeAt(process.env.PROBE_HOME) : freshHome('probe');
const app = wrap.length
  ? launch({ bin: wrap[0], args: [...wrap.slice(1), bin, ...args], home })
  : launch({ bin, args, home });
try {
  const first = await server.waitForRequest({ host: hosts.prod, path: '/api/health' }, { timeout: TIMEOUT_MS });
  console.log(`first GET /api/health after ${(first.hr - app.started).toFixed(0)} ms`);
  if (idleMs) {
    await sleep(idleMs);
    for (const pid of app.processTree()) {
      try {
        const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
        const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(t)?.[1] || 0);
        const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
        const mib = (v) => (v / 1024).toFixed(1);
        console.log(`${pid} ${name}: PSS ${mib(kb('Pss'))} MiB, USS ${mib(kb('Private_Clean') + kb('Private_Dirty'))} MiB,` +
          ` anonymous ${mib(kb('Anonymous'))} MiB`);
      } catch { /* gone */ }
    }
  }
} finally {
  await app.stop();
  await server.stop();
}
