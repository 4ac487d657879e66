(function (root) {
  "use strict";
  var policy = { APP_VERSION: "@CORLUNE_SHELL_VERSION@" };
  if (typeof module === "object" && module.exports) { module.exports = policy; }
  else { root.CorluneBootPolicy = policy; }
})(this);
