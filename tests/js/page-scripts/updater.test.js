"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, run, settings, records, flush, FakeStorage } = require("./harness.js");

const S = settings();
const T0 = Date.UTC(2026, 0, 1);
const STAMP_KEY = "__corlune_update_last_check";
// Linux words: the shortcut is Ctrl+Q, and the program lives in a folder of
// its own that the user can move.
const READ_ONLY_MESSAGE = "Corlune can't update itself from where it's installed. Quit Corlune (Ctrl+Q), move the Corlune folder somewhere you can write to, such as ~/.local/opt, then start it from there.";

function withClock(t) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: T0 });
  return t.mock.timers;
}

// A bridge whose answers the test controls: a value resolves, {reject} rejects,
// a function is called with the command.
function bridge(answers = {}) {
  const calls = [];
  const invoke = (cmd, args) => {
    calls.push({ cmd, args, at: Date.now() });
    const a = answers[cmd];
    if (typeof a === "function") return a(cmd);
    if (a && a.reject !== undefined) return Promise.reject(a.reject);
    return Promise.resolve(a === undefined ? null : a);
  };
  return { calls, internals: { invoke } };
}

function page(path, b, opts = {}) {
  const p = makePage({ url: (opts.origin || S.prod_origin) + path, globals: b ? { __SHELL_INTERNALS__: b.internals } : {}, ...opts });
  return run(p, "updater.js");
}

async function startAndCheck(clock, path, answers, opts) {
  clock.setTime(T0);
  const b = bridge(answers);
  const p = page(path, b, opts);
  clock.tick(1500);
  await flush();
  return { p, b };
}

const types = async (p) => (await records(p)).map((r) => r.error_type);
const toast = (p) => p.document.getElementById("__corlune_updater_toast");
const OFFER = { available: true, version: "0.4.29", current_version: "0.4.28", body: "<script>notes</script>" };

test("one attempt, 1500 ms after the body exists", async (t) => {
  const clock = withClock(t);
  let b = bridge();
  let p = page("/dashboard", b);
  clock.tick(1499);
  assert.equal(b.calls.length, 0);
  clock.tick(1);
  assert.deepEqual(b.calls.map((c) => [c.cmd, c.args]), [["check_for_update", undefined]]);
  clock.tick(600000);
  await flush();
  assert.equal(b.calls.length, 1);

  clock.setTime(T0);
  b = bridge();
  p = page("/dashboard", b, { body: false });
  clock.tick(3000);
  assert.equal(b.calls.length, 0);
  p.document.finishParsing();
  clock.tick(1499);
  assert.equal(b.calls.length, 0);
  clock.tick(1);
  assert.equal(b.calls.length, 1);
});

test("does nothing without the bridge or on the wrapper page", async (t) => {
  const clock = withClock(t);
  const bare = page("/dashboard", null);
  clock.tick(10000);
  await flush();
  assert.deepEqual(await records(bare), []);
  assert.deepEqual(bare.g.localStorage.log, []);

  const b = bridge({ check_for_update: OFFER });
  const wrapper = makePage({ url: "https://example.invalid/index.html", globals: { __SHELL_INTERNALS__: b.internals } });
  wrapper.g.location.origin = S.wrapper_origin;
  run(wrapper, "updater.js");
  clock.tick(10000);
  await flush();
  assert.equal(b.calls.length, 0);
  assert.equal(toast(wrapper), null);
  assert.deepEqual(await records(wrapper), []);
});

test("suppressed routes", async (t) => {
  const clock = withClock(t);
  const cases = [
    ["/", true], ["/login", true], ["/login/sso", true], ["/loginx", true], ["/staff-login", true],
    ["/lock", true], ["/lockscreen", true],
    ["/dashboard", false], ["/settings/login", false], ["/Login", false], ["/bookings/lock", false],
  ];
  for (const [path, suppressed] of cases) {
    const { b } = await startAndCheck(clock, path, {});
    assert.equal(b.calls.length, suppressed ? 0 : 1, path);
  }
  // A location that cannot be read counts as suppressed.
  clock.setTime(T0);
  const b = bridge();
  const p = makePage({ url: S.prod_origin + "/dashboard", globals: { __SHELL_INTERNALS__: b.internals } });
  run(p, "updater.js");
  Object.defineProperty(p.g.location, "pathname", { get() { throw new Error("gone"); } });
  clock.tick(1500);
  await flush();
  assert.equal(b.calls.length, 0);
});

test("debounce over the stamp in local storage", async (t) => {
  const clock = withClock(t);
  const at = T0 + 1500; // the moment the gate reads the stamp
  const cases = [
    ["absent", undefined, true],
    ["299999 ms old", String(at - 299999), false],
    ["300000 ms old", String(at - 300000), true],
    ["just now", String(at), false],
    ["in the future", String(at + 1000), true],
    ["not a number", "abc", true],
    ["empty", "", true],
    ["number with a tail", `${at - 10}ms`, false],
  ];
  for (const [name, stamp, runs] of cases) {
    const local = new FakeStorage(stamp === undefined ? {} : { [STAMP_KEY]: stamp });
    const { b } = await startAndCheck(clock, "/dashboard", {}, { localStorage: local });
    assert.equal(b.calls.length, runs ? 1 : 0, name);
    if (runs) assert.equal(local.map.get(STAMP_KEY), String(at), name);
    else assert.equal(local.map.get(STAMP_KEY), stamp, name);
  }
  const broken = new FakeStorage();
  broken.throwing = true;
  const { b, p } = await startAndCheck(clock, "/dashboard", {}, { localStorage: broken });
  assert.equal(b.calls.length, 1);
  assert.deepEqual(await types(p), ["desktop_update_check_started", "desktop_update_check_result"]);
});

test("the stamp is written before the check is called", async (t) => {
  const clock = withClock(t);
  const local = new FakeStorage();
  let stampAtCall;
  await startAndCheck(clock, "/dashboard", {
    check_for_update: () => { stampAtCall = local.map.get(STAMP_KEY); return Promise.reject("offline"); },
  }, { localStorage: local });
  assert.equal(stampAtCall, String(T0 + 1500));
  // A failed check also starts the window: the next document skips.
  const next = await startAndCheck(clock, "/dashboard", {}, { localStorage: local });
  assert.equal(next.b.calls.length, 0);
});

test("check answers: no update, not available, offered", async (t) => {
  const clock = withClock(t);
  const cases = [
    { answer: null, available: false, version: null },
    { answer: { available: false, version: "9.9.9" }, available: false, version: null },
    { answer: { available: "true", version: "9.9.9" }, available: false, version: null },
    { answer: OFFER, available: true, version: "0.4.29" },
    { answer: { available: true }, available: true, version: null },
  ];
  for (const c of cases) {
    const { p } = await startAndCheck(clock, "/dashboard", { check_for_update: c.answer });
    const recs = await records(p);
    const label = JSON.stringify(c.answer);
    assert.equal(recs[1].error_type, "desktop_update_check_result", label);
    assert.deepEqual([recs[1].request_context.available, recs[1].request_context.update_version, recs[1].request_context.trigger],
      [c.available, c.version, "launch"], label);
    assert.equal(!!toast(p), c.available, label);
    assert.deepEqual(recs.map((r) => r.error_type), c.available
      ? ["desktop_update_check_started", "desktop_update_check_result", "desktop_update_toast_shown"]
      : ["desktop_update_check_started", "desktop_update_check_result"], label);
    assert.deepEqual(p.consoleLines, [], label);
  }
});

test("a refused or failed check: warning and one failure beacon, no toast", async (t) => {
  const clock = withClock(t);
  const cases = [
    ["Command check_for_update not allowed by ACL", "Command check_for_update not allowed by ACL"],
    [new Error("manifest: bad json"), "manifest: bad json"],
    [{ code: 7 }, "[object Object]"],
  ];
  for (const [reason, detail] of cases) {
    const { p } = await startAndCheck(clock, "/dashboard", { check_for_update: { reject: reason } }, { origin: "https://other.example" });
    const recs = await records(p);
    assert.deepEqual(recs.map((r) => [r.error_type, r.severity]),
      [["desktop_update_check_started", "info"], ["desktop_update_check_failed", "warning"]]);
    assert.equal(recs[1].request_context.error_detail, detail);
    assert.equal(p.beacons[1].endpoint, "https://other.example/api/monitoring/ingest");
    assert.equal(p.consoleLines.length, 1);
    assert.equal(p.consoleLines[0].level, "warn");
    assert.equal(p.consoleLines[0].args[0], "[updater] check failed:");
    assert.equal(p.consoleLines[0].args[1], reason);
    assert.equal(toast(p), null);
  }
  // The bridge without invoke: a failed check too.
  clock.setTime(T0);
  const p = makePage({ url: S.prod_origin + "/dashboard", globals: { __SHELL_INTERNALS__: {} } });
  run(p, "updater.js");
  clock.tick(1500);
  await flush();
  assert.deepEqual(await types(p), ["desktop_update_check_started", "desktop_update_check_failed"]);
});

test("an existing toast prevents the check", async (t) => {
  const clock = withClock(t);
  clock.setTime(T0);
  const b = bridge({ check_for_update: OFFER });
  const p = page("/dashboard", b);
  const existing = p.document.createElement("div");
  existing.id = "__corlune_updater_toast";
  p.document.body.appendChild(existing);
  clock.tick(1500);
  await flush();
  assert.equal(b.calls.length, 0);
  assert.equal(p.g.localStorage.map.has(STAMP_KEY), false);
});

test("toast markup, with the version escaped", async (t) => {
  const clock = withClock(t);
  const nasty = "1.2.3<img src=x onerror=\"window.__pwned=1\">&\"'";
  const cases = [
    [{ available: true, version: "0.4.29" }, "Update available \u2014 v0.4.29"],
    [{ available: true, version: nasty }, "Update available \u2014 v" + nasty],
    [{ available: true }, "Update available \u2014 new version"],
    [{ available: true, version: "" }, "Update available \u2014 new version"],
  ];
  for (const [answer, title] of cases) {
    const { p } = await startAndCheck(clock, "/dashboard", { check_for_update: answer });
    const el = toast(p);
    assert.equal(el.parentNode, p.document.body);
    assert.equal(el.getAttribute("role"), "status");
    assert.equal(el.getAttribute("aria-live"), "polite");
    assert.equal(el.querySelectorAll("img").length, 0);
    assert.equal(el.querySelector(".__cu-title").textContent, title);
    const summary = el.children.map((c) => [c.tagName, c.className]);
    assert.deepEqual(summary, [["DIV", "__cu-head"], ["P", "__cu-body"], ["BUTTON", "__cu-btn"], ["DIV", "__cu-progress"]]);
    const head = el.children[0].children;
    assert.deepEqual(head.map((c) => [c.tagName, c.className, c.textContent]),
      [["SPAN", "__cu-sparkle", "\u2728"], ["SPAN", "__cu-title", title], ["BUTTON", "__cu-close", "\u00d7"]]);
    assert.equal(head[0].getAttribute("aria-hidden"), "true");
    assert.equal(head[2].getAttribute("type"), "button");
    assert.equal(head[2].getAttribute("aria-label"), "Dismiss");
    assert.equal(el.querySelector(".__cu-body").textContent, "Click to install in the background.");
    const btn = el.querySelector(".__cu-btn");
    assert.deepEqual([btn.getAttribute("type"), btn.getAttribute("data-action"), btn.textContent], ["button", "install", "Update Now"]);
    assert.ok(el.querySelector(".__cu-progress > .__cu-progress-bar"));
    const styles = p.document.querySelectorAll("#__corlune_updater_styles");
    assert.equal(styles.length, 1);
    assert.equal(styles[0].parentNode, p.document.head);
    assert.equal(p.g.__pwned, undefined);
    const shown = (await records(p)).find((r) => r.error_type === "desktop_update_toast_shown");
    assert.equal(shown.request_context.update_version, answer.version === undefined ? null : answer.version);
  }
});

test("style sheet: every rule scoped to the toast, colours from the constants", async (t) => {
  const clock = withClock(t);
  const { p } = await startAndCheck(clock, "/dashboard", { check_for_update: OFFER });
  const css = p.document.getElementById("__corlune_updater_styles").textContent;
  const selectors = css.split("\n").filter(Boolean).map((line) => line.slice(0, line.indexOf("{")).trim());
  for (const sel of selectors) {
    if (sel.startsWith("@keyframes")) continue;
    assert.match(sel, /^#__corlune_updater_toast( \.__cu-[\w.:-]+)?$/, sel);
  }
  assert.match(css, /\.__cu-progress\.__cu-show \{ display:block; \}/);
  assert.match(css, /\.__cu-btn:hover \{ background:#d4b46e; \}/);
  assert.match(css, /\.__cu-btn:disabled \{ opacity:0\.55; cursor:default; \}/);
  assert.match(css, /z-index:2147483647/);
});

test("install: busy state, one install per click, failure states", async (t) => {
  const clock = withClock(t);
  const cases = [
    ["Read-only file system (os error 30)", true],
    ["install: READ-ONLY FILE SYSTEM", true],
    ["rename failed: OS ERROR 30", true],
    ["os error 30.", true],
    ["failed: os error 300", false],
    ["failed: os error 30_x", false],
    ["Permission denied (os error 13)", false],
    ["signature verification failed", false],
  ];
  for (const [reason, readOnly] of cases) {
    let rejectInstall;
    const { p, b } = await startAndCheck(clock, "/dashboard", {
      check_for_update: OFFER,
      install_update_and_restart: () => new Promise((_, reject) => { rejectInstall = reject; }),
    });
    const el = toast(p);
    const btn = el.querySelector(".__cu-btn");
    const close = el.querySelector(".__cu-close");
    const body = el.querySelector(".__cu-body");
    const progress = el.querySelector(".__cu-progress");
    const bar = el.querySelector(".__cu-progress-bar");
    btn.click();
    assert.equal(btn.disabled, true);
    assert.equal(btn.textContent, "Updating\u2026");
    assert.equal(close.style.display, "none");
    assert.equal(body.textContent, "Downloading, verifying, and installing\u2026");
    assert.ok(progress.classList.contains("__cu-show"));
    assert.equal(bar.style.width, "100%");
    // A second click on the disabled button starts nothing.
    btn.click();
    await flush();
    assert.equal(b.calls.filter((c) => c.cmd === "install_update_and_restart").length, 1, reason);

    rejectInstall(reason);
    await flush();
    const recs = await records(p);
    const failed = recs.filter((r) => r.error_type === "desktop_update_install_failed");
    assert.equal(recs.filter((r) => r.error_type === "desktop_update_install_started").length, 1);
    assert.equal(failed.length, 1);
    assert.deepEqual([failed[0].request_context.update_version, failed[0].request_context.error_detail, failed[0].request_context.remedy],
      ["0.4.29", reason, readOnly ? "move_to_applications" : null], reason);
    assert.deepEqual(p.consoleLines.map((l) => l.args), [["[updater] install failed:", reason]]);
    assert.equal(close.style.display, "");
    assert.equal(progress.classList.contains("__cu-show"), false);
    assert.equal(bar.style.width, "0%");
    if (readOnly) {
      assert.equal(btn.style.display, "none", reason);
      assert.equal(body.textContent, READ_ONLY_MESSAGE);
    } else {
      assert.equal(btn.disabled, false, reason);
      assert.equal(btn.textContent, "Retry", reason);
      assert.equal(body.textContent, "Update failed. Please try again or contact support.");
    }
  }
});

test("a toast the page has changed: the click stays inside the script", async (t) => {
  const clock = withClock(t);
  // The page rewrites the toast's content, or drops a part of it, before the
  // click on the original button arrives.
  const cases = [
    ["children replaced", (el) => { el.innerHTML = "<p class=\"page\">page content</p>"; }],
    ["progress bar removed", (el) => el.querySelector(".__cu-progress").remove()],
  ];
  for (const [name, change] of cases) {
    const { p, b } = await startAndCheck(clock, "/dashboard", { check_for_update: OFFER, install_update_and_restart: new Promise(() => {}) });
    const el = toast(p);
    const btn = el.querySelector(".__cu-btn");
    change(el);
    assert.doesNotThrow(() => btn.click(), name);
    await flush();
    // Without its controls the toast can show neither progress nor a failure:
    // no install, and no busy state left behind.
    assert.equal(b.calls.filter((c) => c.cmd === "install_update_and_restart").length, 0, name);
    assert.deepEqual((await types(p)).slice(3), [], name);
    assert.equal(btn.disabled, false, name);
    assert.equal(btn.textContent, "Update Now", name);
    assert.equal(p.consoleLines.length, 1, name);
    assert.equal(p.consoleLines[0].level, "warn", name);
    assert.equal(p.consoleLines[0].args[0], "[updater] install failed:", name);
    assert.match(String(p.consoleLines[0].args[1]), /missing its controls/, name);
  }

  // A DOM write that throws while showing the failure state: a warning, not
  // an unhandled rejection in the page.
  const escaped = [];
  const onUnhandled = (reason) => escaped.push(reason);
  process.on("unhandledRejection", onUnhandled);
  t.after(() => process.off("unhandledRejection", onUnhandled));
  let rejectInstall;
  const { p } = await startAndCheck(clock, "/dashboard", {
    check_for_update: OFFER,
    install_update_and_restart: () => new Promise((_, reject) => { rejectInstall = reject; }),
  });
  const el = toast(p);
  el.querySelector(".__cu-btn").click();
  Object.freeze(el.querySelector(".__cu-progress-bar").style);
  rejectInstall("signature verification failed");
  await flush();
  await flush();
  assert.deepEqual(escaped, []);
  assert.deepEqual((await types(p)).slice(3), ["desktop_update_install_started", "desktop_update_install_failed"]);
  assert.deepEqual(p.consoleLines.map((l) => [l.level, l.args[0]]),
    [["warn", "[updater] install failed:"], ["warn", "[updater] install failed:"]]);
  assert.equal(p.consoleLines[0].args[1], "signature verification failed");
  assert.equal(p.consoleLines[1].args[1].name, "TypeError");
});

test("Retry runs the install again with a fresh start beacon", async (t) => {
  const clock = withClock(t);
  let attempts = 0;
  const { p, b } = await startAndCheck(clock, "/dashboard", {
    check_for_update: OFFER,
    install_update_and_restart: () => (++attempts === 1 ? Promise.reject(new Error("download: connection reset")) : new Promise(() => {})),
  });
  const btn = toast(p).querySelector(".__cu-btn");
  btn.click();
  await flush();
  assert.equal(btn.textContent, "Retry");
  btn.click();
  await flush();
  assert.equal(b.calls.filter((c) => c.cmd === "install_update_and_restart").length, 2);
  assert.deepEqual((await types(p)).slice(3), [
    "desktop_update_install_started", "desktop_update_install_failed", "desktop_update_install_started",
  ]);
  assert.equal(btn.textContent, "Updating\u2026");
  assert.equal(btn.disabled, true);
});

test("dismiss removes the toast and sends nothing; a settled install leaves it alone", async (t) => {
  const clock = withClock(t);
  let { p } = await startAndCheck(clock, "/dashboard", { check_for_update: OFFER });
  const before = p.beacons.length;
  toast(p).querySelector(".__cu-close").click();
  clock.tick(600000);
  await flush();
  assert.equal(toast(p), null);
  assert.equal(p.beacons.length, before);

  ({ p } = await startAndCheck(clock, "/dashboard", { check_for_update: OFFER, install_update_and_restart: null }));
  const btn = toast(p).querySelector(".__cu-btn");
  btn.click();
  await flush();
  assert.equal(btn.textContent, "Updating\u2026");
  assert.deepEqual((await types(p)).slice(-1), ["desktop_update_install_started"]);
});

test("a toast that cannot be shown counts as a failed check, after its result beacon", async (t) => {
  const clock = withClock(t);
  clock.setTime(T0);
  const b = bridge({ check_for_update: OFFER });
  const p = page("/dashboard", b);
  p.document.documentElement.removeChild(p.document.head);
  clock.tick(1500);
  await flush();
  assert.deepEqual(await types(p), ["desktop_update_check_started", "desktop_update_check_result", "desktop_update_check_failed"]);
  assert.equal(p.consoleLines[0].args[0], "[updater] check failed:");
});
