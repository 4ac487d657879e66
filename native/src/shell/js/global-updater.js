// Global script API: the self-updater facility (__SHELL__.updater).
(function () {
  'use strict';
  var api = window.__SHELL__;
  if (!api || api.updater) {
    return;
  }
  var ns = {
    check: function (options) {
      return api.invoke('plugin:updater|check', options || {});
    },
    downloadAndInstall: function (rid) {
      return api.invoke('plugin:updater|download_and_install', { rid: rid });
    }
  };
  Object.defineProperty(api, 'updater', {
    value: Object.freeze(ns), enumerable: true, writable: false, configurable: false
  });
})();
