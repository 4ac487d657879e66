// The bridge's relay, in the shell's own script world of the top-level
// document. Page code cannot reach this world, so the address it attaches is
// the engine's, and the key never enters the page's world.
(function () {
  'use strict';
  if (window.top !== window) return;
  var KEY = '__CORLUNE_INVOCATION_KEY__';
  var CALL_EVENT = '__corlune_bridge_call';
  var ANSWER_EVENT = '__corlune_bridge_answer';
  var handler = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.__CORLUNE_HANDLER__;
  if (!handler) return;

  var HELLO_EVENT = '__corlune_bridge_hello';
  var READY_EVENT = '__corlune_bridge_ready';
  function ready() {
    window.dispatchEvent(new CustomEvent(READY_EVENT));
  }
  window.addEventListener(HELLO_EVENT, ready, true);

  function answer(text) {
    window.dispatchEvent(new CustomEvent(ANSWER_EVENT, { detail: text }));
  }

  window.addEventListener(CALL_EVENT, function (e) {
    // Only calls made in this window; a frame cannot dispatch here unless it
    // is of the same origin, and then it could call the bridge directly.
    if (typeof e.detail !== 'string') return;
    var call;
    try { call = JSON.parse(e.detail); } catch (err) { return; }
    if (!call || typeof call.id !== 'number' || typeof call.cmd !== 'string') return;
    var id = call.id;
    var message = JSON.stringify({
      cmd: call.cmd, args: call.args, key: KEY, url: location.href
    });
    handler.postMessage(message).then(function (reply) {
      if (typeof reply !== 'string') return;  // dropped: leave the call pending
      var parsed;
      try { parsed = JSON.parse(reply); } catch (err) { return; }
      parsed.id = id;
      answer(JSON.stringify(parsed));
    }, function (err) {
      answer(JSON.stringify({ id: id, ok: false, error: String(err && err.message ? err.message : err) }));
    });
  }, true);
  ready();
})();
