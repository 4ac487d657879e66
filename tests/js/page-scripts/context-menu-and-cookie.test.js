"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { makePage, run, settings, scriptText, FakeEvent } = require("./harness.js");

const S = settings();

test("context-menu blocker is one statement on one line", () => {
  const text = scriptText("context-menu.js");
  assert.doesNotMatch(text, /[\r\n]/);
  assert.equal(text, "document.addEventListener(\"contextmenu\", function (e) { e.preventDefault(); }, true);");
});

test("context-menu blocker prevents the default in the capture phase; page listeners still run", () => {
  const page = run(makePage({ url: S.prod_origin + "/login" }), "context-menu.js");
  const registered = page.document.listeners("contextmenu");
  assert.equal(registered.length, 1);
  assert.equal(registered[0].capture, true);

  const target = page.document.createElement("div");
  page.document.body.appendChild(target);
  let seenByPage = null;
  target.addEventListener("contextmenu", (e) => { seenByPage = e.defaultPrevented; });
  const notCancelled = target.dispatchEvent(new FakeEvent("contextmenu", { bubbles: true }));
  assert.equal(notCancelled, false);
  assert.equal(seenByPage, true);
});

function cookiePage(url, { throws = false } = {}) {
  const page = makePage({ url });
  const writes = [];
  Object.defineProperty(page.document, "cookie", {
    get() { return ""; },
    set(v) {
      if (throws) throw new Error("SecurityError: cookies disabled");
      writes.push(v);
    },
  });
  return { page, writes };
}

test("marker cookie is set on the production origin only", () => {
  const prod = new URL(S.prod_origin);
  const cases = [
    { url: S.prod_origin + "/login", set: true },
    { url: S.prod_origin + "/deep/path?x=1#y", set: true },
    { url: `http://${prod.host}/login`, set: false },
    { url: `https://${prod.host}:8443/login`, set: false },
    { url: S.legacy_origin + "/login", set: false },
    { url: "http://localhost:3000/login", set: false },
    { url: `https://sub.${prod.host}/login`, set: false },
    { url: `https://${S.auth_provider_domain}/`, set: false },
  ];
  for (const c of cases) {
    const { page, writes } = cookiePage(c.url);
    run(page, "desktop-cookie.js");
    assert.deepEqual(writes, c.set
      ? [`corlune_app=desktop/${S.shell_version}; path=/; max-age=31536000; secure; samesite=lax`]
      : [], c.url);
  }
});

test("marker cookie is not set on the wrapper page", () => {
  // The wrapper page's origin is a custom scheme, which URL cannot model as an origin.
  const { page, writes } = cookiePage("https://example.invalid/");
  page.g.location.origin = S.wrapper_origin;
  run(page, "desktop-cookie.js");
  assert.deepEqual(writes, []);
});

test("marker cookie swallows a refused cookie write", () => {
  const { page } = cookiePage(S.prod_origin + "/login", { throws: true });
  assert.doesNotThrow(() => run(page, "desktop-cookie.js"));
  assert.deepEqual(page.consoleLines, []);
});
