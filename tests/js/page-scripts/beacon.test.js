"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, run, settings, beaconBodies, records, flush, fixture, FakeStorage } = require("./harness.js");

const S = settings();
const T0 = Date.UTC(2026, 0, 1);
const FIX = fixture("beacons.json");
const DEVICE_KEY = "__corlune_device_id";
const TIMESTAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

function withClock(t) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: T0 });
  return t.mock.timers;
}

function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

// One first-stall beacon of the boot watchdog.
function watchdogStall(clock, opts = {}) {
  clock.setTime(T0);
  const page = run(makePage({ url: S.prod_origin + "/login", readyState: "interactive", ...opts }), "boot-watchdog.js");
  clock.tick(25000);
  return page;
}

// The update notifier's check on a page; answers maps command -> answer or Error/text to reject with.
async function updaterCheck(clock, answers, opts = {}) {
  clock.setTime(T0);
  const calls = [];
  const invoke = (cmd) => {
    calls.push(cmd);
    const a = answers[cmd];
    if (a && a.reject !== undefined) return Promise.reject(a.reject);
    return Promise.resolve(a === undefined ? null : a);
  };
  const page = makePage({ url: (opts.origin || S.prod_origin) + "/dashboard", globals: { __SHELL_INTERNALS__: { invoke } }, ...opts });
  run(page, "updater.js");
  clock.tick(1500);
  await flush();
  page.calls = calls;
  return page;
}

const SENDERS = [
  { name: "boot watchdog", endpointOrigin: S.prod_origin, send: async (clock, opts) => watchdogStall(clock, opts) },
  { name: "update notifier", endpointOrigin: S.legacy_origin, send: async (clock, opts) => updaterCheck(clock, {}, { origin: S.legacy_origin, ...opts }) },
];

test("records match the fixtures byte for byte", async (t) => {
  const clock = withClock(t);
  const local = () => new FakeStorage({
    [DEVICE_KEY]: "lx0fixture-abc",
    "vessa-store": JSON.stringify({ state: { currentVessa: { id: "v-42" } }, version: 3 }),
  });

  const stall = watchdogStall(clock, {
    localStorage: local(),
    onLine: false,
    performance: { getEntriesByType: () => [{ type: "reload" }] },
    globals: { __corlune_boot_summary: () => ({ phase: "auth", ms: 1234 }) },
  });
  let sent = await beaconBodies(stall);
  assert.deepEqual(sent.map((b) => [b.endpoint, b.type, b.via]),
    [[S.prod_origin + "/api/monitoring/ingest", "application/json", "beacon"]]);
  assert.equal(sent[0].body, JSON.stringify(FIX.watchdog_first_stall));

  clock.setTime(T0);
  const session = new FakeStorage({ __corlune_boot_watchdog_attempt: JSON.stringify({ n: 2, ts: T0 }) });
  const recovered = makePage({
    url: S.prod_origin + "/dashboard", readyState: "complete", sessionStorage: session,
    localStorage: new FakeStorage({ [DEVICE_KEY]: "lx0fixture-abc" }),
    performance: { navigation: { type: 0 } },
  });
  run(recovered, "boot-watchdog.js");
  clock.tick(250);
  sent = await beaconBodies(recovered);
  assert.deepEqual(sent.map((b) => b.body), [JSON.stringify(FIX.watchdog_recovered)]);

  const offered = { available: true, version: "0.4.29", current_version: "0.4.28", body: "<b>notes</b>" };
  const page = await updaterCheck(clock, {
    check_for_update: offered,
    install_update_and_restart: { reject: "install: Read-only file system (os error 30)" },
  }, { localStorage: local() });
  page.document.querySelector(".__cu-btn").click();
  await flush();
  sent = await beaconBodies(page);
  assert.ok(sent.every((b) => b.endpoint === S.prod_origin + "/api/monitoring/ingest" && b.type === "application/json"));
  const byType = Object.fromEntries(sent.map((b) => [JSON.parse(b.body).error_type, b.body]));
  assert.deepEqual(Object.keys(byType), [
    "desktop_update_check_started", "desktop_update_check_result", "desktop_update_toast_shown",
    "desktop_update_install_started", "desktop_update_install_failed",
  ]);
  assert.equal(byType.desktop_update_check_started, JSON.stringify(FIX.updater_check_started));
  assert.equal(byType.desktop_update_check_result, JSON.stringify(FIX.updater_check_result));
  assert.equal(byType.desktop_update_toast_shown, JSON.stringify(FIX.updater_toast_shown));
  assert.equal(byType.desktop_update_install_failed, JSON.stringify(FIX.updater_install_failed_read_only));

  const refused = await updaterCheck(clock, { check_for_update: { reject: "Command check_for_update not allowed by ACL" } },
    { localStorage: new FakeStorage({ [DEVICE_KEY]: "lx0fixture-abc" }) });
  const refusedBodies = (await beaconBodies(refused)).map((b) => b.body);
  assert.equal(refusedBodies.length, 2);
  assert.equal(refusedBodies[1], JSON.stringify(FIX.updater_check_failed));
});

test("transport: send-beacon first, one keepalive fetch when it is missing, throws or refuses", async (t) => {
  const clock = withClock(t);
  const cases = [
    { sendBeacon: true, beaconCalls: 1, fetches: 0 },
    { sendBeacon: false, beaconCalls: 1, fetches: 1 },
    { sendBeacon: "throws", beaconCalls: 1, fetches: 1 },
    { sendBeacon: "absent", beaconCalls: 0, fetches: 1 },
  ];
  for (const sender of SENDERS) {
    for (const c of cases) {
      const page = await sender.send(clock, { sendBeacon: c.sendBeacon });
      const label = `${sender.name}, sendBeacon ${c.sendBeacon}`;
      // The first beacon of each sender: watchdog stall, notifier check started.
      const events = page.beacons.length + page.fetches.length;
      assert.ok(events > 0, label);
      const perBeacon = c.beaconCalls + c.fetches;
      const count = events / perBeacon;
      assert.equal(page.beacons.length, c.beaconCalls * count, label);
      assert.equal(page.fetches.length, c.fetches * count, label);
      const endpoint = sender.endpointOrigin + "/api/monitoring/ingest";
      for (const b of page.beacons) {
        assert.equal(b.endpoint, endpoint, label);
        assert.equal(b.blob.type, "application/json", label);
      }
      for (const [i, f] of page.fetches.entries()) {
        assert.equal(f.endpoint, endpoint, label);
        const body = page.beacons[i] ? await page.beacons[i].blob.text() : f.init.body;
        assert.deepEqual(plain(f.init), {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body,
          keepalive: true,
        }, label);
      }
    }
  }
});

test("a rejected fallback fetch stays inside the sender", async (t) => {
  const clock = withClock(t);
  const unhandled = [];
  const hook = (reason) => unhandled.push(reason);
  process.on("unhandledRejection", hook);
  try {
    for (const sender of SENDERS) {
      const page = await sender.send(clock, { sendBeacon: false, fetchRejects: true });
      assert.ok(page.fetches.length >= 1);
    }
    await flush();
    await flush();
  } finally {
    process.off("unhandledRejection", hook);
  }
  assert.deepEqual(unhandled, []);
});

test("boot summary: a throwing hook leaves the key out; an unserialisable one drops the beacon", async (t) => {
  const clock = withClock(t);
  const throwing = watchdogStall(clock, { globals: { __corlune_boot_summary: () => { throw new Error("nope"); } } });
  const [rec] = await records(throwing);
  assert.equal(rec.error_type, "desktop_boot_timeout");
  assert.equal("boot_summary" in rec.request_context, false);

  const cyclic = {};
  cyclic.self = cyclic;
  const dropped = watchdogStall(clock, { sendBeacon: false, globals: { __corlune_boot_summary: () => cyclic } });
  assert.equal(dropped.beacons.length, 0);
  assert.equal(dropped.fetches.length, 0);
  // The watchdog goes on regardless.
  assert.equal(dropped.g.location.replaced.length, 1);
  assert.deepEqual(dropped.consoleLines.filter((l) => l.level !== "log"), []);

  const notFunction = watchdogStall(clock, { globals: { __corlune_boot_summary: { phase: "x" } } });
  assert.equal("boot_summary" in (await records(notFunction))[0].request_context, false);
});

test("without local storage: device_id and vessa_id null, nothing stored", async (t) => {
  const clock = withClock(t);
  for (const sender of SENDERS) {
    const local = new FakeStorage({ "vessa-store": JSON.stringify({ currentVessa: { id: "v1" } }) });
    local.throwing = true;
    const page = await sender.send(clock, { localStorage: local });
    const recs = await records(page);
    assert.ok(recs.length > 0);
    for (const r of recs) {
      assert.equal(r.request_context.device_id, null, sender.name);
      if (sender.name === "boot watchdog") assert.equal(r.request_context.vessa_id, null);
    }
    assert.deepEqual([...local.map.keys()], ["vessa-store"], sender.name);
  }
});

test("device identifier: made once per origin, shared by both scripts, never renewed", async (t) => {
  const clock = withClock(t);
  const local = new FakeStorage();
  const stall = watchdogStall(clock, { localStorage: local });
  const id = (await records(stall))[0].request_context.device_id;
  assert.match(id, /^[0-9a-z]+-[0-9a-z]{1,8}$/);
  assert.equal(id.split("-")[0], (T0 + 25000).toString(36));
  assert.equal(local.map.get(DEVICE_KEY), id);

  const check = await updaterCheck(clock, {}, { localStorage: local });
  assert.ok((await records(check)).every((r) => r.request_context.device_id === id));

  const empty = new FakeStorage({ [DEVICE_KEY]: "" });
  const renewed = watchdogStall(clock, { localStorage: empty });
  const fresh = (await records(renewed))[0].request_context.device_id;
  assert.match(fresh, /^[0-9a-z]+-[0-9a-z]{1,8}$/);
  assert.equal(empty.map.get(DEVICE_KEY), fresh);
});

test("vessa_id from the remote app's persisted state", async (t) => {
  const clock = withClock(t);
  const cases = [
    [JSON.stringify({ state: { currentVessa: { id: "v1" } }, version: 0 }), "v1"],
    [JSON.stringify({ currentVessa: { id: "v1" } }), "v1"],
    [JSON.stringify({ state: null, currentVessa: { id: "bare" } }), "bare"],
    [JSON.stringify({ state: { currentVessa: { id: 7 } } }), 7],
    [JSON.stringify({ state: { currentVessa: { id: "" } } }), null],
    [JSON.stringify({ state: { other: 1 } }), null],
    [JSON.stringify(null), null],
    ["not json", null],
    ["", null],
    [undefined, null],
  ];
  for (const [raw, expected] of cases) {
    const local = new FakeStorage(raw === undefined ? {} : { "vessa-store": raw });
    const page = watchdogStall(clock, { localStorage: local });
    assert.deepEqual((await records(page))[0].request_context.vessa_id, expected, String(raw));
  }
});

test("nav_type from navigation timing, then the older numeric type", async (t) => {
  const clock = withClock(t);
  const cases = [
    [{ getEntriesByType: () => [{ type: "back_forward" }], navigation: { type: 1 } }, "back_forward"],
    [{ getEntriesByType: () => [], navigation: { type: 1 } }, "reload"],
    [{ getEntriesByType: () => [], navigation: { type: 2 } }, "back_forward"],
    [{ navigation: { type: 0 } }, "navigate"],
    [{ navigation: { type: 255 } }, "navigate"],
    [{ getEntriesByType: () => [] }, null],
    [undefined, null],
    [{ getEntriesByType: () => { throw new Error("x"); }, navigation: { type: 1 } }, null],
  ];
  for (const [performance, expected] of cases) {
    const page = watchdogStall(clock, { performance });
    assert.equal((await records(page))[0].request_context.nav_type, expected);
  }
});

test("record fields: timestamp form, url first, online null without a navigator", async (t) => {
  const clock = withClock(t);
  const page = watchdogStall(clock, { navigator: null });
  const sent = await beaconBodies(page);
  assert.equal(sent[0].via, "fetch");
  const rec = JSON.parse(sent[0].body);
  assert.deepEqual(Object.keys(rec), ["source", "severity", "error_type", "message", "request_context"]);
  assert.equal(Object.keys(rec.request_context)[0], "url");
  assert.equal(rec.request_context.url, "/login");
  assert.match(rec.request_context.timestamp, TIMESTAMP);
  assert.equal(rec.request_context.online, null);
  assert.equal(rec.request_context.user_agent, null);
});
