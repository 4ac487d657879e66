"use strict";
// Every built page text carries the build settings' version and origins: the
// page scripts, their embedded copies and the wrapper page files.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { SCRIPT_FILES, scriptText, settings, makePage, run, FakeStorage } = require("./harness.js");

const S = settings();

function wrapperFiles() {
  const dir = process.env.CORLUNE_PAGE_DIR;
  assert.ok(dir, "CORLUNE_PAGE_DIR is not set");
  return ["index.html", "main.js", "boot-policy.js", "styles.css"].map((f) => ({ name: f, text: fs.readFileSync(path.join(dir, f), "utf8") }));
}

function builtFiles() {
  return [
    ...Object.values(SCRIPT_FILES).map((f) => ({ name: f, text: scriptText(f) })),
    ...wrapperFiles(),
  ];
}

test("the build settings hold the shipped version", () => {
  assert.equal(S.shell_version, "0.4.28");
  assert.equal(S.prod_origin, `https://${S.prod_host}`);
});

test("no setting left unfilled, and every version in a built file is the shell version", () => {
  for (const { name, text } of builtFiles()) {
    assert.doesNotMatch(text, /@CORLUNE_[A-Z_]+@/, name);
    const versions = text.match(/\b\d+\.\d+\.\d+\b/g) || [];
    for (const v of versions) {
      // The wrapper page's badge placeholder, replaced at start-up.
      if (name === "index.html" && v === "0.0.0") continue;
      assert.equal(v, S.shell_version, `${name}: ${v}`);
    }
  }
});

test("the origins compiled into the scripts are the configured ones", () => {
  const https = new Set([S.prod_origin, S.legacy_origin, `https://${S.font_css_host}`, `https://${S.font_file_host}`]);
  for (const { name, text } of builtFiles()) {
    if (!name.endsWith(".js")) continue;
    for (const origin of text.match(/https:\/\/[A-Za-z0-9.-]+(:\d+)?/g) || []) {
      assert.ok(https.has(origin), `${name}: ${origin}`);
    }
  }
  const has = (file, value) => assert.ok(scriptText(file).includes(`"${value}"`), `${file} lacks ${value}`);
  has("boot-watchdog.js", S.prod_origin);
  has("desktop-cookie.js", S.prod_origin);
  has("updater.js", S.wrapper_origin);
  for (const file of ["boot-watchdog.js", "updater.js"]) has(file, S.shell_version);
  assert.ok(scriptText("desktop-cookie.js").includes(`"corlune_app=desktop/${S.shell_version}; `));
  const main = wrapperFiles().find((f) => f.name === "main.js").text;
  assert.ok(main.includes(`"${S.prod_origin}"`), "main.js lacks the production origin");
  assert.ok(main.includes(`"${S.shell_version}"`), "main.js lacks the shell version");
});

test("the program embeds exactly the configured script texts", () => {
  const source = process.env.CORLUNE_EMBED_SOURCE;
  assert.ok(source, "CORLUNE_EMBED_SOURCE is not set");
  const cpp = fs.readFileSync(source, "utf8");
  const embedded = {};
  const re = /const std::string_view (\w+) = R"CORLUNE_TEXT\(([\s\S]*?)\)CORLUNE_TEXT";/g;
  let m;
  while ((m = re.exec(cpp))) embedded[m[1]] = m[2];
  assert.deepEqual(Object.keys(embedded).sort(), Object.keys(SCRIPT_FILES).sort());
  for (const [name, file] of Object.entries(SCRIPT_FILES)) {
    assert.equal(embedded[name], scriptText(file), name);
  }
});

test("the scripts are ASCII and share one global scope without adding to it", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"] });
  for (const file of Object.values(SCRIPT_FILES)) {
    assert.match(scriptText(file), /^[\x09\x0a\x0d\x20-\x7e]*$/, file);
  }
  const page = makePage({
    url: S.prod_origin + "/dashboard",
    localStorage: new FakeStorage(),
    globals: {
      __SHELL_INTERNALS__: { invoke: () => Promise.resolve(null) },
      __SHELL__: { event: { listen: () => Promise.resolve(() => {}) }, app: { getVersion: () => Promise.resolve("0.4.28") } },
    },
  });
  const before = Object.keys(page.g).sort();
  // In the shell's order, and a second time as another document of the same
  // realm would: a top-level declaration would clash here.
  const order = ["CONTEXT_MENU_INIT_SCRIPT", "BOOT_WATCHDOG_INIT_SCRIPT", "UPDATER_INIT_SCRIPT", "ABOUT_PANEL_INIT_SCRIPT", "DESKTOP_COOKIE_INIT_SCRIPT"];
  for (let i = 0; i < 2; i++) {
    for (const name of order) assert.doesNotThrow(() => run(page, SCRIPT_FILES[name]), name);
  }
  assert.deepEqual(Object.keys(page.g).sort(), before);
});
