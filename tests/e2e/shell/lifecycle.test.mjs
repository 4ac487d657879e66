// The running program as the user meets it: the About item, Quit, closing
// the window, and a restart asked for by a page.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  setup, reply, hosts, origins, settings, waitFor,
  key, click, xdotool, closeWindow, geometry, menubarText, activateAction, probePage, screenshot } from '../harness/harness.mjs';

const run = promisify(execFile);

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

/** Launches the program and waits until the dev-origin page at `path` has reported `ready`. */
async function launchAt(path, html) {
  env.server.loginRedirect(`${origins.dev}${path}`);
  env.server.page(path, html);
  const app = env.launch();
  await env.server.waitForReport((b) => b.ready === path);
  const win = await app.window();
  return { app, win };
}

const aboutPage = probePage(`<script>
  var seen = 0;
  // How the panel title's sparkle draws in the title's own fonts: a colour
  // emoji font gives coloured pixels, a missing glyph only black ones.
  function sparkle() {
    var title = document.querySelector('#__corlune_about_overlay .__ca-title');
    var canvas = document.createElement('canvas');
    canvas.width = canvas.height = 64;
    var ctx = canvas.getContext('2d');
    ctx.font = '40px ' + getComputedStyle(title).fontFamily;
    ctx.fillStyle = '#000';
    ctx.textBaseline = 'top';
    ctx.fillText(title.textContent.charAt(0), 4, 4);
    var d = ctx.getImageData(0, 0, 64, 64).data, inked = 0, coloured = 0;
    for (var i = 0; i < d.length; i += 4) {
      if (d[i + 3] === 0) continue;
      inked++;
      if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++;
    }
    return { char: title.textContent.charCodeAt(0).toString(16), inked: inked, coloured: coloured };
  }
  __SHELL__.event.listen('show-about-corlune', function (e) {
    seen++;
    report({ about: { event: e.event, payload: e.payload, seen: seen } });
    setTimeout(function () {
      var value = document.querySelector('#__corlune_about_overlay .__ca-value');
      report({ panel: { overlays: document.querySelectorAll('#__corlune_about_overlay').length,
                        value: value && value.textContent, seen: seen, sparkle: sparkle() } });
    }, 800);
  }).then(function () { report({ ready: '/about' }); },
          function (e) { report({ ready: '/about', listenError: String(e) }); });
  // Escape closes the panel when the page has the keyboard.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    setTimeout(function () {
      report({ escape: { overlays: document.querySelectorAll('#__corlune_about_overlay').length, seen: seen } });
    }, 0);
  });
</script>`);

/** Visible top-level X windows (popovers of an open menu show up here). */
async function visibleWindows() {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '.*']);
    return new Set(stdout.split('\n').filter(Boolean));
  } catch { return new Set(); }
}

/** The menu popover that has shown since `before` was taken. */
function popoverOpened(before, win) {
  return waitFor(async () => [...await visibleWindows()].find((w) => !before.has(w) && w !== win),
    { timeout: 10000, what: 'the menu popover' });
}

test('"About Corlune" chosen in the menu bar opens the panel, and Escape then closes it', async () => {
  const { server } = env;
  const { app, win } = await launchAt('/about', aboutPage);
  const ready = server.reports((b) => b.ready === '/about')[0];
  assert.equal(ready.listenError, undefined, 'the dev origin may listen');

  const menus = await menubarText();
  assert.match(menus, /'label': <'About Corlune'>/);
  assert.match(menus, /<'about_corlune'>/);
  assert.doesNotMatch(menus, /'label': <'(_|&)?About'>/, 'the standard About item was replaced');

  // Real input: open the first menu of the menu bar, then click its first item.
  const g = await geometry(win);
  const before = await visibleWindows();
  await click(g.x + 25, g.y + 12);
  const popover = await popoverOpened(before, win);
  // A popover is placed after it first shows: its first item is clicked
  // only where it has come to rest (the same geometry twice, 200 ms apart).
  let last = null;
  const p = await waitFor(async () => {
    const now = await geometry(popover);
    const settled = last && JSON.stringify(now) === JSON.stringify(last) ? now : null;
    last = now;
    return settled;
  }, { timeout: 10000, interval: 200, what: 'the menu popover to come to rest' });
  await click(p.x + Math.min(60, p.width / 2), p.y + 22);
  let about;
  try {
    about = await server.waitForReport((b) => b.about);
  } catch (e) {
    // What the page and the program said, and what the screen showed, to
    // tell a click that missed from an event that did not arrive.
    const shot = `${process.env.CORLUNE_E2E_DIR || '/tmp'}/about-not-shown.png`;
    await screenshot(shot).catch(() => {});
    e.message += `\npopover at ${JSON.stringify(p)}; reports: ${JSON.stringify(server.reports())}` +
      `\nthe program wrote:\n${app.stderrLines().join('\n')}\nscreen: ${shot}`;
    throw e;
  }
  assert.deepEqual(about.about, { event: 'show-about-corlune', payload: null, seen: 1 });
  const panel = await server.waitForReport((b) => b.panel && b.panel.seen === 1);
  assert.equal(panel.panel.overlays, 1);
  assert.equal(panel.panel.value, `v${settings.shell_version}`);
  assert.equal(panel.panel.sparkle.char, '2728');
  assert.ok(panel.panel.sparkle.coloured > 0, `the sparkle draws in colour: ${JSON.stringify(panel.panel.sparkle)}`);

  // The keyboard is back with the page: Escape reaches it and closes the panel.
  await waitFor(async () => !(await visibleWindows()).has(popover), { timeout: 5000, what: 'the popover to close' });
  await xdotool('key', 'Escape');
  let escape;
  try {
    escape = await server.waitForReport((b) => b.escape);
  } catch (e) {
    e.message += `\nEscape did not reach the page; reports: ${JSON.stringify(server.reports())}`;
    throw e;
  }
  assert.deepEqual(escape.escape, { overlays: 0, seen: 1 });

  // Two requests in quick succession leave one panel.
  await activateAction('menu-select', "<'about_corlune'>");
  await activateAction('menu-select', "<'about_corlune'>");
  const again = await server.waitForReport((b) => b.panel && b.panel.seen === 3);
  assert.equal(again.panel.overlays, 1);
  assert.ok(app.running);
});

test('the menu bar has the keyboard only while one of its menus is open', async () => {
  const { server } = env;
  const { win } = await launchAt('/keys', probePage(`<script>
    document.addEventListener('keydown', function (e) { report({ key: e.key }); });
    report({ ready: '/keys' });
  </script>`));
  const g = await geometry(win);
  await xdotool('mousemove', '--sync', g.x + g.width / 2, g.y + g.height / 2);
  await xdotool('key', 'x');
  await server.waitForReport((b) => b.key === 'x');

  // Over the first menu, with no menu open: typing still reaches the page.
  // The pause lets the pointer's arrival reach the window first.
  await xdotool('mousemove', '--sync', g.x + 25, g.y + 12);
  await new Promise((r) => setTimeout(r, 500));
  await xdotool('key', 'y');
  await server.waitForReport((b) => b.key === 'y', { timeout: 10000 });

  // F10 still opens the first menu from the keyboard, which then has the
  // keys; Escape closes it and the page has them again.
  const before = await visibleWindows();
  await xdotool('key', 'F10');
  const popover = await popoverOpened(before, win);
  await xdotool('key', 'Escape');
  await waitFor(async () => !(await visibleWindows()).has(popover), { timeout: 10000, what: 'Escape to close the menu' });
  await xdotool('key', 'z');
  await server.waitForReport((b) => b.key === 'z', { timeout: 10000 });
  assert.equal(server.reports((b) => b.key === 'Escape' || b.key === 'F10').length, 0, 'the menu had the keys while open');
});

test('Quit (Ctrl+Q) ends the process', async () => {
  const { app, win } = await launchAt('/quit', probePage(`<script>report({ ready: '/quit' });</script>`));
  await key(win, 'ctrl+q');
  const status = await app.waitForExit({ timeout: 15000 });
  assert.deepEqual(status, { code: 0, signal: null });
  // An orderly end: no toolkit assertion fails on the way out.
  assert.deepEqual(app.stderrLines().filter((l) => /CRITICAL|WARNING \*\*/.test(l)), []);
});

test('closing the only window ends the process', async () => {
  const { app, win } = await launchAt('/close', probePage(`<script>report({ ready: '/close' });</script>`));
  await closeWindow(win);
  const status = await app.waitForExit({ timeout: 15000 });
  assert.deepEqual(status, { code: 0, signal: null });
  assert.deepEqual(app.stderrLines().filter((l) => /CRITICAL|WARNING \*\*/.test(l)), []);
});

/** Children of pid that are zombies. */
function zombieChildren(pid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) === pid && state === 'Z') out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
}

test('a restart asked for by an admitted page runs the program again, with its web data and pending store changes kept', async () => {
  const { server } = env;
  let served = 0;
  server.loginRedirect(`${origins.dev}/restart`);
  server.route({ port: 3000, path: '/restart' }, () => {
    served++;
    // The first run asks for the restart; the second only reports.
    return reply.html(probePage(served === 1 ? `<script>
      localStorage.setItem('e2e-kept', 'yes');
      // A store change left to an auto-save that is ten minutes away, then the
      // restart: the change must be written before the program runs again.
      __SHELL__.store.load('e2e-restart.json', { autoSave: 600000 }).then(function (store) {
        return store.set('unsaved', 'written');
      }).then(function () { return report({ run: 1 }); }).then(function () {
        return settle(function () { return __SHELL_INTERNALS__.invoke('plugin:process|restart'); });
      }).then(function (r) { report({ restartAnswer: r }); });
    </script>` : `<script>
      settle(function () {
        return __SHELL__.store.load('e2e-restart.json', { autoSave: true }).then(function (s) { return s.get('unsaved'); });
      }).then(function (stored) {
        report({ run: ${served}, kept: localStorage.getItem('e2e-kept'), stored: stored });
      });
    </script>`));
  });

  const app = env.launch();
  await server.waitForReport((b) => b.run === 1);
  const firstHealth = server.find({ host: hosts.prod, path: '/api/health' }).length;
  const again = await server.waitForReport((b) => b.run === 2, { timeout: 45000 });
  assert.equal(again.kept, 'yes', 'local storage survives the restart');
  assert.deepEqual(again.stored, { ok: true, value: 'written' }, 'the pending store change was saved before the exec');
  assert.ok(server.find({ host: hosts.prod, path: '/api/health' }).length > firstHealth, 'the wrapper page ran again');
  assert.ok(app.running, 'the same process id runs the new program (re-exec)');
  assert.equal(fs.readlinkSync(`/proc/${app.pid}/exe`), fs.realpathSync(app.bin));
  assert.deepEqual(server.reports((b) => 'restartAnswer' in b), [], 'the restart call never settles: the document is gone');
  // The first run's helper processes are reaped, not left as zombies.
  await waitFor(() => zombieChildren(app.pid).length === 0, { timeout: 10000, what: 'no zombie children' });
});
