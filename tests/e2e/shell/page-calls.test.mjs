// Page calls as an admitted page makes them: they reach the shell in the
// order the page made them, held-back large arguments included; arguments
// that nest too deeply or cannot be read are answered with an error, and the
// program stays up.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setup, origins, settings, probePage } from '../harness/harness.mjs';

let env;
before(async () => { env = await setup(); });
afterEach(async () => { await env.teardownTest(); });
after(async () => { await env.teardown(); });

// In the page: the outcome of a promise, or "pending" when it has not settled
// within ms; and a call that speaks to the bridge's relay directly with any
// arguments text, as an injected script could.
const helpers = `<script>
window.within = function (ms, f) {
  return Promise.race([settle(f), new Promise(function (r) { setTimeout(function () { r('pending'); }, ms); })]);
};
var rawId = 1e9;
window.rawCall = function (cmd, argsText) {
  var id = ++rawId;
  return new Promise(function (resolve, reject) {
    window.addEventListener('__corlune_bridge_answer', function on(e) {
      var a;
      try { a = JSON.parse(e.detail); } catch (x) { return; }
      if (!a || a.id !== id) return;
      window.removeEventListener('__corlune_bridge_answer', on, true);
      if (a.ok) resolve(a.value); else reject(a.error);
    }, true);
    window.dispatchEvent(new CustomEvent('__corlune_bridge_call',
      { detail: JSON.stringify({ id: id, cmd: cmd }) + '\\n' + argsText }));
  });
};
</script>`;

test('calls reach the shell in the order the page made them, behind a held-back large call', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.dev}/order`);
  server.page('/order', probePage(`${helpers}<script>
    var big = 'b'.repeat(70000);
    within(20000, function () {
      return __SHELL__.store.load('order.json').then(function (store) {
        // None awaited: a large set, then a save; a large set, then a small one.
        return Promise.all([store.set('saved', big), store.save(), store.set('k', big), store.set('k', 'small')])
          .then(function () { return store.get('k'); })
          .then(function (k) { return k === big ? 'big' : k; });
      });
    }).then(function (r) { report({ order: r }); });
  </script>`));
  const app = env.launch();
  const r = await server.waitForReport((b) => 'order' in b);
  assert.deepEqual(r.order, { ok: true, value: 'small' }, 'the later small set wins');
  const saved = JSON.parse(fs.readFileSync(path.join(app.home.XDG_DATA_HOME, settings.identifier, 'order.json'), 'utf8'));
  assert.equal(typeof saved.saved, 'string', 'the save came after the large set');
  assert.equal(saved.saved.length, 70000);
});

test('arguments nested deeper than 128 levels, or that cannot be read, are answered with an error; the program stays up', async () => {
  const { server } = env;
  server.loginRedirect(`${origins.dev}/args`);
  server.page('/args', probePage(`${helpers}<script>
    function nested(levels) {
      var v = null;
      for (var i = 0; i < levels; i++) v = [v];
      return v;
    }
    // The page's own JSON.stringify cannot write a million levels: such
    // arguments come as text, as an injected script could send them.
    var million = '['.repeat(1000000) + ']'.repeat(1000000);
    __SHELL__.store.load('args.json').then(function (store) {
      var rid = store.rid;
      var cases = {
        deepSet: function () { return rawCall('plugin:store|set', '{"rid":' + rid + ',"key":"deep","value":' + million + '}'); },
        deepEmit: function () { return rawCall('plugin:event|emit', '{"event":"deep-event","payload":' + million + '}'); },
        deepUnclosed: function () { return rawCall('plugin:store|set', '['.repeat(1000000)); },
        // The arguments object is one level, the value the other 128.
        atLimit: function () { return store.set('limit', nested(127)); },
        overLimit: function () { return store.set('limit', nested(128)); },
        overLimitEmit: function () { return __SHELL__.event.emit('deep-event', nested(128)); },
        loneSurrogate: function () { return store.set('s', '\\ud800'); },
        notJson: function () { return rawCall('plugin:app|version', 'not json'); },
        truncated: function () { return rawCall('plugin:store|set', '{"rid":' + rid + ',"key":"t","value":"abc'); },
        truncatedLarge: function () {
          return rawCall('plugin:store|set', '{"rid":' + rid + ',"key":"t","value":"' + 'x'.repeat(70000));
        },
        storedLimit: function () { return store.get('limit').then(function (v) { return JSON.stringify(v).length; }); },
        next: function () { return store.get('deep'); },
        version: function () { return __SHELL__.app.getVersion(); },
      };
      var out = {};
      return Object.keys(cases).reduce(function (p, name) {
        return p.then(function () { return within(15000, cases[name]); }).then(function (r) { out[name] = r; });
      }, Promise.resolve()).then(function () { report({ args: out }); });
    });
  </script>`));
  const app = env.launch();
  const { args } = await server.waitForReport((b) => 'args' in b, { timeout: 200000 });
  const tooDeep = { ok: false, errorType: 'string', error: 'invalid arguments: nested deeper than 128 levels' };
  const invalid = { ok: false, errorType: 'string', error: 'invalid arguments' };
  assert.deepEqual(args, {
    deepSet: tooDeep,
    deepEmit: tooDeep,
    deepUnclosed: tooDeep,
    atLimit: { ok: true, value: '(undefined)' },
    overLimit: tooDeep,
    overLimitEmit: tooDeep,
    loneSurrogate: invalid,
    notJson: invalid,
    truncated: invalid,
    truncatedLarge: invalid,
    // The set at the limit stored its value; the refused ones changed nothing.
    storedLimit: { ok: true, value: 127 * 2 + 'null'.length },
    next: { ok: true, value: '(undefined)' },
    version: { ok: true, value: settings.shell_version },
  });
  assert.ok(app.running, `the program is up; stderr:\n${app.stderr}`);
});
