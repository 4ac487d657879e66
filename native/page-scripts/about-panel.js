(function () {
  "use strict";

  var PANEL_ID = "__corlune_about_overlay";
  var STYLE_ID = "__corlune_about_styles";
  var BG = "#0c0c0e";

  var _activeKeyDownHandler = null;
  // An overlay built before the body existed. It counts as shown until
  // DOMContentLoaded attaches it, so a second early request builds nothing.
  var _pendingOverlay = null;

  var STYLES =
    "#" + PANEL_ID + " { position: fixed; inset: 0; z-index: 2147483647; background: rgba(12,12,14,0.72); display: flex; align-items: center; justify-content: center; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Inter, sans-serif; animation: __ca_fade_in 0.15s ease-out; }\n" +
    "@keyframes __ca_fade_in { from { opacity: 0; } to { opacity: 1; } }\n" +
    "#" + PANEL_ID + " .__ca-panel { width: 360px; max-width: 92vw; border-radius: 14px; background: " + BG + "; border: 1px solid rgba(201,169,98,0.22); box-shadow: 0 12px 40px rgba(0,0,0,0.55), 0 0 32px rgba(201,169,98,0.08); color: #fff; padding: 20px 22px; animation: __ca_pop_in 0.18s ease-out; }\n" +
    "@keyframes __ca_pop_in { from { opacity: 0; transform: translateY(-8px) scale(0.98); } to { opacity: 1; transform: translateY(0) scale(1); } }\n" +
    "#" + PANEL_ID + " .__ca-head { display: flex; align-items: center; gap: 8px; margin-bottom: 14px; }\n" +
    "#" + PANEL_ID + " .__ca-title { flex: 1; font-weight: 600; font-size: 15px; letter-spacing: 0.01em; color: rgba(255,255,255,0.92); }\n" +
    "#" + PANEL_ID + " .__ca-close { background: none; border: 0; color: rgba(255,255,255,0.4); font-size: 20px; line-height: 1; cursor: pointer; padding: 0 4px; transition: color 0.15s; }\n" +
    "#" + PANEL_ID + " .__ca-close:hover { color: rgba(255,255,255,0.85); }\n" +
    "#" + PANEL_ID + " .__ca-row { display: flex; justify-content: space-between; gap: 16px; padding: 8px 0; border-bottom: 1px solid rgba(255,255,255,0.06); font-size: 13px; }\n" +
    "#" + PANEL_ID + " .__ca-row:last-child { border-bottom: 0; }\n" +
    "#" + PANEL_ID + " .__ca-label { color: rgba(255,255,255,0.45); white-space: nowrap; }\n" +
    "#" + PANEL_ID + " .__ca-value { color: rgba(255,255,255,0.88); text-align: right; word-break: break-word; margin-left: 12px; }\n";

  function injectStyles() {
    if (document.getElementById(STYLE_ID)) return;
    var style = document.createElement("style");
    style.id = STYLE_ID;
    style.textContent = STYLES;
    document.head.appendChild(style);
  }

  function escapeHtml(value) {
    if (value === null || value === undefined) return "";
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function rowHtml(label, value) {
    return "<div class=\"__ca-row\"><span class=\"__ca-label\">" + escapeHtml(label) +
      "</span><span class=\"__ca-value\">" + escapeHtml(value) + "</span></div>";
  }

  function closePanel() {
    _pendingOverlay = null;
    var overlay = document.getElementById(PANEL_ID);
    if (overlay && overlay.parentNode) overlay.parentNode.removeChild(overlay);
    if (_activeKeyDownHandler) {
      document.removeEventListener("keydown", _activeKeyDownHandler);
      _activeKeyDownHandler = null;
    }
  }

  function buildPanel() {
    var overlay = document.createElement("div");
    overlay.id = PANEL_ID;
    overlay.setAttribute("role", "dialog");
    overlay.setAttribute("aria-modal", "true");
    overlay.setAttribute("aria-label", "About Corlune");

    var card = document.createElement("div");
    card.className = "__ca-panel";

    var head = document.createElement("div");
    head.className = "__ca-head";
    var title = document.createElement("span");
    title.className = "__ca-title";
    title.textContent = "\u2728 About Corlune";
    var close = document.createElement("button");
    close.className = "__ca-close";
    close.setAttribute("type", "button");
    close.setAttribute("aria-label", "Close");
    close.textContent = "\u00d7";
    head.appendChild(title);
    head.appendChild(close);

    var body = document.createElement("div");
    body.className = "__ca-body";
    body.innerHTML = rowHtml("Version", "Loading\u2026");

    card.appendChild(head);
    card.appendChild(body);
    overlay.appendChild(card);

    overlay.addEventListener("click", function (e) {
      if (e.target === overlay) closePanel();
    });
    close.addEventListener("click", function () {
      closePanel();
    });
    _activeKeyDownHandler = function (e) {
      if (e.key === "Escape") closePanel();
    };
    document.addEventListener("keydown", _activeKeyDownHandler);
    return overlay;
  }

  function setBody(overlay, markup) {
    var body = overlay.querySelector(".__ca-body");
    if (!body) return;
    body.innerHTML = markup;
  }

  function getAppVersion() {
    var shell = window.__SHELL__;
    if (!shell || !shell.app || typeof shell.app.getVersion !== "function") {
      return Promise.resolve("unknown");
    }
    return new Promise(function (resolve) {
      resolve(shell.app.getVersion());
    }).then(function (version) {
      return version ? String(version) : "unknown";
    }, function () {
      return "unknown";
    });
  }

  function populatePanel(overlay) {
    return getAppVersion().then(function (version) {
      setBody(overlay, rowHtml("Version", version === "unknown" ? "unknown" : "v" + version));
    });
  }

  function showAboutPanel() {
    if (document.getElementById(PANEL_ID) || _pendingOverlay) return;
    // The page removed the overlay itself: drop the Escape listener it left.
    if (_activeKeyDownHandler) closePanel();
    if (document.body) {
      injectStyles();
      var overlay = buildPanel();
      try {
        document.body.appendChild(overlay);
      } catch (e) {
        closePanel();
        throw e;
      }
      populatePanel(overlay);
      return;
    }
    // Too early for the body, and maybe for the head too: the styles wait
    // with the overlay.
    var pending = buildPanel();
    _pendingOverlay = pending;
    document.addEventListener("DOMContentLoaded", function () {
      // Closed (Escape) before the body came: nothing to attach.
      if (_pendingOverlay !== pending) return;
      _pendingOverlay = null;
      try {
        injectStyles();
        document.body.appendChild(pending);
        populatePanel(pending);
      } catch (e) {
        closePanel();
        console.warn("[about-panel] failed to render (non-fatal):", e && e.message);
      }
    });
  }

  if (typeof window.__SHELL_INTERNALS__ === "undefined") return;

  try {
    var shell = window.__SHELL__;
    if (shell && shell.event && typeof shell.event.listen === "function") {
      shell.event.listen("show-about-corlune", function () {
        try {
          showAboutPanel();
        } catch (e) {
          console.warn("[about-panel] failed to render (non-fatal):", e && e.message);
        }
      });
    }
  } catch (e) {
    console.warn("[about-panel] event listener unavailable (non-fatal):", e && e.message);
  }
})();
