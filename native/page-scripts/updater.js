(function () {
  "use strict";

  var DEBOUNCE_MS = 300000;
  var LAST_CHECK_KEY = "__corlune_update_last_check";
  var TOAST_ID = "__corlune_updater_toast";
  var STYLE_ID = "__corlune_updater_styles";
  var GOLD = "#c9a962";
  var GOLD_HOVER = "#d4b46e";
  var BG = "#0c0c0e";
  var SHELL_VERSION = "@CORLUNE_SHELL_VERSION@";
  var START_DELAY_MS = 1500;
  var APP_ORIGIN = "@CORLUNE_WRAPPER_ORIGIN@";
  var DEVICE_ID_KEY = "__corlune_device_id";
  var READ_ONLY_BUNDLE_MESSAGE = "Corlune can't update itself from where it's installed. Quit Corlune (Ctrl+Q), move the Corlune folder somewhere you can write to, such as ~/.local/opt, then start it from there.";

  var T = "#" + TOAST_ID;
  var STYLES =
    T + " { position:fixed; top:24px; right:24px; z-index:2147483647; min-width:320px; max-width:380px; padding:18px 20px; border-radius:14px; background:" + BG + "; border:1px solid rgba(201,169,98,0.22); box-shadow:0 12px 40px rgba(0,0,0,0.55),0 0 32px rgba(201,169,98,0.08); color:#fff; font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Inter,sans-serif; font-size:13px; line-height:1.5; animation:__corlune_updater_in 0.32s ease-out; pointer-events:auto; }\n" +
    "@keyframes __corlune_updater_in { from { opacity:0; transform:translateY(-8px); } to { opacity:1; transform:translateY(0); } }\n" +
    T + " .__cu-head { display:flex; align-items:center; gap:8px; margin-bottom:6px; }\n" +
    T + " .__cu-sparkle { color:" + GOLD + "; font-size:14px; line-height:1; }\n" +
    T + " .__cu-title { flex:1; font-weight:600; letter-spacing:0.02em; color:rgba(255,255,255,0.92); }\n" +
    T + " .__cu-close { background:none; border:0; color:rgba(255,255,255,0.4); font-size:18px; line-height:1; cursor:pointer; padding:0 4px; transition:color 0.15s; }\n" +
    T + " .__cu-close:hover { color:rgba(255,255,255,0.85); }\n" +
    T + " .__cu-body { color:rgba(255,255,255,0.55); font-size:12.5px; margin:0 0 14px; font-weight:300; }\n" +
    T + " .__cu-btn { display:inline-flex; align-items:center; justify-content:center; gap:6px; height:38px; padding:0 18px; border-radius:9px; border:0; cursor:pointer; background:" + GOLD + "; color:" + BG + "; font-size:13px; font-weight:600; letter-spacing:0.01em; transition:background 0.15s; font-family:inherit; }\n" +
    T + " .__cu-btn:hover { background:" + GOLD_HOVER + "; }\n" +
    T + " .__cu-btn:disabled { opacity:0.55; cursor:default; }\n" +
    T + " .__cu-progress { height:4px; background:rgba(201,169,98,0.15); border-radius:2px; overflow:hidden; margin-top:10px; display:none; }\n" +
    T + " .__cu-progress.__cu-show { display:block; }\n" +
    T + " .__cu-progress-bar { height:100%; width:0%; background:" + GOLD + "; transition:width 0.3s ease; }\n";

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

  function sendBeacon(errorType, severity, extra) {
    try {
      var nav = typeof navigator !== "undefined" && navigator ? navigator : null;
      var context = {
        url: window.location.pathname,
        user_agent: nav ? nav.userAgent : null,
        timestamp: new Date().toISOString(),
        device_id: getDeviceId(),
        shell_version: SHELL_VERSION
      };
      if (extra !== null && typeof extra === "object") Object.assign(context, extra);
      var record = {
        source: "frontend",
        severity: severity,
        error_type: errorType,
        message: "[desktop-updater] " + errorType + " (shell v" + SHELL_VERSION + ")",
        request_context: context
      };
      var body = JSON.stringify(record);
      // Each allowed site gets its own reports.
      var endpoint = window.location.origin + "/api/monitoring/ingest";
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

  // ---- helpers ----

  function escapeHtml(value) {
    if (value === null || value === undefined) return "";
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function errorDetail(err) {
    if (err && typeof err.message === "string" && err.message) return err.message;
    try {
      return String(err);
    } catch (e) {
      return Object.prototype.toString.call(err);
    }
  }

  // The Linux install error reads "Read-only file system (os error 30)".
  function isReadOnlyBundleError(detail) {
    var text = String(detail);
    return /os error 30\b/i.test(text) || /read-only file system/i.test(text);
  }

  function invoke(cmd) {
    return new Promise(function (resolve) {
      resolve(window.__SHELL_INTERNALS__.invoke(cmd));
    });
  }

  // ---- gates ----

  function isSuppressedRoute() {
    try {
      var path = window.location.pathname;
      return path === "/" ||
        path.indexOf("/login") === 0 ||
        path.indexOf("/staff-login") === 0 ||
        path.indexOf("/lock") === 0;
    } catch (e) {
      return true;
    }
  }

  function isDebounced() {
    try {
      var stamp = parseInt(window.localStorage.getItem(LAST_CHECK_KEY) || "", 10);
      if (isNaN(stamp)) stamp = 0;
      var elapsed = Date.now() - stamp;
      if (elapsed < 0) return false;
      return elapsed < DEBOUNCE_MS;
    } catch (e) {
      return false;
    }
  }

  function recordCheck() {
    try {
      window.localStorage.setItem(LAST_CHECK_KEY, String(Date.now()));
    } catch (e) {}
  }

  // ---- toast ----

  function injectStyles() {
    if (document.getElementById(STYLE_ID)) return;
    var style = document.createElement("style");
    style.id = STYLE_ID;
    style.textContent = STYLES;
    document.head.appendChild(style);
  }

  function buildToast(version) {
    var label = version ? "v" + escapeHtml(version) : "new version";
    var toast = document.createElement("div");
    toast.id = TOAST_ID;
    toast.setAttribute("role", "status");
    toast.setAttribute("aria-live", "polite");
    toast.innerHTML =
      "<div class=\"__cu-head\">" +
        "<span class=\"__cu-sparkle\" aria-hidden=\"true\">&#x2728;</span>" +
        "<span class=\"__cu-title\">Update available &mdash; " + label + "</span>" +
        "<button class=\"__cu-close\" type=\"button\" aria-label=\"Dismiss\">&times;</button>" +
      "</div>" +
      "<p class=\"__cu-body\">Click to install in the background.</p>" +
      "<button class=\"__cu-btn\" type=\"button\" data-action=\"install\">Update Now</button>" +
      "<div class=\"__cu-progress\"><div class=\"__cu-progress-bar\"></div></div>";
    return toast;
  }

  function runInstall(toast, version) {
    // The toast lives in the page, which may have changed it: a failure here
    // stays in the console and never reaches the page's own code.
    try {
      var button = toast.querySelector(".__cu-btn");
      var close = toast.querySelector(".__cu-close");
      var body = toast.querySelector(".__cu-body");
      var progress = toast.querySelector(".__cu-progress");
      var bar = toast.querySelector(".__cu-progress-bar");
      // Checked before any change, so a toast without its parts is never
      // left showing a busy state with no install behind it.
      if (!button || !close || !body || !progress || !bar) {
        throw new Error("update toast is missing its controls");
      }
      // One toast never starts two installs.
      if (button.disabled) return;

      button.disabled = true;
      button.textContent = "Updating\u2026";
      close.style.display = "none";
      body.textContent = "Downloading, verifying, and installing\u2026";
      progress.classList.add("__cu-show");
      bar.style.width = "100%";

      sendBeacon("desktop_update_install_started", "info", { update_version: version });

      invoke("install_update_and_restart").then(function () {
        // Success restarts the program; the toast stays as it is until then.
      }, function (err) {
        try {
          console.warn("[updater] install failed:", err);
          var detail = errorDetail(err);
          var readOnly = isReadOnlyBundleError(detail);
          sendBeacon("desktop_update_install_failed", "warning", {
            update_version: version,
            error_detail: detail,
            remedy: readOnly ? "move_to_applications" : null
          });
          close.style.display = "";
          progress.classList.remove("__cu-show");
          bar.style.width = "0%";
          if (readOnly) {
            // No Retry: the install cannot succeed from where the program sits.
            button.style.display = "none";
            body.textContent = READ_ONLY_BUNDLE_MESSAGE;
          } else {
            button.disabled = false;
            button.textContent = "Retry";
            body.textContent = "Update failed. Please try again or contact support.";
          }
        } catch (e) {
          console.warn("[updater] install failed:", e);
        }
      });
    } catch (e) {
      console.warn("[updater] install failed:", e);
    }
  }

  function showToast(info) {
    if (document.getElementById(TOAST_ID)) return;
    var version = info.version === undefined || info.version === null ? null : info.version;
    injectStyles();
    var toast = buildToast(version);
    document.body.appendChild(toast);
    sendBeacon("desktop_update_toast_shown", "info", { update_version: version });

    toast.querySelector(".__cu-close").addEventListener("click", function () {
      if (toast.parentNode) toast.parentNode.removeChild(toast);
    });
    toast.querySelector(".__cu-btn").addEventListener("click", function () {
      runInstall(toast, version);
    });
  }

  // ---- check ----

  function checkForUpdate(trigger) {
    // Stamped before the call, so a failed check also starts the window.
    recordCheck();
    sendBeacon("desktop_update_check_started", "info", { trigger: trigger });
    return invoke("check_for_update").then(function (info) {
      var available = !!info && info.available === true;
      var version = available && info.version !== undefined && info.version !== null ? info.version : null;
      sendBeacon("desktop_update_check_result", "info", {
        available: available,
        update_version: version,
        trigger: trigger
      });
      if (available) showToast(info);
    }).catch(function (err) {
      console.warn("[updater] check failed:", err);
      sendBeacon("desktop_update_check_failed", "warning", { error_detail: errorDetail(err) });
    });
  }

  function attemptCheck(trigger) {
    try {
      if (document.getElementById(TOAST_ID)) return;
      if (isSuppressedRoute()) return;
      if (isDebounced()) return;
      checkForUpdate(trigger);
    } catch (e) {}
  }

  function whenReady(fn) {
    if (document.body) {
      setTimeout(fn, START_DELAY_MS);
    } else {
      document.addEventListener("DOMContentLoaded", function () {
        setTimeout(fn, START_DELAY_MS);
      });
    }
  }

  if (typeof window.__SHELL_INTERNALS__ === "undefined" || window.__SHELL_INTERNALS__ === null) return;
  try {
    if (window.location.origin === APP_ORIGIN) return;
  } catch (e) {}
  whenReady(function () {
    attemptCheck("launch");
  });
})();
