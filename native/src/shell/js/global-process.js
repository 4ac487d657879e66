// Global script API: process control (__SHELL__.process).
(function () {
  'use strict';
  var api = window.__SHELL__;
  if (!api || api.process) {
    return;
  }
  var ns = {
    exit: function (code) {
      return api.invoke('plugin:process|exit', { code: code === undefined ? 0 : code });
    },
    relaunch: function () {
      return api.invoke('plugin:process|restart');
    }
  };
  Object.defineProperty(api, 'process', {
    value: Object.freeze(ns), enumerable: true, writable: false, configurable: false
  });
})();
