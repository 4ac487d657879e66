// Timing budget of the wrapper page and the three decisions that keep its
// start bounded. Pure: every answer depends only on the argument.
// Loaded by the page (window.CorluneBootPolicy) and by Node (module.exports).
(function () {
  "use strict";

  var HARD_BOOT_DEADLINE_MS = 30000;
  var STALL_RELOAD_MS = 6000;
  var MAX_STALL_RELOADS = 2;
  var INSTALL_STALL_MS = 15000;
  var INSTALL_HARD_CEILING_MS = 180000;

  var policy = {
    HARD_BOOT_DEADLINE_MS: HARD_BOOT_DEADLINE_MS,
    STALL_RELOAD_MS: STALL_RELOAD_MS,
    MAX_STALL_RELOADS: MAX_STALL_RELOADS,
    UPDATE_CHECK_TIMEOUT_MS: 4000,
    UPDATE_INSTALL_TIMEOUT_MS: 25000,
    INSTALL_STALL_MS: INSTALL_STALL_MS,
    INSTALL_HARD_CEILING_MS: INSTALL_HARD_CEILING_MS,

    decideInstallWatchdogAction: function (args) {
      var a = args || {};
      var elapsedMs = a.elapsedMs || 0;
      var msSinceLastProgress = a.msSinceLastProgress || 0;
      // The ceiling wins even while progress still arrives.
      if (elapsedMs >= INSTALL_HARD_CEILING_MS) return "fallthrough";
      if (msSinceLastProgress >= INSTALL_STALL_MS) return "fallthrough";
      return "wait";
    },

    decideStallAction: function (args) {
      var a = args || {};
      var elapsedMs = a.elapsedMs || 0;
      var reloadCount = a.reloadCount || 0;
      if (a.navigated === true) return "navigated";
      if (elapsedMs >= HARD_BOOT_DEADLINE_MS) return "error";
      // Reload only while a whole stall window still fits before the deadline.
      if (reloadCount < MAX_STALL_RELOADS && elapsedMs + STALL_RELOAD_MS < HARD_BOOT_DEADLINE_MS) {
        return "reload";
      }
      return "wait";
    },

    shouldRetryOnReconnect: function (args) {
      var a = args || {};
      var elapsedMs = a.elapsedMs || 0;
      if (a.navigated === true) return false;
      return elapsedMs < HARD_BOOT_DEADLINE_MS;
    }
  };

  if (typeof window !== "undefined" && window) {
    window.CorluneBootPolicy = policy;
  }
  if (typeof module !== "undefined" && module && module.exports) {
    module.exports = policy;
  }
})();
