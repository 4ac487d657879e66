"use strict";
// The boot policy's constants and its three pure decisions, as tables; and
// the controller's inline copy held to the same answers.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const vm = require("node:vm");
const { sources } = require("./harness");

const policy = require(path.join(process.env.CORLUNE_PAGE_DIR, "boot-policy.js"));

// The inline copy is private to main.js; take its text out of the configured
// file and evaluate it on its own.
function inlineCopy() {
  const start = sources.main.indexOf("function inlineBootPolicy()");
  assert.ok(start >= 0, "main.js keeps an inline copy of the policy");
  let depth = 0;
  let end = -1;
  for (let i = sources.main.indexOf("{", start); i < sources.main.length; i++) {
    if (sources.main[i] === "{") depth++;
    if (sources.main[i] === "}" && --depth === 0) { end = i + 1; break; }
  }
  return vm.runInNewContext("(" + sources.main.slice(start, end) + ")()");
}

const KEYS = [
  "HARD_BOOT_DEADLINE_MS", "STALL_RELOAD_MS", "MAX_STALL_RELOADS", "UPDATE_CHECK_TIMEOUT_MS",
  "UPDATE_INSTALL_TIMEOUT_MS", "INSTALL_STALL_MS", "INSTALL_HARD_CEILING_MS",
  "decideInstallWatchdogAction", "decideStallAction", "shouldRetryOnReconnect"
];

const STALL = [
  [undefined, "reload"],
  [{}, "reload"],
  [{ elapsedMs: 23999 }, "reload"],
  [{ elapsedMs: 24000 }, "wait"],
  [{ elapsedMs: 29999 }, "wait"],
  [{ elapsedMs: 30000 }, "error"],
  [{ elapsedMs: 45000, reloadCount: 0 }, "error"],
  [{ elapsedMs: 0, reloadCount: 1 }, "reload"],
  [{ elapsedMs: 0, reloadCount: 2 }, "wait"],
  [{ elapsedMs: 0, reloadCount: 3 }, "wait"],
  [{ elapsedMs: 99999, navigated: true }, "navigated"],
  [{ elapsedMs: 99999, navigated: "true" }, "error"],
  [{ elapsedMs: 0, navigated: 1 }, "reload"],
  [{ elapsedMs: NaN, reloadCount: NaN }, "reload"],
  [{ elapsedMs: null, reloadCount: null }, "reload"],
  [{ elapsedMs: -5000 }, "reload"],
  [{ elapsedMs: -5000, reloadCount: 2 }, "wait"],
  [{ elapsedMs: 12000, reloadCount: 1 }, "reload"],
  [{ elapsedMs: 18000, reloadCount: 2 }, "wait"]
];

const INSTALL = [
  [undefined, "wait"],
  [{}, "wait"],
  [{ elapsedMs: 179999, msSinceLastProgress: 14999 }, "wait"],
  [{ elapsedMs: 179999, msSinceLastProgress: 15000 }, "fallthrough"],
  [{ elapsedMs: 180000, msSinceLastProgress: 0 }, "fallthrough"],
  [{ elapsedMs: 500, msSinceLastProgress: 15000 }, "fallthrough"],
  [{ elapsedMs: NaN, msSinceLastProgress: null }, "wait"],
  [{ elapsedMs: -1, msSinceLastProgress: -1 }, "wait"]
];

const RECONNECT = [
  [undefined, true],
  [{}, true],
  [{ elapsedMs: 29999 }, true],
  [{ elapsedMs: 30000 }, false],
  [{ elapsedMs: 0, navigated: true }, false],
  [{ elapsedMs: 0, navigated: "yes" }, true],
  [{ elapsedMs: -1 }, true],
  [{ elapsedMs: NaN }, true]
];

for (const [name, impl] of [["boot-policy.js", () => policy], ["main.js inline copy", inlineCopy]]) {
  test(`${name}: constants in order`, () => {
    const p = impl();
    assert.deepEqual(Object.keys(p), KEYS);
    assert.deepEqual(
      KEYS.slice(0, 7).map((k) => p[k]),
      [30000, 6000, 2, 4000, 25000, 15000, 180000]
    );
  });

  test(`${name}: decideStallAction`, () => {
    const p = impl();
    for (const [args, want] of STALL) {
      assert.equal(p.decideStallAction(args), want, JSON.stringify(args));
    }
  });

  test(`${name}: decideInstallWatchdogAction`, () => {
    const p = impl();
    for (const [args, want] of INSTALL) {
      assert.equal(p.decideInstallWatchdogAction(args), want, JSON.stringify(args));
    }
  });

  test(`${name}: shouldRetryOnReconnect`, () => {
    const p = impl();
    for (const [args, want] of RECONNECT) {
      assert.equal(p.shouldRetryOnReconnect(args), want, JSON.stringify(args));
    }
  });
}

test("inline copy agrees with boot-policy.js over a grid of inputs", () => {
  const copy = inlineCopy();
  const times = [-1, 0, 1, 5999, 6000, 14999, 15000, 23999, 24000, 29999, 30000, 179999, 180000, 250000, NaN, null, undefined];
  for (const elapsedMs of times) {
    for (const other of times) {
      for (const reloadCount of [undefined, 0, 1, 2, 3]) {
        const s = { elapsedMs, reloadCount, navigated: false };
        assert.equal(copy.decideStallAction(s), policy.decideStallAction(s), JSON.stringify(s));
      }
      const i = { elapsedMs, msSinceLastProgress: other };
      assert.equal(copy.decideInstallWatchdogAction(i), policy.decideInstallWatchdogAction(i));
    }
    const r = { elapsedMs, navigated: false };
    assert.equal(copy.shouldRetryOnReconnect(r), policy.shouldRetryOnReconnect(r));
  }
});

test("in a page the policy becomes window.CorluneBootPolicy and nothing else", () => {
  const sandbox = {};
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  const before = Object.keys(sandbox);
  vm.runInContext(sources.bootPolicy, sandbox);
  assert.deepEqual(Object.keys(sandbox).filter((k) => !before.includes(k)), ["CorluneBootPolicy"]);
  assert.deepEqual(Object.keys(sandbox.CorluneBootPolicy), KEYS);
  assert.equal(sandbox.CorluneBootPolicy.decideStallAction({ elapsedMs: 30000 }), "error");
});
