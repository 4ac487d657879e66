"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, run, settings, records, FakeStorage, FakeEvent } = require("./harness.js");

const S = settings();
const T0 = Date.UTC(2026, 0, 1);
const KEY = "__corlune_boot_watchdog_attempt";
const STALL = 25000;

function withClock(t) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: T0 });
  return t.mock.timers;
}

function load(path, opts = {}) {
  const page = makePage({ url: S.prod_origin + path, readyState: "interactive", ...opts });
  return run(page, "boot-watchdog.js");
}

function stored(storage) {
  const raw = storage.map.get(KEY);
  return raw === undefined ? undefined : JSON.parse(raw);
}

test("attempt counter: what an earlier value counts as at the next stall", async (t) => {
  const clock = withClock(t);
  const at = T0 + STALL; // the moment the counter is read
  const cases = [
    { name: "absent", value: undefined, attempt: 1 },
    { name: "empty", value: "", attempt: 1 },
    { name: "not JSON", value: "{oops", attempt: 1 },
    { name: "bare number", value: "5", attempt: 1 },
    { name: "n as text", value: JSON.stringify({ n: "1", ts: at }), attempt: 1 },
    { name: "ts missing", value: JSON.stringify({ n: 1 }), attempt: 1 },
    { name: "exactly 120 s old", value: JSON.stringify({ n: 1, ts: at - 120000 }), attempt: 2 },
    { name: "120001 ms old", value: JSON.stringify({ n: 1, ts: at - 120001 }), attempt: 1 },
    { name: "ts in the future", value: JSON.stringify({ n: 1, ts: at + 60000 }), attempt: 2 },
    { name: "two stalls before", value: JSON.stringify({ n: 2, ts: at - 1000 }), attempt: 3 },
    // Only a non-negative whole number is a count.
    { name: "negative", value: JSON.stringify({ n: -1, ts: at }), attempt: 1 },
    { name: "fraction", value: JSON.stringify({ n: 0.5, ts: at }), attempt: 1 },
    { name: "too large to be a number", value: '{"n":1e400,"ts":' + at + "}", attempt: 1 },
    { name: "zero", value: JSON.stringify({ n: 0, ts: at }), attempt: 1 },
  ];
  for (const c of cases) {
    clock.setTime(T0);
    const session = new FakeStorage(c.value === undefined ? {} : { [KEY]: c.value });
    const page = load("/login", { sessionStorage: session });
    clock.tick(STALL);
    const recs = await records(page);
    assert.equal(recs.length, 1, c.name);
    assert.equal(recs[0].request_context.attempt, c.attempt, c.name);
    assert.deepEqual(stored(session), { n: c.attempt, ts: at }, c.name);
  }
});

test("escalation over three loads sharing one session storage, then Retry", async (t) => {
  const clock = withClock(t);
  const session = new FakeStorage();

  // Load 1: beacon, then replaced at once with a cache-busting address.
  const first = load("/login?a=1#frag", { sessionStorage: session });
  clock.tick(STALL - 1);
  assert.equal(first.beacons.length, 0);
  clock.tick(1);
  let recs = await records(first);
  assert.deepEqual(recs.map((r) => [r.error_type, r.severity, r.request_context.attempt]),
    [["desktop_boot_timeout", "error", 1]]);
  assert.match(recs[0].message, /, attempt 1\)$/);
  const firstTarget = `/login?a=1&cb=${T0 + STALL}`;
  assert.deepEqual(first.g.location.replaced, [firstTarget]);
  assert.equal(first.document.getElementById("__corlune_watchdog_spinner"), null);

  // Load 2: spinner at once, replaced 1.5 s later; another cb is appended.
  const secondStart = Date.now();
  const second = load(firstTarget, { sessionStorage: session });
  clock.tick(STALL);
  recs = await records(second);
  assert.deepEqual(recs.map((r) => [r.error_type, r.severity, r.request_context.attempt]),
    [["desktop_boot_retry", "warning", 2]]);
  assert.match(recs[0].message, /\(shell v0\.4\.28, attempt 2\)$/);
  const spinner = second.document.getElementById("__corlune_watchdog_spinner");
  assert.ok(spinner && spinner.parentNode === second.document.body);
  assert.deepEqual(second.g.location.replaced, []);
  clock.tick(1499);
  assert.deepEqual(second.g.location.replaced, []);
  clock.tick(1);
  const secondTarget = `${firstTarget}&cb=${secondStart + STALL + 1500}`;
  assert.deepEqual(second.g.location.replaced, [secondTarget]);

  // Load 3: overlay, and it stays.
  const third = load(secondTarget, { sessionStorage: session });
  clock.tick(STALL);
  recs = await records(third);
  assert.deepEqual(recs.map((r) => [r.error_type, r.severity, r.request_context.attempt]),
    [["desktop_boot_failed", "error", 3]]);
  const overlay = third.document.getElementById("__corlune_watchdog_overlay");
  assert.ok(overlay && overlay.parentNode === third.document.body);
  clock.tick(10 * 60000);
  assert.deepEqual(third.g.location.replaced, []);
  assert.equal(third.g.location.reloads, 0);
  assert.equal(stored(session).n, 3);

  // Retry: counter gone, plain reload without cb.
  overlay.querySelector("button").click();
  assert.equal(session.map.has(KEY), false);
  assert.equal(third.g.location.reloads, 1);
  assert.deepEqual(third.g.location.replaced, []);

  // The next stall starts again at 1.
  const fourth = load("/login", { sessionStorage: session });
  clock.tick(STALL);
  assert.equal((await records(fourth))[0].error_type, "desktop_boot_timeout");
});

test("cache-busting address keeps path and query, drops the fragment", (t) => {
  const clock = withClock(t);
  const cases = [
    ["/p?a=1", `/p?a=1&cb=${T0 + STALL}`],
    ["/p", `/p?cb=${T0 + STALL}`],
    ["/p#frag", `/p?cb=${T0 + STALL}`],
    ["/p?cb=1", `/p?cb=1&cb=${T0 + STALL}`],
  ];
  for (const [from, to] of cases) {
    clock.setTime(T0);
    const page = load(from);
    clock.tick(STALL);
    assert.deepEqual(page.g.location.replaced, [to], from);
  }
});

test("without session storage every stall is the first and replaces the document", async (t) => {
  const clock = withClock(t);
  const session = new FakeStorage();
  session.throwing = true;
  for (let i = 0; i < 3; i++) {
    const page = load("/login", { sessionStorage: session });
    clock.tick(STALL);
    const recs = await records(page);
    assert.equal(recs[0].error_type, "desktop_boot_timeout");
    assert.equal(recs[0].request_context.attempt, 1);
    // The counter cannot be read back, so the message carries 0.
    assert.match(recs[0].message, /, attempt 0\)$/);
    assert.equal(page.g.location.replaced.length, 1);
    assert.equal(page.document.getElementById("__corlune_watchdog_overlay"), null);
  }
});

test("ready before the deadline: silent on a clean boot, recovery report after a stall", async (t) => {
  const clock = withClock(t);
  for (const prior of [0, 2]) {
    clock.setTime(T0);
    const session = new FakeStorage(prior ? { [KEY]: JSON.stringify({ n: prior, ts: T0 - 5000 }) } : {});
    const page = load("/dashboard", { sessionStorage: session });
    clock.tick(24000);
    page.g.__CORLUNE_APP_READY__ = true;
    clock.tick(250);
    clock.tick(60000);
    const recs = await records(page);
    assert.deepEqual(page.g.location.replaced, []);
    if (prior === 0) {
      assert.deepEqual(recs, []);
    } else {
      assert.deepEqual(recs.map((r) => [r.error_type, r.severity, r.request_context.attempt]),
        [["desktop_boot_recovered", "info", 2]]);
      assert.match(recs[0].message, /, attempt 2\)$/);
      assert.equal(session.map.has(KEY), false);
    }
  }
});

test("a counter that counts as none on a ready document sends nothing and stays", async (t) => {
  const clock = withClock(t);
  const cases = [
    ["older than 120 s", JSON.stringify({ n: 2, ts: T0 - 121000 })],
    ["fraction", JSON.stringify({ n: 0.5, ts: T0 })],
    ["negative", JSON.stringify({ n: -1, ts: T0 })],
  ];
  for (const [name, value] of cases) {
    clock.setTime(T0);
    const session = new FakeStorage({ [KEY]: value });
    const page = load("/dashboard", { sessionStorage: session });
    page.g.__CORLUNE_APP_READY__ = true;
    clock.tick(250);
    assert.deepEqual(await records(page), [], name);
    assert.equal(session.map.get(KEY), value, name);
  }
});

test("readiness rules", async (t) => {
  const clock = withClock(t);
  // Each case builds a page; with a counter of 1, ready gives a recovery
  // beacon and not ready gives a retry beacon at the deadline.
  const splash = (doc, hidden) => {
    const s = doc.createElement("div");
    s.id = "boot-splash";
    if (hidden) s.className = "boot-splash--hidden";
    doc.body.appendChild(s);
  };
  const root = (doc, attr, withChild, parent = doc.body) => {
    const r = doc.createElement("div");
    if (attr === "id") r.id = "app";
    else if (attr === "__next") r.id = "__next";
    else r.setAttribute(attr, "");
    if (withChild) r.appendChild(doc.createElement("main"));
    parent.appendChild(r);
    return r;
  };
  const cases = [
    { name: "ready flag true", ready: true, setup: (p) => { p.g.__CORLUNE_APP_READY__ = true; } },
    { name: "ready flag as text", ready: false, state: "complete", setup: (p) => { splash(p.document, false); p.g.__CORLUNE_APP_READY__ = "true"; } },
    { name: "splash hidden while loading", ready: true, state: "loading", setup: (p) => splash(p.document, true) },
    { name: "splash removed, complete, no root", ready: true, state: "complete", setup: () => {} },
    { name: "no splash, still loading", ready: false, state: "loading", setup: () => {} },
    { name: "root with child but not complete", ready: false, state: "interactive", setup: (p) => { splash(p.document, false); root(p.document, "__next", true); } },
    { name: "splash shown, complete, #__next with child", ready: true, state: "complete", setup: (p) => { splash(p.document, false); root(p.document, "__next", true); } },
    { name: "splash shown, complete, #__next empty", ready: false, state: "complete", setup: (p) => { splash(p.document, false); root(p.document, "__next", false); } },
    { name: "empty #__next wins over a filled body > div[id]", ready: false, state: "complete", setup: (p) => { splash(p.document, false); root(p.document, "id", true); root(p.document, "__next", false); } },
    { name: "scroll-focus boundary with child", ready: true, state: "complete", setup: (p) => { splash(p.document, false); root(p.document, "data-nextjs-scroll-focus-boundary", true); } },
    { name: "body > div[id] with child", ready: true, state: "complete", setup: (p) => { root(p.document, "id", true); splash(p.document, false); } },
    { name: "the shown splash is the first body > div[id]", ready: false, state: "complete", setup: (p) => { splash(p.document, false); root(p.document, "id", true); } },
    { name: "div[id] deeper than the body", ready: false, state: "complete", setup: (p) => {
      splash(p.document, false);
      const wrap = p.document.createElement("section");
      p.document.body.appendChild(wrap);
      root(p.document, "id", true, wrap);
    } },
  ];
  for (const c of cases) {
    clock.setTime(T0);
    const session = new FakeStorage({ [KEY]: JSON.stringify({ n: 1, ts: T0 }) });
    const page = makePage({ url: S.prod_origin + "/dashboard", readyState: c.state || "loading", sessionStorage: session });
    c.setup(page);
    run(page, "boot-watchdog.js");
    clock.tick(STALL);
    const types = (await records(page)).map((r) => r.error_type);
    assert.deepEqual(types, [c.ready ? "desktop_boot_recovered" : "desktop_boot_retry"], c.name);
  }
});

test("leaving the document before the deadline reports and counts nothing", async (t) => {
  const clock = withClock(t);
  const value = JSON.stringify({ n: 1, ts: T0 });
  const session = new FakeStorage({ [KEY]: value });
  const page = load("/dashboard", { sessionStorage: session });
  clock.tick(20000);
  page.g.dispatchEvent(new FakeEvent("beforeunload"));
  page.g.dispatchEvent(new FakeEvent("pagehide"));
  clock.tick(60000);
  assert.deepEqual(await records(page), []);
  assert.deepEqual(page.g.location.replaced, []);
  assert.equal(session.map.get(KEY), value);
  assert.equal(page.document.getElementById("__corlune_watchdog_spinner"), null);
});

// The engine fires beforeunload as soon as a navigation starts; when that
// navigation fails or hangs, the old document stays and must still recover.
test("a navigation that starts but never replaces the document leaves the watchdog armed", async (t) => {
  const clock = withClock(t);
  const session = new FakeStorage();
  const page = load("/dashboard", { sessionStorage: session });
  clock.tick(20000);
  page.g.dispatchEvent(new FakeEvent("beforeunload"));
  clock.tick(STALL - 20000);
  const recs = await records(page);
  assert.deepEqual(recs.map((r) => [r.error_type, r.request_context.attempt]), [["desktop_boot_timeout", 1]]);
  assert.deepEqual(page.g.location.replaced, [`/dashboard?cb=${T0 + STALL}`]);

  // The third stall's overlay comes the same way.
  clock.setTime(T0);
  session.map.set(KEY, JSON.stringify({ n: 2, ts: T0 }));
  const third = load("/dashboard", { sessionStorage: session });
  third.g.dispatchEvent(new FakeEvent("beforeunload"));
  clock.tick(STALL);
  clock.tick(10 * 60000);
  assert.deepEqual((await records(third)).map((r) => r.error_type), ["desktop_boot_failed"]);
  assert.ok(third.document.getElementById("__corlune_watchdog_overlay"));
});

test("arms on the production origin only, with one console line", async (t) => {
  const clock = withClock(t);
  const prod = new URL(S.prod_origin);
  const page = load("/login");
  assert.deepEqual(page.consoleLines, [{ level: "log", args: [`[desktop-watchdog] armed (timeout: 25000 ms, origin: ${S.prod_origin})`] }]);

  const elsewhere = [
    S.legacy_origin + "/login",
    `http://${prod.host}/login`,
    `https://${prod.host}:8443/login`,
    "http://localhost:3000/login",
    `https://www.${prod.host}/login`,
  ];
  for (const url of elsewhere) {
    clock.setTime(T0);
    const other = run(makePage({ url, readyState: "interactive" }), "boot-watchdog.js");
    clock.tick(STALL * 2);
    assert.deepEqual(other.consoleLines, [], url);
    assert.deepEqual(await records(other), [], url);
    assert.deepEqual(other.g.location.replaced, [], url);
    assert.deepEqual(other.g.sessionStorage.log, [], url);
  }
  const wrapper = makePage({ url: "https://example.invalid/" });
  wrapper.g.location.origin = S.wrapper_origin;
  run(wrapper, "boot-watchdog.js");
  clock.tick(STALL * 2);
  assert.deepEqual(wrapper.consoleLines, []);
  assert.deepEqual(wrapper.g.location.replaced, []);
});

test("a failure while arming is one warning and no watchdog", (t) => {
  const clock = withClock(t);
  const page = makePage({ url: S.prod_origin + "/login" });
  page.g.addEventListener = () => { throw new Error("no events here"); };
  run(page, "boot-watchdog.js");
  assert.deepEqual(page.consoleLines, [{ level: "warn", args: ["[desktop-watchdog] setup error (non-fatal):", "no events here"] }]);
  clock.tick(STALL * 2);
  assert.deepEqual(page.g.location.replaced, []);
  assert.equal(page.beacons.length, 0);
});

test("spinner and recovery overlay markup", (t) => {
  const clock = withClock(t);
  const session = new FakeStorage({ [KEY]: JSON.stringify({ n: 1, ts: T0 }) });
  const second = load("/login", { sessionStorage: session });
  clock.tick(STALL);
  const spinner = second.document.getElementById("__corlune_watchdog_spinner");
  assert.equal(spinner.getAttribute("role"), "status");
  assert.equal(spinner.style.cssText, "position:fixed; inset:0; z-index:2147483647; background:#0c0c0e; display:flex; align-items:center; justify-content:center");
  assert.equal(spinner.children.length, 1);
  assert.equal(spinner.children[0].style.cssText, "width:40px; height:40px; border-radius:50%; border:3px solid rgba(255,255,255,0.12); border-top-color:#c9a962; animation:__cw_spin 0.8s linear infinite");
  assert.equal(spinner.textContent, "");
  const styles = second.document.head.children.filter((e) => e.tagName === "STYLE");
  assert.deepEqual(styles.map((s) => s.textContent), ["@keyframes __cw_spin { to { transform: rotate(360deg); } }"]);

  clock.setTime(T0);
  session.map.set(KEY, JSON.stringify({ n: 2, ts: T0 }));
  const third = load("/login", { sessionStorage: session });
  clock.tick(STALL);
  const overlay = third.document.getElementById("__corlune_watchdog_overlay");
  assert.equal(overlay.getAttribute("role"), "alert");
  assert.equal(overlay.style.cssText, "position:fixed; inset:0; z-index:2147483647; background:#0c0c0e; display:flex; flex-direction:column; align-items:center; justify-content:center; gap:24px; font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Inter,sans-serif");
  const [text, button] = overlay.children;
  assert.equal(text.tagName, "P");
  assert.equal(text.textContent, "Something didn\u2019t load. This can happen after an update.");
  assert.equal(text.style.cssText, "color:rgba(255,255,255,0.72); font-size:15px; margin:0; text-align:center; max-width:340px; line-height:1.5");
  assert.equal(button.tagName, "BUTTON");
  assert.equal(button.getAttribute("type"), "button");
  assert.equal(button.textContent, "Retry");
  assert.equal(button.style.cssText, "height:44px; padding:0 28px; border-radius:10px; border:0; cursor:pointer; background:#c9a962; color:#0c0c0e; font-size:15px; font-weight:600; letter-spacing:0.01em; font-family:inherit");
});

test("recovery overlay waits for the body when the document has none yet", (t) => {
  const clock = withClock(t);
  const session = new FakeStorage({ [KEY]: JSON.stringify({ n: 2, ts: T0 }) });
  const page = load("/login", { sessionStorage: session, body: false, readyState: "loading" });
  clock.tick(STALL);
  assert.equal(page.document.getElementById("__corlune_watchdog_overlay"), null);
  page.document.finishParsing();
  const overlays = page.document.querySelectorAll("#__corlune_watchdog_overlay");
  assert.equal(overlays.length, 1);
  assert.equal(overlays[0].parentNode, page.document.body);
});
