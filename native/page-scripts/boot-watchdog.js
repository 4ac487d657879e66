(function () {
  "use strict";

  var REMOTE_ORIGIN = "@CORLUNE_PROD_ORIGIN@";
  var WATCHDOG_TIMEOUT_MS = 25000;
  var POLL_MS = 250;
  var SECOND_STALL_DELAY_MS = 1500;
  var ATTEMPT_KEY = "__corlune_boot_watchdog_attempt";
  var ATTEMPT_TTL_MS = 120000;
  var SHELL_VERSION = "@CORLUNE_SHELL_VERSION@";
  var VESSA_STORE_KEY = "vessa-store";
  var DEVICE_ID_KEY = "__corlune_device_id";
  var SPINNER_ID = "__corlune_watchdog_spinner";
  var OVERLAY_ID = "__corlune_watchdog_overlay";

  // ---- attempt counter (session storage, survives the replacements) ----

  function readAttempt() {
    try {
      var raw = window.sessionStorage.getItem(ATTEMPT_KEY);
      if (!raw) return 0;
      var rec = JSON.parse(raw);
      if (!rec || typeof rec !== "object" || typeof rec.n !== "number" || typeof rec.ts !== "number") return 0;
      // Only a non-negative whole number is a count; anything else is a fresh start.
      if (!Number.isInteger(rec.n) || rec.n < 0) return 0;
      // A counter that outlived a quit of the program counts as a fresh boot.
      if (Date.now() - rec.ts > ATTEMPT_TTL_MS) return 0;
      return rec.n;
    } catch (e) {
      return 0;
    }
  }

  function writeAttempt(n) {
    try {
      window.sessionStorage.setItem(ATTEMPT_KEY, JSON.stringify({ n: n, ts: Date.now() }));
    } catch (e) {}
  }

  function clearAttempt() {
    try {
      window.sessionStorage.removeItem(ATTEMPT_KEY);
    } catch (e) {}
  }

  // ---- monitoring beacon ----

  function getDeviceId() {
    try {
      var id = window.localStorage.getItem(DEVICE_ID_KEY);
      if (!id) {
        id = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 10);
        window.localStorage.setItem(DEVICE_ID_KEY, id);
      }
      return id;
    } catch (e) {
      return null;
    }
  }

  function getNavType() {
    try {
      var perf = window.performance;
      if (!perf) return null;
      if (typeof perf.getEntriesByType === "function") {
        var entries = perf.getEntriesByType("navigation");
        if (entries && entries.length > 0 && entries[0] && typeof entries[0].type === "string") {
          return entries[0].type;
        }
      }
      if (perf.navigation && typeof perf.navigation.type === "number") {
        var type = perf.navigation.type;
        return type === 1 ? "reload" : type === 2 ? "back_forward" : "navigate";
      }
      return null;
    } catch (e) {
      return null;
    }
  }

  function getVessaId() {
    try {
      var raw = window.localStorage.getItem(VESSA_STORE_KEY);
      if (!raw) return null;
      var parsed = JSON.parse(raw);
      var state = parsed && parsed.state ? parsed.state : parsed;
      var id = state && state.currentVessa ? state.currentVessa.id : null;
      return id === undefined || id === null || id === "" ? null : id;
    } catch (e) {
      return null;
    }
  }

  function sendBeacon(errorType, severity, extra) {
    try {
      var nav = typeof navigator !== "undefined" && navigator ? navigator : null;
      var context = {
        url: window.location.pathname,
        user_agent: nav ? nav.userAgent : null,
        timestamp: new Date().toISOString(),
        device_id: getDeviceId(),
        nav_type: getNavType(),
        vessa_id: getVessaId()
      };
      if (typeof window.__corlune_boot_summary === "function") {
        try {
          context.boot_summary = window.__corlune_boot_summary();
        } catch (e) {}
      }
      if (extra !== null && typeof extra === "object") {
        // Existing keys keep their place: url stays first.
        Object.assign(context, extra);
      }
      var record = {
        source: "frontend",
        severity: severity,
        error_type: errorType,
        message: "[desktop-watchdog] " + errorType + " (shell v" + SHELL_VERSION + ", attempt " + readAttempt() + ")",
        request_context: context
      };
      var body = JSON.stringify(record);
      var endpoint = REMOTE_ORIGIN + "/api/monitoring/ingest";
      var queued = false;
      try {
        if (nav && typeof nav.sendBeacon === "function") {
          queued = !!nav.sendBeacon(endpoint, new Blob([body], { type: "application/json" }));
        }
      } catch (e) {
        queued = false;
      }
      if (!queued) {
        var pending = fetch(endpoint, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: body,
          keepalive: true
        });
        if (pending && typeof pending.catch === "function") pending.catch(function () {});
      }
    } catch (e) {}
  }

  // ---- readiness ----

  function isAppReady() {
    if (window.__CORLUNE_APP_READY__ === true) return true;
    var splash = document.getElementById("boot-splash");
    if (splash && splash.classList.contains("boot-splash--hidden")) return true;
    if (!splash && document.readyState === "complete") return true;
    if (document.readyState !== "complete") return false;
    var root = document.getElementById("__next") ||
      document.querySelector("[data-nextjs-scroll-focus-boundary]") ||
      document.querySelector("body > div[id]");
    return !!(root && root.firstElementChild);
  }

  // ---- recovery UI ----

  function whenBody(fn) {
    if (document.body) {
      fn();
    } else {
      document.addEventListener("DOMContentLoaded", function () {
        try {
          fn();
        } catch (e) {}
      });
    }
  }

  function renderQuietSpinner() {
    try {
      if (document.getElementById(SPINNER_ID)) return;
      var style = document.createElement("style");
      style.textContent = "@keyframes __cw_spin { to { transform: rotate(360deg); } }";
      (document.head || document.documentElement).appendChild(style);

      var container = document.createElement("div");
      container.id = SPINNER_ID;
      container.setAttribute("role", "status");
      container.style.cssText = "position:fixed; inset:0; z-index:2147483647; background:#0c0c0e; display:flex; align-items:center; justify-content:center";
      var circle = document.createElement("div");
      circle.style.cssText = "width:40px; height:40px; border-radius:50%; border:3px solid rgba(255,255,255,0.12); border-top-color:#c9a962; animation:__cw_spin 0.8s linear infinite";
      container.appendChild(circle);
      whenBody(function () {
        document.body.appendChild(container);
      });
    } catch (e) {}
  }

  function renderRecoveryOverlay() {
    try {
      if (document.getElementById(OVERLAY_ID)) return;
      var overlay = document.createElement("div");
      overlay.id = OVERLAY_ID;
      overlay.setAttribute("role", "alert");
      overlay.style.cssText = "position:fixed; inset:0; z-index:2147483647; background:#0c0c0e; display:flex; flex-direction:column; align-items:center; justify-content:center; gap:24px; font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Inter,sans-serif";

      var text = document.createElement("p");
      text.textContent = "Something didn\u2019t load. This can happen after an update.";
      text.style.cssText = "color:rgba(255,255,255,0.72); font-size:15px; margin:0; text-align:center; max-width:340px; line-height:1.5";

      var retry = document.createElement("button");
      retry.setAttribute("type", "button");
      retry.textContent = "Retry";
      retry.style.cssText = "height:44px; padding:0 28px; border-radius:10px; border:0; cursor:pointer; background:#c9a962; color:#0c0c0e; font-size:15px; font-weight:600; letter-spacing:0.01em; font-family:inherit";
      retry.addEventListener("click", function () {
        clearAttempt();
        window.location.reload();
      });

      overlay.appendChild(text);
      overlay.appendChild(retry);
      whenBody(function () {
        document.body.appendChild(overlay);
      });
    } catch (e) {}
  }

  // Same path and query plus a fresh cb, so the server is asked for the
  // document again instead of a stale cached copy.
  function replaceWithCacheBust() {
    try {
      var search = window.location.search;
      var target = window.location.pathname + search + (search ? "&" : "?") + "cb=" + Date.now();
      window.location.replace(target);
    } catch (e) {}
  }

  // ---- arming ----

  var resolved = false;
  var pollTimer = null;
  var deadlineTimer = null;

  function stopTimers() {
    if (pollTimer !== null) clearInterval(pollTimer);
    if (deadlineTimer !== null) clearTimeout(deadlineTimer);
    pollTimer = null;
    deadlineTimer = null;
  }

  try {
    if (window.location.origin !== REMOTE_ORIGIN) return;

    var onReady = function () {
      if (resolved) return;
      resolved = true;
      var n = readAttempt();
      if (n > 0) {
        sendBeacon("desktop_boot_recovered", "info", {
          component: "boot-watchdog",
          shell_version: SHELL_VERSION,
          attempt: n,
          readyState: document.readyState
        });
        clearAttempt();
      }
    };

    var onTimeout = function () {
      if (resolved) return;
      resolved = true;
      var n = readAttempt() + 1;
      writeAttempt(n);
      var extra = {
        component: "boot-watchdog",
        shell_version: SHELL_VERSION,
        attempt: n,
        readyState: document.readyState,
        url: window.location.pathname,
        online: typeof navigator !== "undefined" && navigator ? navigator.onLine : null
      };
      if (n === 1) {
        sendBeacon("desktop_boot_timeout", "error", extra);
        replaceWithCacheBust();
      } else if (n === 2) {
        sendBeacon("desktop_boot_retry", "warning", extra);
        renderQuietSpinner();
        setTimeout(replaceWithCacheBust, SECOND_STALL_DELAY_MS);
      } else {
        sendBeacon("desktop_boot_failed", "error", extra);
        renderRecoveryOverlay();
      }
    };

    pollTimer = setInterval(function () {
      var ready = false;
      try {
        ready = isAppReady();
      } catch (e) {}
      if (ready) {
        stopTimers();
        onReady();
      }
    }, POLL_MS);

    deadlineTimer = setTimeout(function () {
      stopTimers();
      onTimeout();
    }, WATCHDOG_TIMEOUT_MS);

    // A document left before either outcome reports and counts nothing.
    // Only pagehide means it is gone: beforeunload comes when a navigation
    // starts, and a navigation that fails or hangs leaves this document.
    window.addEventListener("pagehide", function () {
      stopTimers();
      resolved = true;
    }, { once: true });

    console.log("[desktop-watchdog] armed (timeout: " + WATCHDOG_TIMEOUT_MS + " ms, origin: " + window.location.origin + ")");
  } catch (e) {
    // Half-armed is worse than none: the page goes on without a watchdog.
    resolved = true;
    try {
      stopTimers();
    } catch (e2) {}
    console.warn("[desktop-watchdog] setup error (non-fatal):", e && e.message);
  }
})();
