// Global script API: the durable store (__SHELL__.store).
// A loaded store is a handle (rid) to a store held by the native side.
(function () {
  'use strict';
  var api = window.__SHELL__;
  if (!api || api.store) {
    return;
  }

  function Store(rid) {
    Object.defineProperty(this, 'rid', { value: rid, enumerable: true });
  }
  function call(store, cmd, extra) {
    var args = { rid: store.rid };
    if (extra) {
      for (var k in extra) {
        if (Object.prototype.hasOwnProperty.call(extra, k)) {
          args[k] = extra[k];
        }
      }
    }
    return api.invoke('plugin:store|' + cmd, args);
  }
  Store.prototype.get = function (key) {
    // The native side answers [value, exists] so a missing key gives undefined.
    return call(this, 'get', { key: key }).then(function (answer) {
      return answer && answer[1] ? answer[0] : undefined;
    });
  };
  Store.prototype.set = function (key, value) {
    return call(this, 'set', { key: key, value: value === undefined ? null : value })
      .then(function () {});
  };
  Store.prototype.has = function (key) { return call(this, 'has', { key: key }); };
  Store.prototype.delete = function (key) { return call(this, 'delete', { key: key }); };
  Store.prototype.clear = function () { return call(this, 'clear').then(function () {}); };
  Store.prototype.reset = function () { return call(this, 'reset').then(function () {}); };
  Store.prototype.keys = function () { return call(this, 'keys'); };
  Store.prototype.values = function () { return call(this, 'values'); };
  Store.prototype.entries = function () { return call(this, 'entries'); };
  Store.prototype.length = function () { return call(this, 'length'); };
  Store.prototype.reload = function () { return call(this, 'reload').then(function () {}); };
  Store.prototype.save = function () { return call(this, 'save').then(function () {}); };
  Object.freeze(Store.prototype);

  var ns = {
    load: function (path, options) {
      return api.invoke('plugin:store|load', { path: path, options: options || {} })
        .then(function (rid) { return new Store(rid); });
    }
  };
  Object.defineProperty(api, 'store', {
    value: Object.freeze(ns), enumerable: true, writable: false, configurable: false
  });
})();
