// The bridge, its relay and the global script API, run in node:vm contexts
// that share one window object the way the page world and the shell's own
// script world share one DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const dir = process.env.CORLUNE_SHELL_JS_DIR;
assert.ok(dir, 'CORLUNE_SHELL_JS_DIR must name the configured shell scripts');
const read = (f) => fs.readFileSync(path.join(dir, f), 'utf8');
const KEY = '0123456789abcdef0123456789abcdef';
const BRIDGE = read('bridge.js');
const RELAY = read('bridge-relay.js')
  .replaceAll('__CORLUNE_INVOCATION_KEY__', KEY)
  .replaceAll('__CORLUNE_HANDLER__', 'corluneBridge');
const GLOBALS = ['global-core.js', 'global-notification.js', 'global-process.js',
  'global-shell.js', 'global-store.js', 'global-updater.js'].map(read);

const tick = () => new Promise((r) => setImmediate(r));

// The shell's side of the relay. A call is refused with the text
// refuse(cmd) gives, whether or not its arguments came with it; an admitted
// call that came without them is asked for them; a whole call (its
// arguments after a newline) gets answer(message): a JSON envelope text, or
// anything else for a dropped call. decide(head) may give the answer to a
// call that came without its arguments instead; fail(head) makes its post
// fail (or, given 'throw', throw at once). Every answer comes on a later
// turn, as the shell's do.
function fakeShell({ answer, refuse = () => undefined, decide = () => undefined, fail = () => false } = {}) {
  const posted = [];  // every text the relay posted
  const asks = [];  // heads of calls that came without their arguments
  const messages = [];  // admitted whole calls: the head with its parsed arguments
  const handler = {
    postMessage(text) {
      posted.push(text);
      const cut = text.indexOf('\n');
      const head = JSON.parse(cut < 0 ? text : text.slice(0, cut));
      if (cut < 0) asks.push(head);
      const failure = fail(head);
      if (failure === 'throw') throw new Error('the page is going away');
      if (failure) return Promise.reject(new Error('the page is going away'));
      const refusal = refuse(head.cmd);
      if (refusal !== undefined) return Promise.resolve(JSON.stringify({ ok: false, error: refusal }));
      if (cut < 0) {
        const decision = decide(head);
        return Promise.resolve(decision !== undefined ? decision : JSON.stringify({ send: true }));
      }
      const m = { ...head, args: JSON.parse(text.slice(cut + 1)) };
      messages.push(m);
      return Promise.resolve(answer ? answer(m) : JSON.stringify({ ok: true, value: null }));
    },
  };
  return { handler, posted, asks, messages };
}

// A relay world over the page's window: its own webkit handlers, and the
// origin and address the engine gives the document.
function relayContext(win, handler, { origin, url }) {
  const relayWindow = new Proxy(win, {
    get(t, k) {
      if (k === 'webkit') return { messageHandlers: { corluneBridge: handler } };
      if (k === 'top') return t.top === t ? relayWindow : t.top;
      if (k === 'origin') return origin;
      const v = Reflect.get(t, k);
      return typeof v === 'function' ? v.bind(t) : v;
    },
  });
  return vm.createContext({ window: relayWindow, location: { href: url }, CustomEvent, JSON });
}

function makeDocument(options = {}) {
  const { answer, refuse, decide, fail, relayFirst = false, top = true, url = 'corlune://localhost/index.html' } = options;
  // An origin given as undefined stands for an engine that has none.
  const origin = 'origin' in options ? options.origin : 'corlune://localhost';
  const win = new EventTarget();
  win.top = top ? win : {};
  win.crypto = globalThis.crypto;
  const shell = fakeShell({ answer, refuse, decide, fail });
  const page = vm.createContext({ window: win, EventTarget, CustomEvent, Event, setTimeout });
  const relay = relayContext(win, shell.handler, { origin, url });
  const runPage = (src) => vm.runInContext(src, page);
  if (relayFirst) vm.runInContext(RELAY, relay);
  runPage(BRIDGE);
  if (!relayFirst) vm.runInContext(RELAY, relay);
  for (const g of GLOBALS) runPage(g);
  return { win, page, runPage, ...shell };
}

test('calls reach the shell with the key and the document\'s security origin whichever script starts first', async () => {
  for (const relayFirst of [false, true]) {
    const d = makeDocument({ relayFirst, url: 'http://localhost:3000/app?x=1', origin: 'http://localhost:3000' });
    const v = await d.win.__SHELL_INTERNALS__.invoke('check_for_update');
    assert.equal(v, null);
    assert.deepEqual(d.messages, [{ cmd: 'check_for_update', args: {}, key: KEY, origin: 'http://localhost:3000' }]);
  }
});

test('the origin is the engine\'s, never the address: an opaque document sends "null"', async () => {
  // A top-level document served with a sandbox policy keeps its address.
  const d = makeDocument({ url: 'https://app.example/login', origin: 'null' });
  await d.win.__SHELL_INTERNALS__.invoke('plugin:app|version');
  assert.deepEqual(d.messages, [{ cmd: 'plugin:app|version', args: {}, key: KEY, origin: 'null' }]);
  for (const text of d.posted) assert.ok(!text.includes('app.example'), text);
  // No origin from the engine at all: opaque, so refused rather than lost.
  const bare = makeDocument({ url: 'https://app.example/login', origin: undefined });
  await bare.win.__SHELL_INTERNALS__.invoke('plugin:app|version');
  assert.equal(bare.messages[0].origin, 'null');
});

test('a call made before the relay is ready waits for it', async () => {
  const win = new EventTarget();
  win.top = win;
  const page = vm.createContext({ window: win, EventTarget, CustomEvent, Event, setTimeout });
  vm.runInContext(BRIDGE, page);
  const p = win.__SHELL_INTERNALS__.invoke('early', { a: 1 });
  const shell = fakeShell({ answer: () => '{"ok":true,"value":5}' });
  vm.runInContext(RELAY, relayContext(win, shell.handler, { origin: 'corlune://localhost', url: 'corlune://localhost/' }));
  assert.equal(await p, 5);
  assert.deepEqual(shell.messages.map((m) => [m.cmd, m.args]), [['early', { a: 1 }]]);
});

test('a refusal rejects with the plain error text; a dropped call stays pending', async () => {
  const d = makeDocument({
    refuse: (cmd) => (cmd === 'capture_window' ? 'Command capture_window not allowed by ACL' : undefined),
    answer: () => undefined,
  });
  await assert.rejects(d.win.__SHELL_INTERNALS__.invoke('capture_window'), (e) => {
    assert.equal(typeof e, 'string');
    assert.equal(e, 'Command capture_window not allowed by ACL');
    return true;
  });
  let settled = false;
  d.win.__SHELL_INTERNALS__.invoke('dropped').then(() => { settled = true; }, () => { settled = true; });
  for (let i = 0; i < 5; i++) await tick();
  assert.equal(settled, false);
});

test('small arguments go with the call; large ones only once the shell asks for them', async () => {
  const refusal = 'Command plugin:store|set not allowed by ACL';
  const d = makeDocument({ refuse: (cmd) => (cmd === 'plugin:store|set' ? refusal : undefined) });
  const large = 'x'.repeat(70000);
  const small = 'y'.repeat(60000);
  // Refused: the large arguments never leave the page's process.
  await assert.rejects(d.win.__SHELL_INTERNALS__.invoke('plugin:store|set', { value: large }), (e) => e === refusal);
  assert.deepEqual(d.asks.map((a) => a.cmd), ['plugin:store|set']);
  for (const text of d.posted) assert.ok(!text.includes(large), 'no posted text holds the arguments');
  // Admitted: asked for, then sent whole.
  assert.equal(await d.win.__SHELL_INTERNALS__.invoke('plugin:store|get', { value: large }), null);
  assert.deepEqual(d.asks.map((a) => a.cmd), ['plugin:store|set', 'plugin:store|get']);
  // Small: one message, whole, refused or not.
  await assert.rejects(d.win.__SHELL_INTERNALS__.invoke('plugin:store|set', { value: small }), (e) => e === refusal);
  assert.equal(await d.win.__SHELL_INTERNALS__.invoke('plugin:store|get', { value: small }), null);
  assert.equal(d.asks.length, 2);
  assert.deepEqual(d.messages.map((m) => [m.cmd, m.args.value.length]),
    [['plugin:store|get', large.length], ['plugin:store|get', small.length]]);
  assert.equal(d.posted.length, 5);
});

test('a document\'s calls reach the shell in the order it made them, held-back ones included', async () => {
  // Names tell the fake shell what to do: r… refused, f… its post fails,
  // t… its post throws, d… the decision on its held-back arguments is
  // dropped; others admitted.
  const big = 'x'.repeat(70000);
  const cases = [
    { calls: [['a', big], ['b', 1], ['c', 2]], posted: ['a?', 'a', 'b', 'c'], outcomes: ['ok', 'ok', 'ok'] },
    { calls: [['a', big], ['b', big], ['c', 1]], posted: ['a?', 'a', 'b?', 'b', 'c'], outcomes: ['ok', 'ok', 'ok'] },
    { calls: [['a', 1], ['b', big], ['c', 1]], posted: ['a', 'b?', 'b', 'c'], outcomes: ['ok', 'ok', 'ok'] },
    { calls: [['r', big], ['b', 1], ['r', 1]], posted: ['r?', 'b', 'r'], outcomes: ['refused', 'ok', 'refused'] },
    { calls: [['f', big], ['b', 1]], posted: ['f?', 'b'], outcomes: ['the page is going away', 'ok'] },
    { calls: [['t', big], ['b', 1]], posted: ['t?', 'b'], outcomes: ['the page is going away', 'ok'] },
    { calls: [['d', big], ['b', big], ['c', 1]], posted: ['d?', 'b?', 'b', 'c'], outcomes: ['pending', 'ok', 'ok'] },
  ];
  for (const c of cases) {
    const d = makeDocument({
      refuse: (cmd) => (cmd.startsWith('r') ? 'refused' : undefined),
      fail: (head) => (head.cmd.startsWith('t') ? 'throw' : head.cmd.startsWith('f')),
      decide: (head) => (head.cmd.startsWith('d') ? 'not an answer' : undefined),
    });
    const outcomes = c.calls.map(() => 'pending');
    // Made in one turn, none awaited.
    c.calls.forEach(([cmd, value], i) => {
      d.win.__SHELL_INTERNALS__.invoke(cmd, { value }).then(() => { outcomes[i] = 'ok'; }, (e) => { outcomes[i] = e; });
    });
    for (let i = 0; i < 20; i++) await tick();
    const label = c.calls.map(([cmd, value]) => cmd + (value === big ? ' big' : ` ${value}`)).join(', ');
    assert.deepEqual(d.posted.map((t) => JSON.parse(t.split('\n')[0]).cmd + (t.includes('\n') ? '' : '?')), c.posted, label);
    assert.deepEqual(outcomes, c.outcomes, label);
    // A held-back call's arguments go only with its whole call.
    for (const t of d.posted) if (!t.includes('\n')) assert.ok(!t.includes(big), label);
  }
});

test('a command name over 256 characters is refused by the relay with the gate\'s text and never posted', async () => {
  const d = makeDocument();
  const invoke = (cmd, args) => d.win.__SHELL_INTERNALS__.invoke(cmd, args);
  for (const cmd of ['plugin:store|' + 's'.repeat(244), 'n'.repeat(4 << 20)]) {
    assert.equal(cmd.length > 256, true);
    await assert.rejects(invoke(cmd, { value: 1 }), (e) => e === `Command ${cmd} not allowed by ACL`);
  }
  assert.equal(d.posted.length, 0);
  // At the bound the call goes to the shell, in its turn behind a held-back call.
  const atBound = 'plugin:store|' + 's'.repeat(243);
  const results = await Promise.allSettled([invoke('held', { value: 'x'.repeat(70000) }),
    invoke(atBound + 's', {}), invoke(atBound, {})]);
  assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
  assert.deepEqual(d.messages.map((m) => m.cmd), ['held', atBound]);
});

test('arguments reach the shell as JSON gives them', async () => {
  const d = makeDocument();
  const cases = [[undefined, {}], [null, null], [[1, 'a'], [1, 'a']], [{ s: 'line\nbreak' }, { s: 'line\nbreak' }],
    [function () {}, {}], ['text', 'text']];
  for (const [args, sent] of cases) await d.win.__SHELL_INTERNALS__.invoke('x', args);
  assert.deepEqual(d.messages.map((m) => m.args), cases.map((c) => c[1]));
});

test('arguments that JSON cannot carry reject at once and reach nothing', async () => {
  const d = makeDocument();
  const cyclic = {};
  cyclic.self = cyclic;
  await assert.rejects(d.win.__SHELL_INTERNALS__.invoke('x', cyclic), (e) => typeof e === 'string');
  assert.equal(d.posted.length, 0);
});

test('the page world never holds the key', async () => {
  const d = makeDocument();
  const seen = [];
  d.win.addEventListener('__corlune_bridge_call', (e) => seen.push(e.detail), true);
  d.win.addEventListener('__corlune_bridge_answer', (e) => seen.push(e.detail), true);
  await d.win.__SHELL_INTERNALS__.invoke('plugin:app|version');
  assert.ok(seen.length >= 2);
  for (const s of seen) assert.ok(!String(s).includes(KEY));
  assert.ok(!d.runPage('JSON.stringify(Object.getOwnPropertyNames(window))').includes(KEY));
});

test('frames get no bridge and no global API', () => {
  const d = makeDocument({ top: false });
  assert.equal(d.win.__SHELL_INTERNALS__, undefined);
  assert.equal(d.win.__SHELL__, undefined);
  assert.equal(d.posted.length, 0);
});

test('the bridge and every namespace are read-only', () => {
  const d = makeDocument();
  const api = d.win.__SHELL__;
  assert.deepEqual(Object.keys(api), ['invoke', 'event', 'app', 'notification', 'process', 'shell', 'store', 'updater']);
  for (const name of ['__SHELL__', '__SHELL_INTERNALS__']) {
    const desc = Object.getOwnPropertyDescriptor(d.win, name);
    assert.equal(desc.writable, false, name);
    assert.equal(desc.configurable, false, name);
  }
  for (const ns of Object.keys(api)) {
    const desc = Object.getOwnPropertyDescriptor(api, ns);
    assert.equal(desc.writable, false, ns);
    assert.equal(desc.configurable, false, ns);
  }
  // TypeError of the page's realm.
  const isTypeError = (e) => e.name === 'TypeError';
  assert.throws(() => d.runPage('"use strict"; window.__SHELL_INTERNALS__.invoke = null;'), isTypeError);
  assert.throws(() => d.runPage('"use strict"; window.__SHELL__.store = null;'), isTypeError);
});

test('facility scripts do nothing without __SHELL__', () => {
  const win = new EventTarget();
  win.top = win;
  const page = vm.createContext({ window: win, EventTarget, CustomEvent, Event, setTimeout });
  for (const g of GLOBALS) vm.runInContext(g, page);  // no bridge: the core script stops too
  assert.equal(win.__SHELL__, undefined);
});

test('facility functions send their keys and arguments', async () => {
  const answers = {
    'plugin:app|version': '0.4.28',
    'plugin:store|load': 3,
    'plugin:store|get': (m) => (m.args.key === 'present' ? ['v', true] : [null, false]),
  };
  const d = makeDocument({
    answer: (m) => {
      const a = answers[m.cmd];
      return JSON.stringify({ ok: true, value: typeof a === 'function' ? a(m) : (a ?? null) });
    },
  });
  const api = d.win.__SHELL__;
  assert.equal(await api.app.getVersion(), '0.4.28');
  const store = await api.store.load('device.json', { autoSave: true });
  assert.equal(store.rid, 3);
  assert.equal(await store.get('present'), 'v');
  assert.equal(await store.get('missing'), undefined);
  assert.equal(await store.set('k', undefined), undefined);
  await store.save();
  await api.shell.open('https://example.test/');
  await api.process.exit();
  await api.notification.sendNotification('Hello');
  const sent = d.messages.map((m) => [m.cmd, m.args]);
  assert.deepEqual(sent, [
    ['plugin:app|version', {}],
    ['plugin:store|load', { path: 'device.json', options: { autoSave: true } }],
    ['plugin:store|get', { rid: 3, key: 'present' }],
    ['plugin:store|get', { rid: 3, key: 'missing' }],
    ['plugin:store|set', { rid: 3, key: 'k', value: null }],
    ['plugin:store|save', { rid: 3 }],
    ['plugin:shell|open', { path: 'https://example.test/' }],
    ['plugin:process|exit', { code: 0 }],
    ['plugin:notification|notify', { options: { title: 'Hello' } }],
  ]);
});

test('event.listen delivers {event, id, payload} until unlisten', async () => {
  let nextEventId = 41;
  const d = makeDocument({
    answer: (m) => JSON.stringify({ ok: true, value: m.cmd === 'plugin:event|listen' ? nextEventId++ : null }),
  });
  const got = [];
  const unlisten = await d.win.__SHELL__.event.listen('show-about-corlune', (e) => got.push(e));
  assert.equal(typeof unlisten, 'function');
  const listen = d.messages[0];
  assert.equal(listen.cmd, 'plugin:event|listen');
  assert.equal(listen.args.event, 'show-about-corlune');
  assert.equal(typeof listen.args.handler, 'number');

  // What the shell runs in the page to deliver one event.
  const deliver = `window.__SHELL_INTERNALS__.dispatchEvent(${listen.args.handler}, {event: 'show-about-corlune', id: 41, payload: null})`;
  d.runPage(deliver);
  // Made in the page's realm: compare as JSON.
  assert.equal(JSON.stringify(got), JSON.stringify([{ event: 'show-about-corlune', id: 41, payload: null }]));

  await unlisten();
  assert.deepEqual(d.messages.at(-1), { cmd: 'plugin:event|unlisten', args: { event: 'show-about-corlune', eventId: 41 }, key: KEY, origin: 'corlune://localhost' });
  d.runPage(deliver);
  assert.equal(got.length, 1);
});

test('a refused subscription rejects with the text and keeps no callback', async () => {
  const d = makeDocument({ refuse: () => 'Command plugin:event|listen not allowed by ACL' });
  await assert.rejects(d.win.__SHELL__.event.listen('x', () => assert.fail('called')),
    (e) => e === 'Command plugin:event|listen not allowed by ACL');
  d.runPage('window.__SHELL_INTERNALS__.dispatchEvent(1, {event: "x", id: 1, payload: null})');
});

test('a callback takes deliveries of the event it listens to only', async () => {
  const d = makeDocument({ answer: (m) => JSON.stringify({ ok: true, value: m.cmd === 'plugin:event|listen' ? 7 : null }) });
  const got = [];
  await d.win.__SHELL__.event.listen('updater-progress', (e) => got.push(e.event));
  const handler = d.messages[0].args.handler;
  const deliver = (event) => d.runPage(
    `window.__SHELL_INTERNALS__.dispatchEvent(${handler}, {event: '${event}', id: 7, payload: null})`);
  // A previous document's subscription that had the same callback id.
  deliver('show-about-corlune');
  deliver('updater-progress');
  assert.deepEqual(got, ['updater-progress']);
  // A registered callback that never subscribed takes nothing.
  const idle = d.win.__SHELL_INTERNALS__.registerCallback(() => assert.fail('called'), false);
  d.runPage(`window.__SHELL_INTERNALS__.dispatchEvent(${idle}, {event: 'updater-progress', id: 1, payload: null})`);
});

test('callback ids start at a random point in each document', () => {
  const first = new Set();
  for (let i = 0; i < 8; i++) {
    const d = makeDocument();
    const a = d.win.__SHELL_INTERNALS__.registerCallback(() => {}, false);
    const b = d.win.__SHELL_INTERNALS__.registerCallback(() => {}, false);
    assert.ok(Number.isSafeInteger(a) && a > 0, String(a));
    assert.equal(b, a + 1);
    first.add(a);
  }
  assert.equal(first.size, 8);
});
