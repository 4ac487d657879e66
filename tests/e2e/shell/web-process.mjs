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

/** Sends `signal` to every web process of the program; returns their pids. */
export function signalWebProcesses(app, signal) {
  const pids = webProcesses(app);
  for (const pid of pids) {
    try { process.kill(pid, signal); } catch { /* already gone */ }
  }
  return pids;
}
