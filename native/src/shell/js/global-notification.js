// Global script API: desktop notifications (__SHELL__.notification).
(function () {
  'use strict';
  var api = window.__SHELL__;
  if (!api || api.notification) {
    return;
  }
  var ns = {
    isPermissionGranted: function () {
      return api.invoke('plugin:notification|is_permission_granted');
    },
    requestPermission: function () {
      return api.invoke('plugin:notification|request_permission');
    },
    sendNotification: function (options) {
      var opts = typeof options === 'string' ? { title: options } : options;
      return api.invoke('plugin:notification|notify', { options: opts });
    }
  };
  Object.defineProperty(api, 'notification', {
    value: Object.freeze(ns), enumerable: true, writable: false, configurable: false
  });
})();
