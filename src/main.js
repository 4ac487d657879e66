(function () {
  "use strict";
  var APP_VERSION = "@CORLUNE_SHELL_VERSION@";
  document.title = "Corlune " + APP_VERSION;
})();
