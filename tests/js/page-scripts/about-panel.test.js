"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, run, settings, flush, FakeEvent } = require("./harness.js");

const S = settings();

// A bridge that records the subscription so the test can emit the event.
function shellPage({ version = () => Promise.resolve(S.shell_version), body = true, listen, app } = {}) {
  const subs = [];
  const versionCalls = [];
  const shell = {
    event: {
      listen: listen || ((name, handler) => { subs.push({ name, handler }); return Promise.resolve(() => {}); }),
    },
    app: app !== undefined ? app : { getVersion: () => { versionCalls.push(1); return version(); } },
  };
  const page = makePage({ url: S.prod_origin + "/dashboard", body, globals: { __SHELL_INTERNALS__: { invoke() {} }, __SHELL__: shell } });
  run(page, "about-panel.js");
  page.subs = subs;
  page.versionCalls = versionCalls;
  page.emit = () => subs.forEach((s) => s.handler({ event: "show-about-corlune", payload: null }));
  return page;
}

const overlays = (p) => p.document.querySelectorAll("#__corlune_about_overlay");
const keydowns = (p) => p.document.listeners("keydown").length;
const valueText = (p) => p.document.querySelector("#__corlune_about_overlay .__ca-value").textContent;
const escape = (p, key = "Escape") => p.document.dispatchEvent(new FakeEvent("keydown", { key, bubbles: true }));

test("subscribes once to the About event and shows the panel with the version", async () => {
  const p = shellPage();
  assert.deepEqual(p.subs.map((s) => s.name), ["show-about-corlune"]);
  assert.equal(overlays(p).length, 0);
  assert.equal(p.document.getElementById("__corlune_about_styles"), null);

  p.emit();
  const [overlay] = overlays(p);
  assert.equal(overlay.parentNode, p.document.body);
  assert.deepEqual(["role", "aria-modal", "aria-label"].map((a) => overlay.getAttribute(a)), ["dialog", "true", "About Corlune"]);
  const card = overlay.children[0];
  assert.equal(card.className, "__ca-panel");
  const [head, body] = card.children;
  assert.equal(head.className, "__ca-head");
  assert.equal(body.className, "__ca-body");
  const [title, close] = head.children;
  assert.deepEqual([title.tagName, title.className, title.textContent], ["SPAN", "__ca-title", "\u2728 About Corlune"]);
  assert.deepEqual([close.tagName, close.className, close.getAttribute("type"), close.getAttribute("aria-label"), close.textContent],
    ["BUTTON", "__ca-close", "button", "Close", "\u00d7"]);
  const rows = body.querySelectorAll(".__ca-row");
  assert.equal(rows.length, 1);
  assert.deepEqual(rows[0].children.map((c) => [c.tagName, c.className, c.textContent]),
    [["SPAN", "__ca-label", "Version"], ["SPAN", "__ca-value", "Loading\u2026"]]);

  await flush();
  assert.equal(valueText(p), "v" + S.shell_version);
  assert.equal(p.document.querySelectorAll(".__ca-row").length, 1);
  const styles = p.document.querySelectorAll("#__corlune_about_styles");
  assert.equal(styles.length, 1);
  assert.equal(styles[0].parentNode, p.document.head);
});

test("style sheet: the overlay rule first, class rules scoped to the overlay, keyframes global", async () => {
  const p = shellPage();
  p.emit();
  const css = p.document.getElementById("__corlune_about_styles").textContent;
  const selectors = css.split("\n").filter(Boolean).map((line) => line.slice(0, line.indexOf("{")).trim());
  assert.deepEqual(selectors, [
    "#__corlune_about_overlay",
    "@keyframes __ca_fade_in",
    "#__corlune_about_overlay .__ca-panel",
    "@keyframes __ca_pop_in",
    "#__corlune_about_overlay .__ca-head",
    "#__corlune_about_overlay .__ca-title",
    "#__corlune_about_overlay .__ca-close",
    "#__corlune_about_overlay .__ca-close:hover",
    "#__corlune_about_overlay .__ca-row",
    "#__corlune_about_overlay .__ca-row:last-child",
    "#__corlune_about_overlay .__ca-label",
    "#__corlune_about_overlay .__ca-value",
  ]);
  assert.match(css, /z-index: 2147483647/);
  assert.match(css, /background: #0c0c0e/);
});

test("a second request while open changes nothing", async () => {
  const p = shellPage();
  p.emit();
  p.emit();
  await flush();
  p.emit();
  assert.equal(overlays(p).length, 1);
  assert.equal(keydowns(p), 1);
  assert.equal(p.versionCalls.length, 1);
  assert.equal(valueText(p), "v" + S.shell_version);
});

test("close paths: backdrop, close button and Escape; clicks on the card do not close", async () => {
  // [how the panel goes, keydown listeners left until the next opening]
  const cases = [
    ["backdrop", (p) => overlays(p)[0].click(), 0],
    ["close button", (p) => p.document.querySelector(".__ca-close").click(), 0],
    ["Escape", (p) => escape(p), 0],
    // The page's own code takes the overlay out; the next About cleans up.
    ["the page removes the overlay", (p) => overlays(p)[0].remove(), 1],
  ];
  for (const [name, closeIt, left] of cases) {
    const p = shellPage();
    p.emit();
    await flush();
    for (const sel of [".__ca-panel", ".__ca-title", ".__ca-row", ".__ca-value"]) p.document.querySelector(sel).click();
    escape(p, "Enter");
    assert.equal(overlays(p).length, 1, name);
    closeIt(p);
    assert.equal(overlays(p).length, 0, name);
    assert.equal(keydowns(p), left, name);

    p.emit();
    assert.equal(overlays(p).length, 1, name);
    assert.equal(keydowns(p), 1, name);
    escape(p);
    assert.equal(overlays(p).length, 0, name);
    assert.equal(keydowns(p), 0, name);
    escape(p);
    assert.equal(overlays(p).length, 0, name);
  }
});

test("ten open/close cycles leave one style element and no listener", async () => {
  const p = shellPage();
  for (let i = 0; i < 10; i++) {
    p.emit();
    await flush();
    assert.equal(overlays(p).length, 1);
    escape(p);
  }
  assert.equal(overlays(p).length, 0);
  assert.equal(p.document.querySelectorAll("#__corlune_about_styles").length, 1);
  assert.equal(keydowns(p), 0);
  assert.equal(p.versionCalls.length, 10);
});

test("requests before the body exists give one panel at DOMContentLoaded", async () => {
  // Page scripts run at document start, possibly before the head exists too.
  for (const withHead of [true, false]) {
    const label = withHead ? "head present" : "no head yet";
    const p = shellPage({ body: false });
    if (!withHead) p.document.documentElement.removeChild(p.document.head);
    p.emit();
    p.emit();
    assert.equal(overlays(p).length, 0, label);
    assert.equal(keydowns(p), 1, label);
    p.document.finishParsing();
    assert.deepEqual(p.consoleLines, [], label);
    assert.equal(overlays(p).length, 1, label);
    assert.equal(overlays(p)[0].parentNode, p.document.body, label);
    const styles = p.document.querySelectorAll("#__corlune_about_styles");
    assert.equal(styles.length, 1, label);
    assert.equal(styles[0].parentNode, p.document.head, label);
    assert.equal(keydowns(p), 1, label);
    await flush();
    assert.equal(valueText(p), "v" + S.shell_version, label);
    escape(p);
    assert.equal(overlays(p).length, 0, label);
    assert.equal(keydowns(p), 0, label);
    // Usable again afterwards.
    p.emit();
    assert.equal(overlays(p).length, 1, label);
    assert.equal(p.document.querySelectorAll("#__corlune_about_styles").length, 1, label);
  }
});

test("Escape before the body exists: nothing is attached later", async () => {
  const p = shellPage({ body: false });
  p.emit();
  escape(p);
  assert.equal(keydowns(p), 0);
  p.document.finishParsing();
  await flush();
  assert.equal(overlays(p).length, 0);
});

test("the version row: failures give unknown, the text is shown literally", async () => {
  const nasty = "<img src=x onerror=\"window.__pwned=1\">&\"'";
  const cases = [
    ["rejects", { version: () => Promise.reject("Command plugin:app|version not allowed by ACL") }, "unknown"],
    ["throws", { version: () => { throw new Error("no bridge"); } }, "unknown"],
    ["empty", { version: () => Promise.resolve("") }, "unknown"],
    ["null", { version: () => Promise.resolve(null) }, "unknown"],
    ["no getVersion", { app: {} }, "unknown"],
    ["no app namespace", { app: null }, "unknown"],
    ["markup in the answer", { version: () => Promise.resolve(nasty) }, "v" + nasty],
  ];
  for (const [name, opts, expected] of cases) {
    const p = shellPage(opts);
    p.emit();
    await flush();
    await flush();
    assert.equal(valueText(p), expected, name);
    assert.equal(p.document.querySelectorAll("img").length, 0, name);
    assert.equal(p.g.__pwned, undefined, name);
    assert.deepEqual(p.consoleLines, [], name);
  }
});

test("an answer after closing only touches the detached overlay", async () => {
  let answer;
  const p = shellPage({ version: () => new Promise((resolve) => { answer = resolve; }) });
  p.emit();
  const detached = overlays(p)[0];
  escape(p);
  answer("0.4.28");
  await flush();
  assert.equal(overlays(p).length, 0);
  assert.equal(detached.querySelector(".__ca-value").textContent, "v0.4.28");
});

test("outside the shell, or without listen: nothing happens", () => {
  const bare = makePage({ url: S.prod_origin + "/dashboard", globals: { __SHELL__: { event: { listen() { throw new Error("must not be called"); } } } } });
  run(bare, "about-panel.js");
  assert.deepEqual(bare.consoleLines, []);
  assert.equal(bare.document.head.children.length, 0);

  for (const shell of [undefined, {}, { event: {} }, { event: { listen: "nope" } }]) {
    const p = makePage({ url: S.prod_origin + "/", globals: { __SHELL_INTERNALS__: {}, __SHELL__: shell } });
    run(p, "about-panel.js");
    assert.deepEqual(p.consoleLines, []);
  }
});

test("failures are console warnings, never the page's problem", async () => {
  const sub = shellPage({ listen: () => { throw new Error("bridge gone"); } });
  assert.deepEqual(sub.consoleLines.map((l) => [l.level, ...l.args]),
    [["warn", "[about-panel] event listener unavailable (non-fatal):", "bridge gone"]]);

  const p = shellPage();
  p.document.documentElement.removeChild(p.document.head);
  assert.doesNotThrow(() => p.emit());
  assert.equal(p.consoleLines.length, 1);
  assert.equal(p.consoleLines[0].level, "warn");
  assert.equal(p.consoleLines[0].args[0], "[about-panel] failed to render (non-fatal):");
  assert.equal(typeof p.consoleLines[0].args[1], "string");
  assert.equal(overlays(p).length, 0);
  assert.equal(keydowns(p), 0);
});
