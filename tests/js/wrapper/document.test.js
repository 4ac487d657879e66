"use strict";
// The configured wrapper document as served: what its security policy needs
// of it (no inline script, no inline handler, one inline style), the
// elements and texts the controller and the user rely on, and the style
// sheet's visibility rules.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const vm = require("node:vm");
const { sources, settings } = require("./harness");

const html = sources.html;

function tags(name) {
  return [...html.matchAll(new RegExp("<" + name + "\\b([^>]*)>", "g"))].map((m) => m[1]);
}

function attr(attrs, name) {
  const m = new RegExp("\\b" + name + "=\"([^\"]*)\"").exec(attrs);
  return m ? m[1] : null;
}

test("every build setting is filled in and the scripts stay ASCII", () => {
  for (const [name, text] of Object.entries(sources)) {
    assert.doesNotMatch(text, /@CORLUNE_[A-Z0-9_]+@/, name);
  }
  for (const name of ["main", "bootPolicy"]) {
    assert.doesNotMatch(sources[name], /[^\x00-\x7f]/, name + " is pure ASCII");
    assert.doesNotThrow(() => new vm.Script(sources[name]), name + " is a classic script");
  }
  assert.match(sources.main, new RegExp('var PROD_ORIGIN = "' + settings.prod_origin.replace(/\./g, "\\.") + '";'));
  assert.match(sources.main, new RegExp('var APP_VERSION = "' + settings.shell_version.replace(/\./g, "\\.") + '";'));
});

test("nothing inline that the page security policy would block", () => {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.deepEqual(scripts.map((m) => attr(m[1], "src")), ["boot-policy.js", "main.js"]);
  assert.ok(scripts.every((m) => m[2].trim() === ""), "no inline script body");
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "no inline event handler");
  assert.doesNotMatch(html, /javascript:/i);
  assert.doesNotMatch(html, /<style\b/i);
  const styled = [...html.matchAll(/<([a-z0-9]+)\b[^>]*\sstyle="/gi)];
  assert.equal(styled.length, 1, "one inline style attribute");
  // The two scripts come after both screens and the badge; only the web
  // fonts follow them, so a font service that never answers holds up
  // neither the scripts nor the first paint.
  const body = html.slice(html.indexOf("<body"));
  assert.ok(body.indexOf('class="version-badge"') < body.indexOf("<script"));
  assert.match(body, /<script src="main.js"><\/script>\s*(<!--[\s\S]*?-->\s*)?<link rel="stylesheet" href="https:\/\/[^"]+">\s*<\/body>/);
});

test("head: language, charset, viewport, title, font hints, styles.css; fonts at the end", () => {
  assert.match(html, /^<!DOCTYPE html>\s*<html lang="en">/);
  assert.match(html, /<head>\s*<meta charset="UTF-8">/, "charset first");
  assert.match(html, /<meta name="viewport" content="width=device-width, initial-scale=1.0">/);
  assert.match(html, /<title>Corlune<\/title>/);
  const head = html.slice(0, html.indexOf("</head>"));
  const links = tags("link");
  assert.deepEqual(links.map((l) => attr(l, "rel")), ["preconnect", "preconnect", "stylesheet", "stylesheet"]);
  assert.equal(attr(links[0], "href"), "https://" + settings.font_css_host);
  assert.equal(attr(links[1], "href"), "https://" + settings.font_file_host);
  assert.match(links[1], /\scrossorigin\b/);
  assert.equal(attr(links[2], "href"), "styles.css");
  assert.ok(head.includes('href="styles.css"'), "own style sheet in the head");
  const fonts = new URL(attr(links[3], "href").replace(/&amp;/g, "&"));
  assert.ok(!head.includes(fonts.host + "/"), "no font style sheet in the head");
  assert.equal(fonts.host, settings.font_css_host);
  assert.deepEqual(fonts.searchParams.getAll("family"),
    ["Inter:wght@400;500;600", "Josefin Sans:wght@300;400;600", "Montserrat:wght@200;300;400"]);
  assert.equal(fonts.searchParams.get("display"), "swap");
});

test("screens, elements and texts", () => {
  const divs = tags("div").concat(tags("p"), tags("h1"), tags("button"));
  const byId = (id) => divs.find((a) => attr(a, "id") === id);
  const table = [
    ["loading", "screen active"],
    ["error", "screen"],
    ["loading-status", "status-text"],
    ["error-title", "error-title"],
    ["error-message", "error-message"],
    ["error-detail", "error-detail"],
    ["retry-btn", "btn btn-primary"],
    ["open-browser-btn", "btn btn-secondary"]
  ];
  for (const [id, cls] of table) {
    assert.ok(byId(id), id);
    assert.equal(attr(byId(id), "class"), cls, id);
  }
  assert.equal(attr(byId("retry-btn"), "type"), "button");
  assert.equal(attr(byId("open-browser-btn"), "type"), "button");
  const texts = [
    ['id="loading-status" class="status-text" role="status">', "Connecting&hellip;<"],
    ['id="error-title" class="error-title">', "Unable to connect<"],
    ['id="error-message" class="error-message">',
      "The app server could not be reached. Please check your connection and try again.<"],
    ['id="error-detail" class="error-detail">', "</p>"],
    ['id="retry-btn" type="button" class="btn btn-primary">', "Retry<"],
    ['id="open-browser-btn" type="button" class="btn btn-secondary">', "Open in Browser<"]
  ];
  for (const [open, text] of texts) assert.ok(html.includes(open + text), open + text);
  // The loading screen comes first and the error screen second.
  assert.ok(html.indexOf('id="loading"') < html.indexOf('id="error"'));

  // Brand lockup on both screens.
  assert.equal(html.match(/class="brand-lockup"/g).length, 2);
  assert.equal(html.match(/<div class="brand-wordmark">CORLUNE<\/div>/g).length, 2);
  assert.equal(html.match(/<div class="brand-subtitle">BOOKING SYSTEM<\/div>/g).length, 2);
  for (const svg of tags("svg").filter((a) => attr(a, "class") === "brand-monogram")) {
    assert.equal(attr(svg, "width"), "56");
    assert.equal(attr(svg, "height"), "56");
  }
  assert.match(html, /fill="#b84e2c"/);
  const icon = tags("svg").find((a) => attr(a, "class") === "error-icon");
  assert.equal(attr(icon, "aria-hidden"), "true");
  assert.equal(attr(icon, "viewBox"), "0 0 24 24");
  assert.equal(attr(icon, "stroke"), "currentColor");
});

test("the version badge carries its own styling", () => {
  const badge = tags("div").find((a) => attr(a, "class") === "version-badge");
  assert.equal(attr(badge, "aria-label"), "App version");
  assert.match(html, /class="version-badge"[^>]*>v0\.0\.0<\/div>/);
  const style = Object.fromEntries(attr(badge, "style").split(";").map((d) => d.trim()).filter(Boolean)
    .map((d) => [d.slice(0, d.indexOf(":")).trim(), d.slice(d.indexOf(":") + 1).trim()]));
  assert.deepEqual(style, {
    position: "fixed",
    bottom: "14px",
    right: "16px",
    "font-family": "-apple-system, BlinkMacSystemFont, 'Segoe UI', Inter, sans-serif",
    "font-size": "11px",
    "font-weight": "500",
    "letter-spacing": "0.04em",
    color: "rgba(201, 169, 110, 0.55)",
    background: "rgba(0, 0, 0, 0.35)",
    padding: "4px 10px",
    "border-radius": "6px",
    border: "1px solid rgba(201, 169, 110, 0.18)",
    "pointer-events": "none",
    "-webkit-user-select": "none",
    "user-select": "none",
    "z-index": "9999"
  });
});

test("style sheet: theme values and the rules that decide what is visible", () => {
  const css = sources.css;
  const rule = (sel) => {
    const m = new RegExp("(^|\\n)" + sel.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "\\s*\\{([^}]*)\\}").exec(css);
    assert.ok(m, "rule " + sel);
    return m[2];
  };
  const vars = {
    "--bg": "#111214", "--border": "#2a2c30", "--gold": "#c9a962", "--gold-dim": "#a8893f",
    "--text": "#e8e8ea", "--text-muted": "#8a8c92", "--error": "#c96262", "--radius-sm": "6px"
  };
  for (const [k, v] of Object.entries(vars)) assert.match(rule(":root"), new RegExp(k + ":\\s*" + v + ";"));
  assert.match(rule(".screen"), /display:\s*none;/);
  assert.match(rule(".screen"), /position:\s*fixed;/);
  assert.match(rule(".screen"), /animation:\s*fadeIn 0\.2s ease;/);
  assert.match(rule(".screen.active"), /display:\s*flex;/);
  assert.match(rule(".error-detail"), /display:\s*none;/);
  assert.match(rule(".spinner"), /animation:\s*spin 0\.8s linear infinite;/);
  assert.match(rule(".button-group"), /flex-wrap:\s*wrap;/);
  assert.match(css, /@keyframes fadeIn/);
  assert.match(css, /@keyframes spin/);
});
