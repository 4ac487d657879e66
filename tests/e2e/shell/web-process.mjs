// The program's web processes, found in its process tree (the run's own PID
// namespace), for tests that end or pause them.
import fs from 'node:fs';

// /proc/<pid>/comm holds the first 15 bytes of the name.
const WEB_PROCESS = 'WebKitWebProces';

/** Pids of the web processes under the program (the engine may keep spare ones). */
export function webProcesses(app) {
  return app.processTree().filter((pid) => {
    try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === WEB_PROCESS; } catch { return false; }
  });
}

const TICKS_PER_SECOND = 100;  // USER_HZ, which /proc reports start times in

/** How long ago the process started, in ms (Infinity when it is gone). */
export function processAgeMs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name may hold blanks: the fields after it start past the last ')'.
    const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
    const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
    return uptime * 1000 - (startTicks * 1000) / TICKS_PER_SECOND;
  } catch {
    return Infinity;
  }
}

/** Sends `signal` to every web process of the program; returns their pids. */
export function signalWebProcesses(app, signal) {
  const pids = webProcesses(app);
  for (const pid of pids) {
    try { process.kill(pid, signal); } catch { /* already gone */ }
  }
  return pids;
}

/**
 * Stops (SIGSTOP) every web process of the program as soon as it appears,
 * until the returned function is called; that function lets them all go on
 * (SIGCONT) and returns their pids. Checks the process tree without pause,
 * so a new web process is stopped before it has done any work.
 */
export function holdWebProcesses(app) {
  const held = new Set();
  let holding = true;
  const sweep = () => {
    if (!holding || !app.running) return;
    for (const pid of signalWebProcesses(app, 'SIGSTOP')) held.add(pid);
    setTimeout(sweep, 1);
  };
  sweep();
  return () => {
    holding = false;
    for (const pid of held) {
      try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
    }
    return [...held];
  };
}
