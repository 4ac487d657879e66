// The bridge's relay, in the shell's own script world of the top-level
// document. Page code cannot reach this world, so the origin it attaches is
// the engine's (the document's security origin, "null" when opaque), and the
// key never enters the page's world.
//
// The gate decides on the key, origin and command before it reads a call's
// arguments. Small arguments travel with the call. Larger ones are held back:
// the call goes first without them, and only when the shell asks for them
// ({send: true}) is it sent again with them, so a refused call's large
// arguments never leave this process.
//
// A document's calls reach the shell in the order it made them: while a
// held-back call waits for the shell's decision, later calls wait behind it,
// and go on in order once it is decided, refused, dropped or failed.
(function () {
  'use strict';
  if (window.top !== window) return;
  var KEY = '__CORLUNE_INVOCATION_KEY__';
  var INLINE_ARGS_MAX_LENGTH = 65536;
  // No command key is longer; a longer name is refused here, unsent, so the
  // shell never copies it.
  var COMMAND_MAX_LENGTH = 256;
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

  function parseReply(reply) {
    if (typeof reply !== 'string') return null;  // dropped: leave the call pending
    try { return JSON.parse(reply); } catch (err) { return null; }
  }

  // A post that fails at once fails its promise, like one the shell refuses
  // to take.
  function post(text) {
    try { return handler.postMessage(text); } catch (err) { return Promise.reject(err); }
  }

  // Calls waiting for their turn, oldest first, and whether a held-back call
  // is waiting for the shell's decision.
  var queue = [];
  var queueStart = 0;
  var holding = false;
  function goOn() {
    while (!holding && queueStart < queue.length) {
      var start = queue[queueStart];
      queue[queueStart++] = undefined;
      start();
    }
    if (queueStart === queue.length) {
      queue = [];
      queueStart = 0;
    }
  }

  window.addEventListener(CALL_EVENT, function (e) {
    // Only calls made in this window; a frame cannot dispatch here unless it
    // is of the same origin, and then it could call the bridge directly.
    // The detail is the call's head in JSON, a newline, then the arguments'
    // JSON text, which is carried on unread.
    if (typeof e.detail !== 'string') return;
    var cut = e.detail.indexOf('\n');
    if (cut < 0) return;
    var head;
    try { head = JSON.parse(e.detail.slice(0, cut)); } catch (err) { return; }
    if (!head || typeof head.id !== 'number' || typeof head.cmd !== 'string') return;
    var id = head.id;
    var cmd = head.cmd;
    var args = e.detail.slice(cut + 1);
    // An engine without the origin gives an opaque one: refused, not lost.
    var origin = typeof window.origin === 'string' ? window.origin : 'null';

    function settle(parsed) {
      if (!parsed) return;
      parsed.id = id;
      answer(JSON.stringify(parsed));
    }
    function fail(err) {
      answer(JSON.stringify({ id: id, ok: false, error: String(err && err.message ? err.message : err) }));
    }

    function start() {
      if (cmd.length > COMMAND_MAX_LENGTH) {
        // The gate's refusal: no command key is this long.
        settle({ ok: false, error: 'Command ' + cmd + ' not allowed by ACL' });
        return;
      }
      var call = JSON.stringify({ cmd: cmd, key: KEY, origin: origin });
      function sendWhole() {
        post(call + '\n' + args).then(function (result) {
          settle(parseReply(result));
        }, fail);
      }
      if (args.length <= INLINE_ARGS_MAX_LENGTH) {
        sendWhole();
        return;
      }
      holding = true;
      function decided() {
        holding = false;
        goOn();
      }
      post(call).then(function (reply) {
        var decision = parseReply(reply);
        if (decision && decision.send === true) {
          sendWhole();  // posted before any later call
        } else {
          settle(decision);
        }
        decided();
      }, function (err) {
        fail(err);
        decided();
      });
    }

    queue.push(start);
    goOn();
  }, true);
  ready();
})();
