"use strict";
// The wrapper page controller in vm contexts with fakes and mock timers:
// start-up, the navigation stall watchdog over reloads, connectivity,
// Retry, Open in Browser, the development target and the device identifier.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { T0, start, settle, advance, settings } = require("./harness");

const PROD_URL = settings.prod_origin + "/login";
const BOOT_KEY = "__corlune_boot_started_at";
const RELOADS_KEY = "__corlune_stall_reloads";
const noUpdate = { check_for_update: async () => null };

function navTimes(w) {
  return w.navigations.map((n) => n.at - T0);
}

test("production start: pre-warm, statuses, badge, then /login", async (t) => {
  let checkResolve;
  const w = start(t, {
    commands: { check_for_update: () => new Promise((r) => { checkResolve = r; }) }
  });
  w.load();
  await settle();
  assert.equal(w.el("loading-status").textContent, "Checking for updates\u2026");
  assert.deepEqual(w.activeScreens(), ["loading"]);
  assert.equal(w.page.document.querySelectorAll(".version-badge")[0].textContent, "v" + settings.shell_version);

  const prewarm = w.fetches[0];
  assert.equal(prewarm.url, settings.prod_origin + "/api/health");
  // keepalive: the engine drops a request still waiting for its connection
  // when the page navigates or reloads, and a quick launch update navigates
  // that soon.
  assert.deepEqual({ ...prewarm.init }, { cache: "no-store", credentials: "omit", keepalive: true });
  assert.equal(w.invokes[0].cmd, "check_for_update");

  checkResolve(null);
  await settle();
  assert.equal(w.status(), "Connecting to Corlune\u2026");
  assert.deepEqual(w.navigations.map((n) => n.url), [PROD_URL]);
  assert.equal(w.sessionStorage.getItem(BOOT_KEY), String(T0));
  // Only the pre-warm went out by fetch: the beacons used sendBeacon.
  assert.equal(w.fetches.length, 1);
});

test("without scripts' help the page opens on the loading screen", async (t) => {
  const w = start(t);
  w.load({ bridge: false });
  // The loading screen is the active one from the document itself.
  const screens = w.page.document.querySelectorAll(".screen");
  assert.deepEqual(screens.map((s) => s.id), ["loading", "error"]);
  assert.deepEqual(w.activeScreens(), ["loading"]);
});

// A navigation that never completes: the page is never left, the stall check
// reloads twice, then the deadline shows the error screen. The same timeline
// holds with boot-policy.js missing (the inline copy).
for (const withBootPolicy of [true, false]) {
  test(`stall timeline 6 s / 12 s / 30 s (boot-policy.js ${withBootPolicy ? "present" : "absent"})`, async (t) => {
    const w = start(t, { bridge: false, withBootPolicy });
    w.load();
    await settle();
    assert.deepEqual(navTimes(w), [0]);

    await advance(t, 5950);
    assert.equal(w.reloads.length, 0);
    await advance(t, 50);
    assert.deepEqual(w.reloads.map((r) => r.at - T0), [6000]);
    await settle();
    assert.equal(w.sessionStorage.getItem(RELOADS_KEY), "1");
    assert.equal(w.sessionStorage.getItem(BOOT_KEY), String(T0), "anchor kept across the reload");

    await advance(t, 29999 - 6000);
    assert.deepEqual(w.reloads.map((r) => r.at - T0), [6000, 12000], "no third reload");
    assert.deepEqual(navTimes(w), [0, 6000, 12000]);
    assert.deepEqual(w.activeScreens(), ["loading"]);

    await advance(t, 1);
    assert.deepEqual(w.activeScreens(), ["error"]);
    assert.equal(w.el("error-title").textContent, "Unable to connect");
    assert.equal(w.el("error-message").textContent, "The Corlune server took too long to respond.");
    assert.equal(w.el("error-detail").textContent,
      "The server may be temporarily unavailable. Please try again in a moment.");
    assert.equal(w.el("error-detail").style.display, "block");

    await advance(t, 60000, 1000);
    assert.equal(w.reloads.length, 2);
    assert.equal(w.navigations.length, 3);
  });
}

test("navigation start does not disarm the watchdog; leaving the page does", async (t) => {
  const w = start(t, { bridge: false });
  w.load();
  await settle();
  // The engine fires beforeunload right after location.href is set.
  w.dispatch("beforeunload");
  await advance(t, 6000);
  assert.equal(w.reloads.length, 1, "stall check still armed after beforeunload");
  await settle();

  // The reloaded page's navigation commits: the page goes and the boot ends.
  w.commitNavigation();
  assert.equal(w.sessionStorage.getItem(BOOT_KEY), null);
  assert.equal(w.sessionStorage.getItem(RELOADS_KEY), null);
  await advance(t, 40000, 1000);
  assert.equal(w.reloads.length, 1);
  assert.deepEqual(w.activeScreens(), ["loading"]);
});

test("a navigate after the deadline shows the error at once and still navigates", async (t) => {
  const w = start(t, { bridge: false });
  w.sessionStorage.setItem(BOOT_KEY, String(T0 - 31000));
  w.sessionStorage.setItem(RELOADS_KEY, "2");
  w.load();
  await settle();
  assert.deepEqual(w.navigations.map((n) => n.url), [PROD_URL]);
  await advance(t, 1);
  assert.deepEqual(w.activeScreens(), ["error"]);
});

test("Retry starts a fresh boot window with no reloads spent", async (t) => {
  const w = start(t, { bridge: false });
  w.load();
  await advance(t, 30000, 500);
  assert.deepEqual(w.activeScreens(), ["error"]);
  assert.equal(w.reloads.length, 2);

  w.el("retry-btn").click();
  await settle();
  assert.deepEqual(w.activeScreens(), ["loading"]);
  assert.equal(w.status(), "Connecting to Corlune\u2026");
  assert.equal(w.navigations.at(-1).url, PROD_URL);
  assert.equal(w.sessionStorage.getItem(BOOT_KEY), String(T0 + 30000));
  assert.equal(w.sessionStorage.getItem(RELOADS_KEY), null);

  await advance(t, 6000);
  assert.equal(w.reloads.length, 3, "a stall reload is available again");
  await advance(t, 24000, 500);
  assert.deepEqual(w.activeScreens(), ["error"]);
  assert.equal(w.reloads.length, 4);
});

// The shell opens the page with screen=error when pages of the window kept
// failing: the error screen at once, with Retry, and nothing of the boot
// (no pre-warm, launch update or navigation) until the user asks.
const errorScreenCases = [
  { what: "production", search: "?screen=error", left: "/index.html", target: PROD_URL },
  { what: "development target kept", search: "?target=http%3A%2F%2Flocalhost%3A3000%2Fdev&screen=error",
    left: "/index.html?target=http%3A%2F%2Flocalhost%3A3000%2Fdev", target: "http://localhost:3000/dev" },
];
for (const c of errorScreenCases) {
  test(`screen=error shows the error screen with Retry and boots only on Retry (${c.what})`, async (t) => {
    const w = start(t, { commands: noUpdate });
    w.load({ search: c.search });
    await settle();
    assert.deepEqual(w.activeScreens(), ["error"]);
    assert.equal(w.el("error-title").textContent, "Unable to connect");
    assert.equal(w.el("error-message").textContent,
      "The app server could not be reached. Please check your connection and try again.");
    assert.equal(w.el("error-detail").style.display, "none");
    assert.equal(w.page.document.querySelectorAll(".version-badge")[0].textContent, "v" + settings.shell_version);
    // The parameter leaves the page's address, so a reload starts the page as usual.
    assert.deepEqual(w.replacedAddresses, [c.left]);

    await advance(t, 60000, 1000);
    assert.deepEqual(w.activeScreens(), ["error"]);
    assert.deepEqual({ fetches: w.fetches, invokes: w.invokes, beacons: w.beacons, navigations: w.navigations, reloads: w.reloads },
      { fetches: [], invokes: [], beacons: [], navigations: [], reloads: [] });

    w.el("retry-btn").click();
    await settle();
    assert.deepEqual(w.activeScreens(), ["loading"]);
    assert.deepEqual(w.navigations.map((n) => n.url), [c.target]);
    // The navigation stalls: the stall check reloads the page, which boots as
    // at start (launch update, then the same target).
    await advance(t, 6000);
    assert.equal(w.reloads.length, 1);
    await settle();
    assert.deepEqual(w.activeScreens(), ["loading"]);
    assert.deepEqual(w.invokes.map((i) => i.cmd), ["check_for_update"]);
    assert.deepEqual(w.navigations.map((n) => n.url), [c.target, c.target]);
  });
}

test("only screen=error asks for the error screen", async (t) => {
  for (const search of ["?screen=loading", "?screen=errors", "?error", "?screen="]) {
    const w = start(t, { commands: noUpdate });
    w.load({ search });
    await settle();
    assert.deepEqual(w.activeScreens(), ["loading"], search);
    assert.deepEqual(w.navigations.map((n) => n.url), [PROD_URL], search);
    assert.deepEqual(w.replacedAddresses, [], search);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("online after the deadline keeps the error screen", async (t) => {
  const w = start(t, { bridge: false });
  w.load();
  await advance(t, 30000, 500);
  const navs = w.navigations.length;
  w.dispatch("online");
  await advance(t, 2000);
  assert.deepEqual(w.activeScreens(), ["error"]);
  assert.equal(w.navigations.length, navs);
});

test("online within the deadline reconnects 1000 ms later from the same anchor", async (t) => {
  const w = start(t, { bridge: false });
  w.load();
  await advance(t, 2000);
  w.dispatch("offline");
  assert.deepEqual(w.activeScreens(), ["error"]);
  assert.equal(w.el("error-title").textContent, "You're offline");
  assert.equal(w.el("error-message").textContent,
    "No internet connection detected. Connect to the internet and the app will reconnect automatically.");
  assert.equal(w.el("error-detail").style.display, "none");

  w.dispatch("online");
  assert.deepEqual(w.activeScreens(), ["loading"]);
  assert.equal(w.status(), "Connection restored. Reconnecting\u2026");
  await advance(t, 950);
  assert.equal(w.navigations.length, 1);
  await advance(t, 50);
  assert.deepEqual(navTimes(w), [0, 3000]);
  assert.equal(w.sessionStorage.getItem(BOOT_KEY), String(T0), "a reconnect never moves the anchor");
  // The re-armed deadline still ends the boot 30 s after the first navigate.
  await advance(t, 27000 - 1, 500);
  assert.deepEqual(w.activeScreens(), ["loading"]);
  await advance(t, 1);
  assert.deepEqual(w.activeScreens(), ["error"]);
});

test("online during the launch update navigates without waiting for it", async (t) => {
  const w = start(t, { commands: { check_for_update: () => new Promise(() => {}) } });
  w.load();
  await settle();
  w.dispatch("online");
  await advance(t, 1000);
  assert.deepEqual(w.navigations.map((n) => n.url), [PROD_URL]);
  assert.equal(w.navigations[0].at, T0 + 1000);
  // The check's cap then ends the launch update and the chain navigates again.
  await advance(t, 3000);
  assert.equal(w.navigations.length, 2);
});

test("offline during the launch update; the following navigate brings the loading screen back", async (t) => {
  const w = start(t, { commands: { check_for_update: () => new Promise(() => {}) } });
  w.online = false;
  w.load();
  await settle();
  w.dispatch("offline");
  assert.deepEqual(w.activeScreens(), ["error"]);
  await advance(t, 4000);
  assert.deepEqual(w.activeScreens(), ["loading"]);
  assert.equal(w.navigations.length, 1);
  // Timers stay armed while offline: the stall check still reloads, and the
  // deadline uses the offline texts of the timeout.
  await advance(t, 6000);
  assert.equal(w.reloads.length, 1);
  // Each reloaded page runs the 4 s check again; the deadline counts from
  // the first navigate at +4 s.
  await advance(t, 34000 - 10000 - 1, 500);
  assert.deepEqual(w.activeScreens(), ["loading"]);
  await advance(t, 1);
  assert.deepEqual(w.activeScreens(), ["error"]);
  assert.equal(w.el("error-title").textContent, "You're offline");
  assert.equal(w.el("error-message").textContent,
    "No internet connection detected. Connect to the internet and try again.");
});

test("without session storage each navigate gets a full deadline and no uncounted reloads", async (t) => {
  const w = start(t, { bridge: false });
  w.sessionStorage.failing = true;
  w.load();
  await advance(t, 29999, 500);
  assert.equal(w.reloads.length, 0);
  assert.deepEqual(w.activeScreens(), ["loading"]);
  await advance(t, 1);
  assert.deepEqual(w.activeScreens(), ["error"]);
  w.el("retry-btn").click();
  await advance(t, 29999, 500);
  assert.deepEqual(w.activeScreens(), ["loading"]);
  await advance(t, 1);
  assert.deepEqual(w.activeScreens(), ["error"]);
});

test("unreadable session values count as no anchor and no reloads", async (t) => {
  const w = start(t, { bridge: false });
  w.sessionStorage.setItem(BOOT_KEY, "not-a-number");
  w.sessionStorage.setItem(RELOADS_KEY, "many");
  w.load();
  await advance(t, 6000);
  assert.equal(w.reloads.length, 1);
  assert.equal(w.sessionStorage.getItem(RELOADS_KEY), "1");
});

test("the development target is honoured only as an http(s) address", async (t) => {
  const cases = [
    ["?target=http%3A%2F%2Flocalhost%3A3001%2Fdashboard", "http://localhost:3001/dashboard"],
    ["?target=" + encodeURIComponent("https://staging.example/login?x=1"), "https://staging.example/login?x=1"],
    ["?target=" + encodeURIComponent("javascript:alert(1)"), PROD_URL],
    ["?target=" + encodeURIComponent("file:///etc/passwd"), PROD_URL],
    ["?target=" + encodeURIComponent("corlune://localhost/index.html"), PROD_URL],
    ["?target=not%20a%20url", PROD_URL],
    ["?target=", PROD_URL],
    ["", PROD_URL]
  ];
  for (const [search, want] of cases) {
    const w = start(t, { bridge: false, search });
    w.load();
    await settle();
    assert.deepEqual(w.navigations.map((n) => n.url), [want], search);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("development mode: beacons go to the dev server when it answers, else production", async (t) => {
  const search = "?target=" + encodeURIComponent("http://localhost:3000/login");
  const cases = [
    // The server's 404 reaches the page only as an opaque status 0.
    ["dev answers 404", () => Promise.resolve({ status: 404 }), "http://localhost:3000",
      ["[resolveApiUrl] http://localhost:3000 responded with 0"]],
    ["dev refuses", (url) => url.startsWith("http://localhost:3000")
      ? Promise.reject(new TypeError("Load failed")) : Promise.resolve({ status: 0 }),
      settings.prod_origin,
      ["[resolveApiUrl] http://localhost:3000 failed: Load failed",
        `[resolveApiUrl] ${settings.prod_origin} responded with 0`]],
    ["both refuse", () => Promise.reject(new TypeError("Load failed")), settings.prod_origin,
      ["[resolveApiUrl] http://localhost:3000 failed: Load failed",
        `[resolveApiUrl] ${settings.prod_origin} failed: Load failed`]]
  ];
  for (const [label, fetchImpl, origin, lines] of cases) {
    const w = start(t, { bridge: false, search, fetch: fetchImpl });
    w.load();
    await settle();
    assert.equal(w.beacons.length, 1, label);
    assert.equal(w.beacons[0].url, origin + "/api/monitoring/ingest", label);
    const probes = w.fetches.filter((f) => f.init && f.init.mode === "no-cors");
    assert.equal(probes[0].url, "http://localhost:3000/api/health", label);
    assert.equal(probes[0].init.credentials, "omit");
    assert.deepEqual(w.console.filter((c) => c[0] === "log").map((c) => c[1]), lines, label);
    // The pre-warm goes to production also in development.
    assert.equal(w.fetches[0].url, settings.prod_origin + "/api/health");
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("development probe gives up on a silent dev server after 3000 ms", async (t) => {
  const search = "?target=" + encodeURIComponent("http://localhost:3000/login");
  const w = start(t, {
    bridge: false,
    search,
    fetch: (url, init) => {
      if (!url.startsWith("http://localhost:3000") || !init.signal) return Promise.resolve({ status: 200 });
      return new Promise((resolve, reject) => {
        init.signal.addEventListener("abort", () => reject(new Error("The operation was aborted.")));
      });
    }
  });
  w.load();
  await settle();
  assert.equal(w.navigations.length, 1, "the navigation does not wait for the beacon");
  await advance(t, 2999);
  assert.equal(w.beacons.length, 0);
  await advance(t, 1);
  assert.equal(w.beacons.length, 1);
  assert.equal(w.beacons[0].url, settings.prod_origin + "/api/monitoring/ingest");
  assert.deepEqual(w.console.filter((c) => c[0] === "log").map((c) => c[1]), [
    "[resolveApiUrl] http://localhost:3000 failed: The operation was aborted.",
    `[resolveApiUrl] ${settings.prod_origin} responded with 0`
  ]);
});

test("Open in Browser: opener first, window.open as fallback, web addresses only", async (t) => {
  const cases = [
    ["before any navigate, opener present", { commands: { check_for_update: () => new Promise(() => {}) } },
      [PROD_URL], []],
    ["opener rejects", { commands: noUpdate, shellOpen: () => Promise.reject(new Error("no handler")) },
      [PROD_URL], [[PROD_URL, "_blank", "noopener,noreferrer"]]],
    ["opener throws", { commands: noUpdate, shellOpen: () => { throw new Error("boom"); } },
      [PROD_URL], [[PROD_URL, "_blank", "noopener,noreferrer"]]],
    ["no bridge", { bridge: false }, [], [[PROD_URL, "_blank", "noopener,noreferrer"]]],
    ["dev target", { bridge: false, search: "?target=" + encodeURIComponent("http://localhost:3002/x") },
      [], [["http://localhost:3002/x", "_blank", "noopener,noreferrer"]]]
  ];
  for (const [label, options, opened, windowOpens] of cases) {
    const w = start(t, options);
    w.load();
    await settle();
    w.el("open-browser-btn").click();
    await settle();
    assert.deepEqual(w.opened, opened, label);
    assert.deepEqual(w.windowOpens, windowOpens, label);
    const failed = w.console.filter((c) => c[1] === "[desktop-shell] Failed to open in browser:");
    assert.equal(failed.length, label.startsWith("opener r") || label.startsWith("opener t") ? 1 : 0, label);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

// --- device identifier ---

async function firstBeaconDeviceId(w) {
  await settle();
  return JSON.parse(w.beacons[0].body).request_context.device_id;
}

test("device identifier: stored values kept or replaced", async (t) => {
  const uuid = "6f1c2a4e-93b0-4d57-a1e2-0c9d8e7f6a5b";
  const cases = [
    [undefined, "00000000-0000-4000-8000-000000000001", true],
    ["abcdefgh", "00000000-0000-4000-8000-000000000001", true],
    ["abcdefghi", "abcdefghi", false],
    [42, "00000000-0000-4000-8000-000000000001", true],
    [1234567890123, "00000000-0000-4000-8000-000000000001", true],
    [uuid, uuid, false]
  ];
  for (const [stored, want, written] of cases) {
    const w = start(t, { commands: noUpdate });
    const data = new Map();
    if (stored !== undefined) data.set("__corlune_device_id_v1", stored);
    w.durable.files.set("device.json", data);
    w.load();
    assert.equal(await firstBeaconDeviceId(w), want, String(stored));
    assert.equal(JSON.stringify(w.durable.loads[0]), '{"name":"device.json","options":{"autoSave":true}}');
    assert.equal(w.durable.loads.length, 1, "one store per page");
    assert.equal(data.get("__corlune_device_id_v1"), want);
    assert.deepEqual(w.savedFiles["device.json"], written ? { __corlune_device_id_v1: want } : undefined);
    w.commitNavigation();
    t.mock.timers.reset();
  }
});

test("device identifier: one per machine, kept across a restart", async (t) => {
  const w = start(t, { commands: noUpdate });
  w.load();
  await settle();
  const ids = new Set(w.beaconRecords().map((r) => r.request_context.device_id));
  assert.equal(w.beacons.length, 2, "check started and result");
  assert.deepEqual([...ids], ["00000000-0000-4000-8000-000000000001"], "first-run beacons share one id");
  assert.equal(w.uuidCount, 1);

  w.restart();
  w.load();
  await settle();
  assert.deepEqual([...new Set(w.beaconRecords().map((r) => r.request_context.device_id))],
    ["00000000-0000-4000-8000-000000000001"]);
  assert.equal(w.uuidCount, 1);
});

test("device identifier failures give device_id null; fallbacks without the bridge or crypto", async (t) => {
  // The store refuses to load.
  let w = start(t, { commands: noUpdate });
  w.durable.failLoad = "Command plugin:store|load not allowed by ACL";
  w.load();
  assert.equal(await firstBeaconDeviceId(w), null);
  w.commitNavigation();
  t.mock.timers.reset();

  // No bridge: local storage stands in for the durable store.
  w = start(t, { bridge: false });
  w.load();
  assert.equal(await firstBeaconDeviceId(w), "00000000-0000-4000-8000-000000000001");
  assert.equal(w.localStorage.getItem("__corlune_device_id_v1"), "00000000-0000-4000-8000-000000000001");
  w.commitNavigation();
  t.mock.timers.reset();

  // No bridge and local storage failing.
  w = start(t, { bridge: false });
  w.localStorage.failing = true;
  w.load();
  assert.equal(await firstBeaconDeviceId(w), null);
  w.commitNavigation();
  t.mock.timers.reset();

  // No crypto.randomUUID.
  w = start(t, { bridge: false, noCrypto: true });
  w.load();
  const id = await firstBeaconDeviceId(w);
  assert.match(id, new RegExp("^uid-" + T0 + "-[0-9a-z]+$"));
});
