"use strict";
// The launch update in vm contexts with a fake bridge and mock timers: the
// 4 s check cap, the progress-aware install watchdog, the status lines, and
// every beacon of the wrapper page against its fixture.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { T0, start, settle, advance, settings, normaliseRecord, fixture } = require("./harness");

const PROD_URL = settings.prod_origin + "/login";
const OFFER = { available: true, version: "0.4.29", current_version: settings.shell_version, body: null };
const never = () => new Promise(() => {});

function beaconTypes(w) {
  return w.beaconRecords().map((r) => r.error_type);
}

function assertBeacon(w, type, fixtureName, nth = 0) {
  const found = w.beacons.filter((b) => JSON.parse(b.body).error_type === type);
  assert.ok(found.length > nth, "beacon " + type + " sent");
  assert.equal(normaliseRecord(found[nth].body), fixture(fixtureName));
}

function warnings(w) {
  return w.console.filter((c) => c[0] === "warn");
}

// Collects unhandled rejections from the page's promises during a test.
function watchRejections(t) {
  const seen = [];
  const onRejection = (reason) => seen.push(reason);
  process.on("unhandledRejection", onRejection);
  t.after(() => process.off("unhandledRejection", onRejection));
  return seen;
}

test("no script bridge: one skipped beacon, then the navigation at once", async (t) => {
  for (const [bridge, name] of [[false, "check-skipped-no-internals"], ["no-invoke", "check-skipped-no-invoke"]]) {
    const w = start(t, { bridge });
    w.load();
    await settle();
    assert.deepEqual(beaconTypes(w), ["desktop_update_check_skipped"]);
    assertBeacon(w, "desktop_update_check_skipped", name);
    assert.equal(w.beacons[0].url, settings.prod_origin + "/api/monitoring/ingest");
    assert.equal(w.beacons[0].type, "application/json");
    assert.deepEqual(w.el("loading-status").history, ["Connecting to Corlune\u2026"]);
    assert.deepEqual(w.navigations.map((n) => [n.url, n.at]), [[PROD_URL, T0]]);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("check answers null within the cap: result beacon, no install", async (t) => {
  const w = start(t, {
    commands: { check_for_update: () => new Promise((r) => setTimeout(() => r(null), 3999)) }
  });
  w.load();
  await advance(t, 3999);
  assert.deepEqual(beaconTypes(w), ["desktop_update_check_started", "desktop_update_check_result"]);
  assertBeacon(w, "desktop_update_check_started", "check-started");
  assertBeacon(w, "desktop_update_check_result", "check-result-none");
  assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update"]);
  assert.deepEqual(w.el("loading-status").history,
    ["Checking for updates\u2026", "Connecting to Corlune\u2026"]);
  assert.equal(w.navigations[0].at, T0 + 3999);
});

test("a check answering after 4000 ms is ignored, even with an update", async (t) => {
  const seen = watchRejections(t);
  for (const late of [() => Promise.resolve(OFFER), () => Promise.reject("late failure")]) {
    const w = start(t, {
      commands: { check_for_update: () => new Promise((r) => setTimeout(r, 4001)).then(late) }
    });
    w.load();
    await advance(t, 3999);
    assert.equal(w.navigations.length, 0);
    await advance(t, 1);
    assert.equal(w.navigations.length, 1);
    await advance(t, 5000);
    assert.deepEqual(beaconTypes(w), ["desktop_update_check_started", "desktop_update_check_result"]);
    assertBeacon(w, "desktop_update_check_result", "check-result-none");
    assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update"]);
    w.commitNavigation();
    t.mock.timers.reset();
  }
  await settle();
  assert.deepEqual(seen, []);
});

test("check failures: check_failed beacon with the error text, no result beacon", async (t) => {
  const cases = [
    ["error sending request: connection refused", "error sending request: connection refused"],
    [new Error("error sending request: connection refused"), "error sending request: connection refused"],
    [new Error(""), "Error"],
    [{ code: 7 }, "[object Object]"]
  ];
  for (const [rejection, detail] of cases) {
    const w = start(t, { commands: { check_for_update: () => Promise.reject(rejection) } });
    w.load();
    await settle();
    assert.deepEqual(beaconTypes(w), ["desktop_update_check_started", "desktop_update_check_failed"]);
    const record = w.beaconRecords()[1];
    assert.equal(record.request_context.error_detail, detail);
    if (detail.startsWith("error sending")) assertBeacon(w, "desktop_update_check_failed", "check-failed");
    const warn = warnings(w);
    assert.equal(warn.length, 1);
    assert.equal(warn[0][1], "[desktop-shell] auto-update skipped (non-fatal):");
    assert.equal(w.navigations.length, 1);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("the check command throwing synchronously is a check failure too", async (t) => {
  const w = start(t, { commands: { check_for_update: () => { throw new Error("bridge gone"); } } });
  w.load();
  await settle();
  assert.equal(w.beaconRecords()[1].request_context.error_detail, "bridge gone");
  assert.equal(w.navigations.length, 1);
});

test("install with no progress falls through between 15000 and 15500 ms", async (t) => {
  const w = start(t, { commands: { check_for_update: async () => OFFER, install_update_and_restart: never } });
  w.load();
  await settle();
  assert.equal(w.status(), "Updating Corlune to v0.4.29\u2026");
  assert.deepEqual(beaconTypes(w),
    ["desktop_update_check_started", "desktop_update_check_result", "desktop_update_install_started"]);
  assertBeacon(w, "desktop_update_check_result", "check-result-offered");
  assertBeacon(w, "desktop_update_install_started", "install-started");
  assert.equal(w.listeners.length, 1);
  assert.equal(w.listeners[0].name, "update-download-progress");
  // Subscribed before the install started.
  assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update", "install_update_and_restart"]);

  await advance(t, 14999, 500);
  assert.equal(w.navigations.length, 0);
  await advance(t, 501, 1);
  assert.equal(w.navigations.length, 1);
  const after = w.navigations[0].at - T0;
  assert.ok(after >= 15000 && after <= 15500, "fell through at " + after);
  assert.equal(warnings(w)[0][1],
    "[desktop-shell] update install watchdog fell through (no progress received) \u2014 launching current build");
  assertBeacon(w, "desktop_update_install_stalled", "install-stalled-no-progress");
  assert.equal(w.listeners[0].unlistened, true);
});

test("steady progress is cut off at the 180 s ceiling", async (t) => {
  const w = start(t, { commands: { check_for_update: async () => OFFER, install_update_and_restart: never } });
  w.load();
  await settle();
  const handler = w.listeners[0].handler;
  let downloaded = 0;
  for (let s = 1; s <= 200 && w.navigations.length === 0; s++) {
    await advance(t, 1000, 500);
    downloaded = Math.min(s * 10, 9990);
    handler({ event: "update-download-progress", payload: { downloaded, total: 10000 } });
  }
  const at = w.navigations[0].at - T0;
  assert.ok(at >= 180000 && at <= 180500, "fell through at " + at);
  assert.match(warnings(w)[0][1], /\(stalled mid-download\)/);
  const stalled = w.beaconRecords().find((r) => r.error_type === "desktop_update_install_stalled");
  assert.equal(stalled.request_context.saw_progress, true);
  assert.equal(stalled.request_context.total_bytes, 10000);
  // Progress after the fall-through changes nothing on the page.
  handler({ payload: { downloaded: 10000, total: 10000 } });
  assert.equal(w.status(), "Connecting to Corlune\u2026");
});

test("a download that stalls midway falls through 15 s after its last progress", async (t) => {
  const w = start(t, { commands: { check_for_update: async () => OFFER, install_update_and_restart: never } });
  w.load();
  await settle();
  const handler = w.listeners[0].handler;
  await advance(t, 10250, 250);
  handler({ payload: { downloaded: 4000, total: 10000 } });
  await advance(t, 14750, 250);
  assert.equal(w.navigations.length, 0, "not before 15 s without progress");
  await advance(t, 1000, 250);
  assert.equal(w.navigations.length, 1);
  // Seen at the next 500 ms tick of the watchdog.
  const at = w.navigations[0].at - T0;
  assert.ok(at >= 25250 && at <= 25750, "fell through at " + at);
  assertBeacon(w, "desktop_update_install_stalled", "install-stalled-mid-download");
});

test("progress status lines", async (t) => {
  const cases = [
    [[{ downloaded: 2500, total: 10000 }], "Updating Corlune\u2026 25%"],
    [[{ downloaded: 1, total: 200 }], "Updating Corlune\u2026 1%"],
    [[{ downloaded: 12500, total: 10000 }], "Updating Corlune\u2026 100%"],
    [[{ downloaded: 5000, total: null }], "Updating Corlune\u2026 downloading\u2026"],
    [[{ downloaded: 5000, total: 0 }], "Updating Corlune\u2026 downloading\u2026"],
    [[{ downloaded: 1000, total: 8000 }, { downloaded: 2000, total: null }], "Updating Corlune\u2026 25%"],
    [[{ downloaded: 2000, total: 8000 }, { total: 8000 }], "Updating Corlune\u2026 25%"]
  ];
  for (const [payloads, want] of cases) {
    const w = start(t, { commands: { check_for_update: async () => OFFER, install_update_and_restart: never } });
    w.load();
    await settle();
    for (const payload of payloads) w.listeners[0].handler({ payload });
    assert.equal(w.status(), want, JSON.stringify(payloads));
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("an event without a payload is not progress", async (t) => {
  const w = start(t, { commands: { check_for_update: async () => OFFER, install_update_and_restart: never } });
  w.load();
  await settle();
  await advance(t, 10000, 500);
  w.listeners[0].handler({ event: "update-download-progress" });
  w.listeners[0].handler({ payload: null });
  await advance(t, 5500, 500);
  assert.equal(w.navigations.length, 1);
  assertBeacon(w, "desktop_update_install_stalled", "install-stalled-no-progress");
});

test("install rejects at once: install_failed, listener removed, watchdog stopped", async (t) => {
  const w = start(t, {
    commands: {
      check_for_update: async () => OFFER,
      install_update_and_restart: () => Promise.reject("signature verification failed")
    }
  });
  w.load();
  await settle();
  assertBeacon(w, "desktop_update_install_failed", "install-failed");
  assert.equal(w.listeners[0].unlistened, true);
  assert.equal(w.navigations.length, 1);
  assert.deepEqual(warnings(w).map((c) => c.slice(1)),
    [["[desktop-shell] auto-update skipped (non-fatal):", "signature verification failed"]]);
  assert.equal(w.page.intervals.size, 0, "watchdog interval stopped");
});

test("an offered update without a version", async (t) => {
  const w = start(t, {
    commands: { check_for_update: async () => ({ available: true, version: "" }), install_update_and_restart: never }
  });
  w.load();
  await settle();
  assert.equal(w.status(), "Updating Corlune to v\u2026");
  const [, result, started] = w.beaconRecords();
  assert.equal(result.request_context.update_version, null);
  assert.equal(result.request_context.available, true);
  assert.equal(started.request_context.to_version, null);
  assert.equal(started.request_context.from_version, settings.shell_version);
});

test("answers that are not an offered update", async (t) => {
  for (const answer of [{ available: false, version: "0.4.29" }, "0.4.29", 1, []]) {
    const w = start(t, { commands: { check_for_update: async () => answer, install_update_and_restart: never } });
    w.load();
    await settle();
    assert.equal(w.beaconRecords()[1].request_context.available, false, JSON.stringify(answer));
    assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update"]);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("progress subscription refused: wait without progress, 15 s window", async (t) => {
  const w = start(t, {
    commands: { check_for_update: async () => OFFER, install_update_and_restart: never },
    listen: () => Promise.reject(new Error("Command plugin:event|listen not allowed by ACL"))
  });
  w.load();
  await settle();
  assert.deepEqual(warnings(w)[0].slice(1),
    ["[desktop-shell] progress listener unavailable:", "Command plugin:event|listen not allowed by ACL"]);
  await advance(t, 15500, 500);
  assert.equal(w.navigations.length, 1);
  assert.equal(w.beaconRecords().at(-1).error_type, "desktop_update_install_stalled");
});

// The subscription is waited for at most one no-progress window, and that
// window counts from the start of the install stage whatever the subscription
// costs: with no progress at all the wait ends within 15000 ms plus one
// watchdog tick of the stage's start.
test("a slow or silent progress subscription: bounded wait, the stall window from the stage's start", async (t) => {
  const cases = [
    { name: "settles after 14 s", checkAfter: 0, settlesAfter: 14000 },
    { name: "check answers after 3 s, settles after 14 s", checkAfter: 3000, settlesAfter: 14000 },
    { name: "settles after 20 s", checkAfter: 0, settlesAfter: 20000 },
    { name: "never settles", checkAfter: 0, settlesAfter: null }
  ];
  for (const c of cases) {
    const subscriptions = [];
    const w = start(t, {
      commands: {
        check_for_update: async () => {
          if (c.checkAfter) await new Promise((r) => setTimeout(r, c.checkAfter));
          return OFFER;
        },
        install_update_and_restart: never
      },
      listen: (name, handler) => {
        const sub = { name, handler, unlistened: 0 };
        subscriptions.push(sub);
        if (c.settlesAfter === null) return never();
        return new Promise((r) => setTimeout(() => r(() => { sub.unlistened++; }), c.settlesAfter));
      }
    });
    // Mock time since the page loaded, moved forward to a given moment.
    let now = 0;
    const until = (ms, step) => {
      const d = ms - now;
      now = Math.max(now, ms);
      return d > 0 ? advance(t, d, step) : settle();
    };
    const stage = c.checkAfter;
    const installAt = stage + Math.min(c.settlesAfter === null ? Infinity : c.settlesAfter, 15000);
    w.load();
    await until(installAt - 1, 250);
    assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update"], c.name);
    assert.equal(w.status(), "Updating Corlune to v0.4.29\u2026", c.name);
    await until(installAt, 1);
    assert.deepEqual(w.invokes.map((i) => [i.cmd, i.at - T0]),
      [["check_for_update", 0], ["install_update_and_restart", installAt]], c.name);
    assert.deepEqual(beaconTypes(w).slice(-1), ["desktop_update_install_started"], c.name);

    await until(stage + 14999, 250);
    assert.equal(w.navigations.length, 0, c.name + ": the whole window from the stage's start");
    await until(stage + 15500, 1);
    assert.equal(w.navigations.length, 1, c.name + ": fell through within 15500 ms of the stage's start");
    const fellThrough = w.navigations[0].at - T0 - stage;
    assert.ok(fellThrough >= 15000 && fellThrough <= 15500, c.name + ": fell through " + fellThrough + " ms after the stage began");
    assertBeacon(w, "desktop_update_install_stalled", "install-stalled-no-progress");

    // A subscription that arrives late is removed again; none is left behind.
    await until(now + 10000, 500);
    if (c.settlesAfter !== null) assert.equal(subscriptions[0].unlistened, 1, c.name);
    if (c.settlesAfter === null) {
      assert.deepEqual(warnings(w)[0].slice(1),
        ["[desktop-shell] progress listener unavailable:", "no answer within 15000 ms"], c.name);
    }
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("an install failing after the fall-through leaves no unhandled rejection", async (t) => {
  const seen = watchRejections(t);
  const w = start(t, {
    commands: {
      check_for_update: async () => OFFER,
      install_update_and_restart: () => new Promise((_, reject) => setTimeout(() => reject("too late"), 20000))
    }
  });
  w.load();
  await advance(t, 15500, 500);
  assert.equal(w.navigations.length, 1);
  assert.deepEqual(beaconTypes(w).slice(-1), ["desktop_update_install_stalled"]);
  assert.equal(w.page.intervals.size, 0, "watchdog interval stopped");
  w.commitNavigation();
  await advance(t, 10000, 500);
  await settle();
  assert.deepEqual(seen, []);
});

test("beacon transport: sendBeacon first, one keepalive fetch when it fails", async (t) => {
  const cases = [
    ["accepted", { sendBeacon: () => true }, 0],
    ["refused", { sendBeacon: () => false }, 1],
    ["throws", { sendBeacon: () => { throw new Error("queue full"); } }, 1],
    ["absent", { noSendBeacon: true }, 1],
    ["absent, fetch rejects", { noSendBeacon: true, fetch: () => Promise.reject(new TypeError("Load failed")) }, 1]
  ];
  const seen = watchRejections(t);
  for (const [label, options, fetches] of cases) {
    const w = start(t, Object.assign({ bridge: false }, options));
    w.load();
    await settle();
    const posts = w.fetches.filter((f) => f.init && f.init.method === "POST");
    assert.equal(posts.length, fetches, label);
    if (fetches) {
      const init = posts[0].init;
      assert.equal(posts[0].url, settings.prod_origin + "/api/monitoring/ingest");
      assert.deepEqual(Object.keys(init), ["method", "headers", "body", "keepalive"]);
      assert.equal(init.headers["Content-Type"], "application/json");
      assert.equal(init.keepalive, true);
      assert.equal(normaliseRecord(init.body), fixture("check-skipped-no-internals"), label);
      if (!options.noSendBeacon) assert.equal(w.beacons[0].body, init.body, "same body both ways");
    }
    assert.equal(w.navigations.length, 1, label);
    w.commitNavigation();
    t.mock.timers.reset();
  }
  await settle();
  assert.deepEqual(seen, []);
});
