// The script bridge of a top-level document (page world). It defines
// __SHELL_INTERNALS__.invoke and hands each call to the shell's relay, which
// runs in a separate script world that the page cannot reach, adds the
// document's security origin as the engine reports it and the per-run key,
// and posts it to the shell. Answers come back as {ok, value} / {ok:false, error}; a
// refusal rejects with the plain error text.
(function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__SHELL_INTERNALS__')) {
    return;
  }
  var CALL_EVENT = '__corlune_bridge_call';
  var ANSWER_EVENT = '__corlune_bridge_answer';
  // The relay and this script start in either order; calls wait for the
  // relay's ready signal, which it sends at start and on our hello.
  var HELLO_EVENT = '__corlune_bridge_hello';
  var READY_EVENT = '__corlune_bridge_ready';
  var dispatchEventOf = EventTarget.prototype.dispatchEvent;
  var addListenerOf = EventTarget.prototype.addEventListener;
  var CustomEventCtor = CustomEvent;
  var jsonStringify = JSON.stringify;
  var jsonParse = JSON.parse;
  var MapCtor = Map;
  var PromiseCtor = Promise;

  var pending = new MapCtor();
  var relayReady = false;
  var waiting = [];
  var nextCallId = 1;
  var callbacks = new MapCtor();
  var LISTEN_COMMAND = 'plugin:event|listen';
  // Subscriptions outlive a document until the shell sees the next one
  // commit, and deliveries name only a callback id: starting at a random
  // point keeps a late delivery meant for the previous document from
  // meeting one of this document's ids.
  var nextCallbackId = (function () {
    var r = new Uint32Array(2);
    var c = window.crypto;
    if (c && typeof c.getRandomValues === 'function') {
      c.getRandomValues(r);
    } else {
      r[0] = Math.random() * 4294967296;
      r[1] = Math.random() * 4294967296;
    }
    return (r[0] & 0xffff) * 4294967296 + r[1] + 1;  // below 2^48: exact in JSON and int64
  })();

  addListenerOf.call(window, ANSWER_EVENT, function (e) {
    if (typeof e.detail !== 'string') return;
    var answer;
    try { answer = jsonParse(e.detail); } catch (err) { return; }
    if (!answer || typeof answer.id !== 'number') return;
    var entry = pending.get(answer.id);
    if (!entry) return;
    pending['delete'](answer.id);
    if (answer.ok === true) {
      entry.resolve(answer.value);
    } else if (answer.ok === false) {
      entry.reject(typeof answer.error === 'string' ? answer.error : String(answer.error));
    }
    // Anything else: the shell dropped the call; the promise stays pending.
  }, true);

  function send(text) {
    dispatchEventOf.call(window, new CustomEventCtor(CALL_EVENT, { detail: text }));
  }

  addListenerOf.call(window, READY_EVENT, function () {
    if (relayReady) return;
    relayReady = true;
    var queued = waiting;
    waiting = [];
    queued.forEach(send);
  }, true);

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = nextCallId++;
      var text;
      try {
        // The head, a newline (JSON text holds none), then the arguments: the
        // relay reads only the head. Arguments JSON cannot carry at all (a
        // function) go as an empty object.
        var argsText = jsonStringify(args === undefined ? {} : args);
        text = jsonStringify({ id: id, cmd: String(cmd) }) + '\n' +
               (argsText === undefined ? '{}' : argsText);
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      if (cmd === LISTEN_COMMAND && args && typeof args.handler === 'number') {
        // The callback takes deliveries of this event only.
        var registered = callbacks.get(args.handler);
        if (registered) registered.event = String(args.event);
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (relayReady) {
        send(text);
      } else {
        waiting.push(text);
      }
    });
  }

  function registerCallback(fn, once) {
    var id = nextCallbackId++;
    callbacks.set(id, { fn: fn, once: !!once, event: null });
    return id;
  }

  function unregisterCallback(id) {
    callbacks['delete'](id);
  }

  // Called by the shell to deliver an event to one registration.
  function dispatchEvent(callbackId, event) {
    var entry = callbacks.get(callbackId);
    // Another event's delivery: a subscription this callback never made.
    if (!entry || !event || entry.event === null || event.event !== entry.event) return;
    if (entry.once) callbacks['delete'](callbackId);
    try {
      entry.fn(event);
    } catch (err) {
      setTimeout(function () { throw err; }, 0);
    }
  }

  var internals = {};
  [['invoke', invoke], ['registerCallback', registerCallback],
   ['unregisterCallback', unregisterCallback], ['dispatchEvent', dispatchEvent]]
    .forEach(function (pair) {
      Object.defineProperty(internals, pair[0], {
        value: pair[1], enumerable: true, writable: false, configurable: false
      });
    });
  Object.freeze(internals);
  Object.defineProperty(window, '__SHELL_INTERNALS__', {
    value: internals, enumerable: false, writable: false, configurable: false
  });
  dispatchEventOf.call(window, new CustomEventCtor(HELLO_EVENT));
})();
