// WebKit's remote inspector, to read what a page of the program as it ships
// sees. The engine opens its inspector server when the program is started
// with inspectorEnv() (the program itself knows nothing of it); the server
// listens on loopback inside the test's own network namespace.
//
// Uses the WebSocket client of Node (on Node 20 behind
// --experimental-websocket: register the test with
// ENV "NODE_OPTIONS=--experimental-websocket").
import http from 'node:http';

import { waitFor } from './harness.mjs';

export const INSPECTOR_PORT = 9222;

/** Environment that makes the engine open its inspector server on port. */
export function inspectorEnv(port = INSPECTOR_PORT) {
  return { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` };
}

function get(port, pathname) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: pathname }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

/** The inspectable pages: [{url, socket}], socket being the WebSocket path. */
export async function inspectorTargets(port = INSPECTOR_PORT) {
  let html = '';
  try { html = await get(port, '/'); } catch { return []; }
  const targets = [];
  const re = /<div class="targeturl">([^<]*)<\/div>.*?'(\/socket\/\d+\/\d+\/[A-Za-z]+)'/gs;
  for (const m of html.matchAll(re)) targets.push({ url: m[1], socket: m[2] });
  return targets;
}

/**
 * Evaluates expression in the page whose address is url and resolves with its
 * value (a promise is awaited; the value must survive JSON). Rejects with the
 * page's exception text when it throws.
 */
export async function evaluateInPage(expression, { url, port = INSPECTOR_PORT, timeout = 20000 } = {}) {
  if (typeof WebSocket !== 'function') throw new Error('no WebSocket client: run node with --experimental-websocket');
  const target = await waitFor(async () => (await inspectorTargets(port)).find((t) => t.url === url),
    { timeout, interval: 100, what: `an inspectable page at ${url}` });
  const ws = new WebSocket(`ws://127.0.0.1:${port}${target.socket}`);
  const pending = new Map();
  let page = null;
  let pageSeen;
  const pageKnown = new Promise((resolve) => { pageSeen = resolve; });
  ws.onmessage = (event) => {
    const msg = JSON.parse(event.data);
    // The page's committed document is a target of its own; provisional
    // ones belong to navigations still under way.
    if (msg.method === 'Target.targetCreated' && !msg.params.targetInfo.isProvisional && !page) {
      page = msg.params.targetInfo.targetId;
      pageSeen();
    } else if (msg.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(msg.params.message);
      const settle = pending.get(inner.id);
      if (settle) { pending.delete(inner.id); settle(inner); }
    }
  };
  let nextId = 1;
  const call = (method, params) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ws.send(JSON.stringify({ id: 1000 + id, method: 'Target.sendMessageToTarget',
      params: { targetId: page, message: JSON.stringify({ id, method, params }) } }));
  });
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`inspector: no answer within ${timeout} ms`)), timeout);
  });
  try {
    await Promise.race([new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('inspector: the WebSocket did not open'));
    }), expired]);
    await Promise.race([pageKnown, expired]);
    const evaluated = await Promise.race([call('Runtime.evaluate', { expression: `Promise.resolve((${expression}))` }), expired]);
    if (evaluated.error || evaluated.result.wasThrown) throw new Error(`inspector: ${JSON.stringify(evaluated)}`);
    const awaited = await Promise.race([call('Runtime.awaitPromise',
      { promiseObjectId: evaluated.result.result.objectId, returnByValue: true }), expired]);
    if (awaited.error || awaited.result.wasThrown) throw new Error(`inspector: ${JSON.stringify(awaited)}`);
    return awaited.result.result.value;
  } finally {
    clearTimeout(timer);
    ws.close();
  }
}
