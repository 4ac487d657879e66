// Global script API: creates __SHELL__ with the built-in namespaces (event, app).
// Runs in every top-level document right after the bridge; the facility
// scripts that follow add their own namespaces to the same object.
(function () {
  'use strict';
  var internals = window.__SHELL_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function' || window.__SHELL__) {
    return;
  }

  function invoke(cmd, args) {
    return internals.invoke(cmd, args === undefined ? {} : args);
  }

  function readOnly(target, name, value) {
    Object.defineProperty(target, name, {
      value: value, enumerable: true, writable: false, configurable: false
    });
  }

  var event = {};
  // listen(name, handler) -> Promise<unlisten>; handler gets {event, id, payload}.
  readOnly(event, 'listen', function listen(name, handler, options) {
    var target = options && typeof options.target === 'string' ? options.target : null;
    var handlerId = internals.registerCallback(handler, false);
    return invoke('plugin:event|listen', { event: name, target: target, handler: handlerId })
      .then(function (eventId) {
        return function unlisten() {
          internals.unregisterCallback(handlerId);
          return invoke('plugin:event|unlisten', { event: name, eventId: eventId });
        };
      }, function (error) {
        internals.unregisterCallback(handlerId);
        throw error;
      });
  });
  readOnly(event, 'once', function once(name, handler, options) {
    var unlistenPromise = null;
    var wrapped = function (e) {
      if (unlistenPromise) {
        unlistenPromise.then(function (unlisten) { return unlisten(); }).catch(function () {});
      }
      handler(e);
    };
    unlistenPromise = event.listen(name, wrapped, options);
    return unlistenPromise;
  });
  readOnly(event, 'emit', function emit(name, payload) {
    return invoke('plugin:event|emit', { event: name, payload: payload === undefined ? null : payload });
  });
  readOnly(event, 'emitTo', function emitTo(target, name, payload) {
    return invoke('plugin:event|emit_to', {
      target: target, event: name, payload: payload === undefined ? null : payload
    });
  });
  Object.freeze(event);

  var app = {};
  readOnly(app, 'getVersion', function getVersion() { return invoke('plugin:app|version'); });
  readOnly(app, 'getName', function getName() { return invoke('plugin:app|name'); });
  Object.freeze(app);

  var api = {};
  readOnly(api, 'invoke', invoke);
  readOnly(api, 'event', event);
  readOnly(api, 'app', app);
  Object.defineProperty(window, '__SHELL__', {
    value: api, enumerable: false, writable: false, configurable: false
  });
})();
