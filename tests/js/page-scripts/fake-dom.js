"use strict";
// A small DOM stand-in: enough tree, events, selectors and markup parsing for
// the page scripts, which touch only a handful of elements.

class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    this.key = init.key;
    this.bubbles = init.bubbles !== undefined ? init.bubbles : false;
    this.target = null;
    this.currentTarget = null;
    this.defaultPrevented = false;
    this._stopped = false;
  }
  preventDefault() { this.defaultPrevented = true; }
  stopPropagation() { this._stopped = true; }
}

function captureFlag(opts) {
  return typeof opts === "boolean" ? opts : !!(opts && opts.capture);
}

class FakeEventTarget {
  constructor() { this._listeners = []; }
  addEventListener(type, fn, opts) {
    const capture = captureFlag(opts);
    const once = !!(opts && typeof opts === "object" && opts.once);
    if (this._listeners.some((l) => l.type === type && l.fn === fn && l.capture === capture)) return;
    this._listeners.push({ type, fn, capture, once });
  }
  removeEventListener(type, fn, opts) {
    const capture = captureFlag(opts);
    this._listeners = this._listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === capture));
  }
  listeners(type) { return this._listeners.filter((l) => l.type === type); }
  _invoke(event, phase) {
    for (const l of this._listeners.slice()) {
      if (l.type !== event.type) continue;
      if (phase === "capture" && !l.capture) continue;
      if (phase === "bubble" && l.capture) continue;
      if (!this._listeners.includes(l)) continue;
      if (l.once) this.removeEventListener(l.type, l.fn, l.capture);
      event.currentTarget = this;
      l.fn.call(this, event);
    }
  }
  _eventParent() { return null; }
  dispatchEvent(event) {
    event.target = this;
    const path = [];
    for (let n = this._eventParent(); n; n = n._eventParent()) path.push(n);
    for (let i = path.length - 1; i >= 0 && !event._stopped; i--) path[i]._invoke(event, "capture");
    if (!event._stopped) this._invoke(event, "target");
    if (event.bubbles) {
      for (let i = 0; i < path.length && !event._stopped; i++) path[i]._invoke(event, "bubble");
    }
    return !event.defaultPrevented;
  }
}

class FakeText {
  constructor(data) { this.nodeType = 3; this.data = String(data); this.parentNode = null; }
  get textContent() { return this.data; }
}

class FakeClassList {
  constructor(el) { this._el = el; }
  _get() { return (this._el.getAttribute("class") || "").split(/\s+/).filter(Boolean); }
  _set(list) { this._el.setAttribute("class", list.join(" ")); }
  contains(c) { return this._get().includes(c); }
  add(...cs) { const l = this._get(); for (const c of cs) if (!l.includes(c)) l.push(c); this._set(l); }
  remove(...cs) { this._set(this._get().filter((c) => !cs.includes(c))); }
  toggle(c) { if (this.contains(c)) { this.remove(c); return false; } this.add(c); return true; }
}

const VOID = new Set(["img", "br", "hr", "input", "meta", "link"]);

class FakeElement extends FakeEventTarget {
  constructor(doc, tag) {
    super();
    this.ownerDocument = doc;
    this.nodeType = 1;
    this.tagName = tag.toUpperCase();
    this.localName = tag.toLowerCase();
    this.childNodes = [];
    this.parentNode = null;
    this._attrs = new Map();
    this.classList = new FakeClassList(this);
    this.style = { cssText: "" };
    this.disabled = false;
  }
  _eventParent() { return this.parentNode || null; }
  get id() { return this.getAttribute("id") || ""; }
  set id(v) { this.setAttribute("id", v); }
  get className() { return this.getAttribute("class") || ""; }
  set className(v) { this.setAttribute("class", v); }
  setAttribute(k, v) { this._attrs.set(String(k).toLowerCase(), String(v)); }
  getAttribute(k) { const v = this._attrs.get(String(k).toLowerCase()); return v === undefined ? null : v; }
  hasAttribute(k) { return this._attrs.has(String(k).toLowerCase()); }
  removeAttribute(k) { this._attrs.delete(String(k).toLowerCase()); }
  get children() { return this.childNodes.filter((n) => n.nodeType === 1); }
  get firstElementChild() { return this.children[0] || null; }
  get parentElement() { return this.parentNode && this.parentNode.nodeType === 1 ? this.parentNode : null; }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === this.ownerDocument;
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i < 0) throw new Error("NotFoundError: not a child");
    this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  remove() { if (this.parentNode) this.parentNode.removeChild(this); }
  get textContent() { return this.childNodes.map((n) => n.textContent).join(""); }
  set textContent(v) {
    for (const n of this.childNodes) n.parentNode = null;
    this.childNodes = [];
    if (v !== null && v !== undefined && String(v) !== "") this.appendChild(new FakeText(v));
  }
  set innerHTML(markup) {
    this.textContent = "";
    for (const n of parseHtml(String(markup), this.ownerDocument)) this.appendChild(n);
  }
  get innerHTML() { return this.childNodes.map(serialize).join(""); }
  descendants() {
    const out = [];
    const walk = (n) => { for (const c of n.children) { out.push(c); walk(c); } };
    walk(this);
    return out;
  }
  querySelectorAll(sel) { return this.descendants().filter((el) => matches(el, sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  matches(sel) { return matches(this, sel); }
  click() {
    if (this.disabled) return;
    this.dispatchEvent(new FakeEvent("click", { bubbles: true }));
  }
}

// ---- markup ----

const ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", "#39": "'", apos: "'", mdash: "\u2014", times: "\u00d7", hellip: "\u2026", nbsp: "\u00a0" };
function decode(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z0-9#]+);/gi, (m, name) => {
    if (ENTITIES[name] !== undefined) return ENTITIES[name];
    if (/^#x/i.test(name)) return String.fromCodePoint(parseInt(name.slice(2), 16));
    if (/^#/.test(name)) return String.fromCodePoint(parseInt(name.slice(1), 10));
    return m;
  });
}

function parseHtml(markup, doc) {
  const top = { childNodes: [], appendChild(n) { this.childNodes.push(n); n.parentNode = null; } };
  const stack = [top];
  const re = /<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[^\s=>\/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*)\s*\/?>|([^<]+)|(<)/g;
  let m;
  while ((m = re.exec(markup))) {
    const parent = stack[stack.length - 1];
    if (m[1]) {
      const tag = m[1].toLowerCase();
      for (let i = stack.length - 1; i > 0; i--) {
        if (stack[i].localName === tag) { stack.length = i; break; }
      }
    } else if (m[2]) {
      const el = new FakeElement(doc, m[2]);
      const attrRe = /([^\s=>\/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+)))?/g;
      let a;
      while ((a = attrRe.exec(m[3] || ""))) {
        const v = a[2] !== undefined ? a[2] : a[3] !== undefined ? a[3] : a[4] !== undefined ? a[4] : "";
        el.setAttribute(a[1], decode(v));
      }
      if (parent === top) top.childNodes.push(el); else parent.appendChild(el);
      if (!VOID.has(el.localName)) stack.push(el);
    } else {
      const t = new FakeText(decode(m[4] !== undefined ? m[4] : m[5]));
      if (parent === top) top.childNodes.push(t); else parent.appendChild(t);
    }
  }
  return top.childNodes;
}

function escapeText(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;"); }
function serialize(n) {
  if (n.nodeType === 3) return escapeText(n.data);
  const attrs = [...n._attrs].map(([k, v]) => ` ${k}="${escapeText(v).replace(/"/g, "&quot;")}"`).join("");
  if (VOID.has(n.localName)) return `<${n.localName}${attrs}>`;
  return `<${n.localName}${attrs}>${n.childNodes.map(serialize).join("")}</${n.localName}>`;
}

// ---- selectors: compounds of tag, #id, .class, [attr], [attr="v"], joined by ' ' or '>' ----

function parseCompound(text) {
  const c = { tag: null, id: null, classes: [], attrs: [] };
  const re = /^[a-zA-Z][\w-]*|#[\w-]+|\.[\w-]+|\[([\w-]+)(?:="([^"]*)")?\]|:last-child/g;
  let m;
  let seen = 0;
  while ((m = re.exec(text))) {
    seen += m[0].length;
    if (m.index === 0 && /^[a-zA-Z]/.test(m[0])) c.tag = m[0].toUpperCase();
    else if (m[0][0] === "#") c.id = m[0].slice(1);
    else if (m[0][0] === ".") c.classes.push(m[0].slice(1));
    else if (m[0][0] === "[") c.attrs.push([m[1], m[2]]);
    else c.lastChild = true;
  }
  if (seen !== text.length) throw new Error("fake-dom: unsupported selector " + text);
  return c;
}
function matchCompound(el, c) {
  if (!el || el.nodeType !== 1) return false;
  if (c.tag && el.tagName !== c.tag) return false;
  if (c.id && el.id !== c.id) return false;
  for (const k of c.classes) if (!el.classList.contains(k)) return false;
  for (const [k, v] of c.attrs) {
    if (!el.hasAttribute(k)) return false;
    if (v !== undefined && el.getAttribute(k) !== v) return false;
  }
  if (c.lastChild && (!el.parentNode || el.parentNode.children.slice(-1)[0] !== el)) return false;
  return true;
}
function matches(el, selector) {
  return selector.split(",").some((one) => {
    const tokens = one.trim().replace(/\s*>\s*/g, " > ").split(/\s+/);
    const parts = [];
    for (const t of tokens) parts.push(t === ">" ? ">" : parseCompound(t));
    const test = (node, i) => {
      if (!matchCompound(node, parts[i])) return false;
      if (i === 0) return true;
      const comb = parts[i - 1];
      if (comb === ">") return test(node.parentElement, i - 2);
      for (let p = node.parentElement; p; p = p.parentElement) if (test(p, i - 1)) return true;
      return false;
    };
    return test(el, parts.length - 1);
  });
}

class FakeDocument extends FakeEventTarget {
  constructor({ body = true, readyState = "loading", window = null } = {}) {
    super();
    this.nodeType = 9;
    this._window = window;
    this.readyState = readyState;
    this.documentElement = new FakeElement(this, "html");
    this.documentElement.parentNode = this;
    this.documentElement.appendChild(new FakeElement(this, "head"));
    if (body) this.addBody();
  }
  _eventParent() { return this._window; }
  get head() { return this.documentElement.children.find((e) => e.tagName === "HEAD") || null; }
  get body() { return this.documentElement.children.find((e) => e.tagName === "BODY") || null; }
  addBody() { if (!this.body) this.documentElement.appendChild(new FakeElement(this, "body")); return this.body; }
  addHead() {
    if (!this.head) {
      const head = new FakeElement(this, "head");
      head.parentNode = this.documentElement;
      this.documentElement.childNodes.unshift(head);
    }
    return this.head;
  }
  // Parser reached the end of the markup: head and body exist, DOMContentLoaded fires.
  finishParsing() {
    this.addHead();
    this.addBody();
    this.readyState = "interactive";
    this.dispatchEvent(new FakeEvent("DOMContentLoaded", { bubbles: true }));
  }
  createElement(tag) { return new FakeElement(this, tag); }
  allElements() { return [this.documentElement, ...this.documentElement.descendants()]; }
  getElementById(id) { return this.allElements().find((e) => e.id === id) || null; }
  querySelectorAll(sel) { return this.allElements().filter((e) => matches(e, sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
}

module.exports = { FakeDocument, FakeEvent, FakeEventTarget };
