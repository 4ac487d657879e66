(function () {
  "use strict";
  try {
    // Host-only and https-only: the marker belongs to the production origin alone.
    if (window.location.origin !== "@CORLUNE_PROD_ORIGIN@") return;
    document.cookie = "corlune_app=desktop/@CORLUNE_SHELL_VERSION@; path=/; max-age=31536000; secure; samesite=lax";
  } catch (e) {}
})();
