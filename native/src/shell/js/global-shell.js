// Global script API: the system opener (__SHELL__.shell).
(function () {
  'use strict';
  var api = window.__SHELL__;
  if (!api || api.shell) {
    return;
  }
  var ns = {
    open: function (path, openWith) {
      var args = { path: path };
      if (openWith !== undefined) {
        args['with'] = openWith;
      }
      return api.invoke('plugin:shell|open', args);
    }
  };
  Object.defineProperty(api, 'shell', {
    value: Object.freeze(ns), enumerable: true, writable: false, configurable: false
  });
})();
