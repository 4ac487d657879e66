// Controller of the wrapper page: keeps the loading screen up while the
// launch update runs, then moves this webview to the remote app's sign-in
// page under the navigation stall watchdog, and shows the error screen with
// Retry and Open in Browser when the remote app cannot be reached in time.
(function () {
  "use strict";

  var PROD_ORIGIN = "@CORLUNE_PROD_ORIGIN@";
  var PROD_URL = PROD_ORIGIN + "/login";
  var DEV_ORIGIN = "http://localhost:3000";
  var APP_VERSION = "@CORLUNE_SHELL_VERSION@";
  var DEVICE_UUID_KEY = "__corlune_device_id_v1";
  var STORE_FILE = "device.json";
  var BOOT_STARTED_KEY = "__corlune_boot_started_at";
  var STALL_RELOADS_KEY = "__corlune_stall_reloads";
  var BEACON_TAG = "desktop-silent-updater";
  var DEV_PROBE_TIMEOUT_MS = 3000;
  var RECONNECT_DELAY_MS = 1000;
  var WATCHDOG_TICK_MS = 500;

  var DEFAULT_ERROR_TITLE = "Unable to connect";
  var DEFAULT_ERROR_MESSAGE =
    "The app server could not be reached. Please check your connection and try again.";

  // Same constants and decisions as boot-policy.js, for a load in which that
  // script did not arrive. A test holds the two to the same answers.
  function inlineBootPolicy() {
    return {
      HARD_BOOT_DEADLINE_MS: 30000,
      STALL_RELOAD_MS: 6000,
      MAX_STALL_RELOADS: 2,
      UPDATE_CHECK_TIMEOUT_MS: 4000,
      UPDATE_INSTALL_TIMEOUT_MS: 25000,
      INSTALL_STALL_MS: 15000,
      INSTALL_HARD_CEILING_MS: 180000,
      decideInstallWatchdogAction: function (args) {
        var a = args || {};
        var elapsedMs = a.elapsedMs || 0;
        var msSinceLastProgress = a.msSinceLastProgress || 0;
        if (elapsedMs >= 180000) return "fallthrough";
        if (msSinceLastProgress >= 15000) return "fallthrough";
        return "wait";
      },
      decideStallAction: function (args) {
        var a = args || {};
        var elapsedMs = a.elapsedMs || 0;
        var reloadCount = a.reloadCount || 0;
        if (a.navigated === true) return "navigated";
        if (elapsedMs >= 30000) return "error";
        if (reloadCount < 2 && elapsedMs + 6000 < 30000) return "reload";
        return "wait";
      },
      shouldRetryOnReconnect: function (args) {
        var a = args || {};
        var elapsedMs = a.elapsedMs || 0;
        if (a.navigated === true) return false;
        return elapsedMs < 30000;
      }
    };
  }

  var BOOT = window.CorluneBootPolicy ? window.CorluneBootPolicy : inlineBootPolicy();

  var _storePromise = null;
  var _deviceIdPending = null;
  var deadlineTimer = null;
  var stallTimer = null;
  var targetUrl = null;
  var stallReloading = false;
  var pagehideRegistered = false;

  function noop() {}

  function errorText(err) {
    try {
      if (err && typeof err.message === "string" && err.message !== "") return err.message;
      return String(err);
    } catch (e) {
      return "unknown error";
    }
  }

  function isWebAddress(value) {
    if (typeof value !== "string" || value === "") return false;
    try {
      var protocol = new URL(value).protocol;
      return protocol === "http:" || protocol === "https:";
    } catch (e) {
      return false;
    }
  }

  // --- session storage (per-boot state; every failure reads as absent) ---

  function sessionGet(key) {
    try {
      return window.sessionStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function sessionSet(key, value) {
    try {
      window.sessionStorage.setItem(key, value);
    } catch (e) {
      // Ignored: without session storage each navigate gets a full deadline.
    }
  }

  function sessionRemove(key) {
    try {
      window.sessionStorage.removeItem(key);
    } catch (e) {
      // Ignored.
    }
  }

  function sessionNumber(key) {
    var text = sessionGet(key);
    if (text === null || text === "") return 0;
    var n = Number(text);
    return isFinite(n) ? n : 0;
  }

  function clearBootKeys() {
    sessionRemove(BOOT_STARTED_KEY);
    sessionRemove(STALL_RELOADS_KEY);
  }

  function elapsedSinceAnchor() {
    var anchor = sessionNumber(BOOT_STARTED_KEY);
    return anchor ? Date.now() - anchor : 0;
  }

  // --- durable store and device identifier ---

  function localSubstituteStore() {
    return {
      get: function (key) { return window.localStorage.getItem(key); },
      set: function (key, value) { window.localStorage.setItem(key, value); },
      delete: function (key) { window.localStorage.removeItem(key); },
      save: function () {}
    };
  }

  function getStore() {
    if (_storePromise) return _storePromise;
    try {
      var shell = window.__SHELL__;
      if (shell && shell.store && typeof shell.store.load === "function") {
        _storePromise = Promise.resolve(shell.store.load(STORE_FILE, { autoSave: true }));
      } else {
        _storePromise = Promise.resolve(localSubstituteStore());
      }
    } catch (e) {
      _storePromise = Promise.reject(e);
    }
    // Callers handle the rejection; this keeps the shared promise from
    // counting as unhandled.
    _storePromise.catch(noop);
    return _storePromise;
  }

  function newDeviceId() {
    if (typeof crypto !== "undefined" && crypto && typeof crypto.randomUUID === "function") {
      return crypto.randomUUID();
    }
    return "uid-" + Date.now() + "-" + Math.random().toString(36).slice(2);
  }

  async function readOrCreateDeviceUuid() {
    try {
      var store = await getStore();
      var existing = await store.get(DEVICE_UUID_KEY);
      if (typeof existing === "string" && existing.length > 8) return existing;
      var id = newDeviceId();
      await store.set(DEVICE_UUID_KEY, id);
      if (typeof store.save === "function") await store.save();
      return id;
    } catch (e) {
      return "";
    }
  }

  // Overlapping calls share one read so that the first beacons of a first
  // run cannot each make and store a different identifier.
  function getOrCreateDeviceUuid() {
    if (_deviceIdPending) return _deviceIdPending;
    var pending = readOrCreateDeviceUuid();
    _deviceIdPending = pending;
    pending.then(function () {
      if (_deviceIdPending === pending) _deviceIdPending = null;
    });
    return pending;
  }

  // --- where requests and the navigation go ---

  // The development target: honoured only as an http(s) address, so no page
  // can point the wrapper (or the system opener) at another scheme.
  function developmentTarget() {
    try {
      var value = new URLSearchParams(window.location.search).get("target");
      return isWebAddress(value) ? value : null;
    } catch (e) {
      return null;
    }
  }

  async function probe(origin) {
    var controller = typeof AbortController === "function" ? new AbortController() : null;
    var timer = setTimeout(function () {
      if (controller) controller.abort();
    }, DEV_PROBE_TIMEOUT_MS);
    try {
      // no-cors: any answer counts, also from a dev server without CORS headers.
      var response = await fetch(origin + "/api/health", {
        method: "GET",
        mode: "no-cors",
        cache: "no-store",
        credentials: "omit",
        signal: controller ? controller.signal : undefined
      });
      console.log("[resolveApiUrl] " + origin + " responded with " + response.status);
      return true;
    } catch (err) {
      console.log("[resolveApiUrl] " + origin + " failed: " + (err && err.message));
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  async function resolveApiUrl() {
    if (developmentTarget() === null) return PROD_ORIGIN;
    var candidates = [DEV_ORIGIN, PROD_ORIGIN];
    for (var i = 0; i < candidates.length; i++) {
      if (await probe(candidates[i])) return candidates[i];
    }
    return PROD_ORIGIN;
  }

  async function resolveTargetUrl() {
    var target = developmentTarget();
    return target !== null ? target : PROD_URL;
  }

  // --- screens ---

  function show(id) {
    var screens = document.querySelectorAll(".screen");
    for (var i = 0; i < screens.length; i++) {
      if (screens[i].id === id) screens[i].classList.add("active");
      else screens[i].classList.remove("active");
    }
  }

  function setErrorState(title, message, detail) {
    var titleEl = document.getElementById("error-title");
    var messageEl = document.getElementById("error-message");
    var detailEl = document.getElementById("error-detail");
    if (titleEl) titleEl.textContent = title || DEFAULT_ERROR_TITLE;
    if (messageEl) messageEl.textContent = message || DEFAULT_ERROR_MESSAGE;
    if (detailEl) {
      detailEl.textContent = detail || "";
      detailEl.style.display = detail ? "block" : "none";
    }
    show("error");
  }

  function setLoadingStatus(text) {
    var el = document.getElementById("loading-status");
    if (el) el.textContent = text;
  }

  function stampVersion() {
    var badges = document.querySelectorAll(".version-badge");
    for (var i = 0; i < badges.length; i++) badges[i].textContent = "v" + APP_VERSION;
  }

  // --- navigation under the stall watchdog ---

  function clearTimers() {
    if (deadlineTimer !== null) clearTimeout(deadlineTimer);
    if (stallTimer !== null) clearTimeout(stallTimer);
    deadlineTimer = null;
    stallTimer = null;
  }

  // Clean-up when the page really goes. Navigation start (beforeunload) is
  // too early: it comes before the remote app answers, and a hung or failed
  // navigation must still reach the stall check and the deadline.
  function onPageHide() {
    clearTimers();
    if (!stallReloading) clearBootKeys();
  }

  function onTimeout() {
    if (navigator.onLine === false) {
      setErrorState("You're offline",
        "No internet connection detected. Connect to the internet and try again.", null);
    } else {
      setErrorState("Unable to connect", "The Corlune server took too long to respond.",
        "The server may be temporarily unavailable. Please try again in a moment.");
    }
  }

  function stallCheck() {
    stallTimer = null;
    var reloadCount = sessionNumber(STALL_RELOADS_KEY);
    var action = BOOT.decideStallAction({
      elapsedMs: elapsedSinceAnchor(),
      reloadCount: reloadCount,
      navigated: false
    });
    if (action === "reload") {
      sessionSet(STALL_RELOADS_KEY, String(reloadCount + 1));
      // A reload that cannot be counted could repeat for ever; the deadline
      // ends the boot instead.
      if (sessionNumber(STALL_RELOADS_KEY) !== reloadCount + 1) return;
      setLoadingStatus("Reconnecting\u2026");
      stallReloading = true;
      window.location.reload();
    } else if (action === "error") {
      onTimeout();
    }
  }

  function navigate(url) {
    targetUrl = url;
    setLoadingStatus("Connecting to Corlune\u2026");
    show("loading");

    if (sessionGet(BOOT_STARTED_KEY) === null) sessionSet(BOOT_STARTED_KEY, String(Date.now()));
    var elapsed = elapsedSinceAnchor();

    clearTimers();
    deadlineTimer = setTimeout(onTimeout, Math.max(0, BOOT.HARD_BOOT_DEADLINE_MS - elapsed));
    stallTimer = setTimeout(stallCheck, BOOT.STALL_RELOAD_MS);

    if (!pagehideRegistered) {
      pagehideRegistered = true;
      window.addEventListener("pagehide", onPageHide);
    }
    window.location.href = url;
  }

  async function currentTarget() {
    return targetUrl || (await resolveTargetUrl());
  }

  // The shell opens the page with the query parameter screen=error when the
  // window's pages kept failing: the error screen, and no boot until Retry.
  // The parameter leaves the page's address at once, so that a later reload
  // (the stall check's, after Retry) starts the page as usual.
  function takeErrorScreenRequest() {
    var params;
    try {
      params = new URLSearchParams(window.location.search);
    } catch (e) {
      return false;
    }
    if (params.get("screen") !== "error") return false;
    try {
      params.delete("screen");
      var rest = params.toString();
      window.history.replaceState(null, "", window.location.pathname + (rest ? "?" + rest : ""));
    } catch (e) {
      // Ignored: the error screen shows all the same.
    }
    return true;
  }

  // --- buttons and connectivity ---

  async function openInBrowser(url) {
    // The system opener gets web addresses only.
    var address = isWebAddress(url) ? url : PROD_URL;
    var shell = window.__SHELL__;
    if (shell && shell.shell && typeof shell.shell.open === "function") {
      try {
        await shell.shell.open(address);
        return;
      } catch (err) {
        console.error("[desktop-shell] Failed to open in browser:", err);
      }
    }
    window.open(address, "_blank", "noopener,noreferrer");
  }

  function onRetry() {
    clearBootKeys();
    currentTarget().then(navigate).catch(noop);
  }

  function onOpenInBrowser() {
    currentTarget()
      .then(function (url) { return openInBrowser(url || PROD_ORIGIN); })
      .catch(noop);
  }

  function onOffline() {
    setErrorState("You're offline",
      "No internet connection detected. Connect to the internet and the app will reconnect automatically.",
      null);
  }

  function onOnline() {
    if (!BOOT.shouldRetryOnReconnect({ elapsedMs: elapsedSinceAnchor(), navigated: false })) return;
    setLoadingStatus("Connection restored. Reconnecting\u2026");
    show("loading");
    setTimeout(function () {
      currentTarget().then(navigate).catch(noop);
    }, RECONNECT_DELAY_MS);
  }

  // --- monitoring beacon ---

  async function sendBeacon(errorType, severity, extra) {
    try {
      var deviceId = await getOrCreateDeviceUuid();
      var apiBase = await resolveApiUrl();
      var context = {
        url: window.location.pathname,
        user_agent: navigator.userAgent,
        timestamp: new Date().toISOString(),
        device_id: deviceId ? deviceId : null,
        shell_version: APP_VERSION,
        source: "silent_boot"
      };
      if (extra && typeof extra === "object") {
        for (var key in extra) {
          if (Object.prototype.hasOwnProperty.call(extra, key)) context[key] = extra[key];
        }
      }
      var body = JSON.stringify({
        source: "frontend",
        severity: severity,
        error_type: errorType,
        message: "[" + BEACON_TAG + "] " + errorType + " (shell v" + APP_VERSION + ")",
        request_context: context
      });
      var endpoint = apiBase + "/api/monitoring/ingest";
      var queued = false;
      try {
        if (typeof navigator.sendBeacon === "function") {
          queued = navigator.sendBeacon(endpoint, new Blob([body], { type: "application/json" }));
        }
      } catch (e) {
        queued = false;
      }
      if (!queued) {
        fetch(endpoint, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: body,
          keepalive: true
        }).catch(noop);
      }
    } catch (e) {
      // A beacon never reaches its caller.
    }
  }

  // --- launch update ---

  async function maybeAutoUpdate() {
    var phase = "check";
    var lastProgressAt = 0;
    var sawProgress = false;
    var downloadedBytes = 0;
    var totalBytes = null;
    var unlisten = null;
    var watchdog = null;
    var finished = false;
    var INSTALL_FALLTHROUGH = {};

    function stopInstallWait() {
      finished = true;
      if (watchdog !== null) {
        clearInterval(watchdog);
        watchdog = null;
      }
      if (typeof unlisten === "function") {
        var fn = unlisten;
        unlisten = null;
        try {
          Promise.resolve(fn()).catch(noop);
        } catch (e) {
          // Ignored.
        }
      }
    }

    // Subscribes before the install starts, so the first chunk cannot be
    // missed, but waits no longer than one no-progress window: a subscription
    // that never settles must not hold up the boot. One that settles after
    // the wait is kept while the install wait lasts and removed with it.
    async function subscribeToProgress() {
      var shell = window.__SHELL__;
      if (!shell || !shell.event || typeof shell.event.listen !== "function") return;
      var waitTimer = null;
      var timedOut = false;
      try {
        var subscription = Promise.resolve(shell.event.listen("update-download-progress", onProgress));
        subscription.then(function (fn) {
          if (!timedOut) return;
          unlisten = fn;
          if (finished) stopInstallWait();
        }, noop);
        var bound = new Promise(function (resolve, reject) {
          waitTimer = setTimeout(function () {
            timedOut = true;
            reject(new Error("no answer within " + BOOT.INSTALL_STALL_MS + " ms"));
          }, BOOT.INSTALL_STALL_MS);
        });
        unlisten = await Promise.race([subscription, bound]);
      } catch (err) {
        console.warn("[desktop-shell] progress listener unavailable:", (err && err.message) || err);
      } finally {
        clearTimeout(waitTimer);
      }
    }

    function onProgress(event) {
      var payload = event ? event.payload : null;
      if (finished || payload === null || payload === undefined) return;
      lastProgressAt = Date.now();
      sawProgress = true;
      if (typeof payload.downloaded === "number") downloadedBytes = payload.downloaded;
      if (typeof payload.total === "number") totalBytes = payload.total;
      if (totalBytes !== null && totalBytes > 0) {
        var percent = Math.min(100, Math.round((downloadedBytes / totalBytes) * 100));
        setLoadingStatus("Updating Corlune\u2026 " + percent + "%");
      } else {
        setLoadingStatus("Updating Corlune\u2026 downloading\u2026");
      }
    }

    try {
      var internals = window.__SHELL_INTERNALS__;
      if (internals === undefined || internals === null) {
        sendBeacon("desktop_update_check_skipped", "warning", { reason: "no_shell_internals" });
        return;
      }
      if (typeof internals.invoke !== "function") {
        sendBeacon("desktop_update_check_skipped", "warning", { reason: "invoke_unavailable" });
        return;
      }

      setLoadingStatus("Checking for updates\u2026");
      show("loading");
      sendBeacon("desktop_update_check_started", "info");

      var checkTimer = null;
      var info;
      try {
        info = await Promise.race([
          Promise.resolve().then(function () { return internals.invoke("check_for_update", {}); }),
          new Promise(function (resolve) {
            checkTimer = setTimeout(function () { resolve(null); }, BOOT.UPDATE_CHECK_TIMEOUT_MS);
          })
        ]);
      } finally {
        clearTimeout(checkTimer);
      }

      var available = !!(info && typeof info === "object" && info.available);
      var offered = available && info.version ? String(info.version) : "";
      sendBeacon("desktop_update_check_result", "info", {
        available: available,
        update_version: offered || null
      });
      if (!available) return;

      phase = "install";
      setLoadingStatus("Updating Corlune to v" + offered + "\u2026");
      // The no-progress window counts from the start of the install stage:
      // without progress the wait ends 15 s (plus one watchdog tick) from
      // here, however long the subscription takes.
      lastProgressAt = Date.now();

      await subscribeToProgress();

      sendBeacon("desktop_update_install_started", "info", {
        from_version: APP_VERSION,
        to_version: offered || null
      });

      var watchdogStart = Date.now();
      var fallthrough = new Promise(function (resolve) {
        watchdog = setInterval(function () {
          var now = Date.now();
          var action = BOOT.decideInstallWatchdogAction({
            elapsedMs: now - watchdogStart,
            msSinceLastProgress: now - lastProgressAt
          });
          if (action === "fallthrough") {
            clearInterval(watchdog);
            watchdog = null;
            resolve(INSTALL_FALLTHROUGH);
          }
        }, WATCHDOG_TICK_MS);
      });

      var outcome;
      try {
        outcome = await Promise.race([
          Promise.resolve().then(function () { return internals.invoke("install_update_and_restart", {}); }),
          fallthrough
        ]);
      } finally {
        stopInstallWait();
      }

      if (outcome === INSTALL_FALLTHROUGH) {
        // The native install goes on; if it completes later the program restarts.
        console.warn("[desktop-shell] update install watchdog fell through (" +
          (sawProgress ? "stalled mid-download" : "no progress received") +
          ") \u2014 launching current build");
        sendBeacon("desktop_update_install_stalled", "warning", {
          saw_progress: sawProgress,
          downloaded_bytes: downloadedBytes,
          total_bytes: totalBytes
        });
      }
    } catch (err) {
      stopInstallWait();
      console.warn("[desktop-shell] auto-update skipped (non-fatal):", (err && err.message) || err);
      sendBeacon(phase === "install" ? "desktop_update_install_failed" : "desktop_update_check_failed",
        "warning", { error_detail: errorText(err) });
    }
  }

  // --- start-up ---

  window.addEventListener("offline", onOffline);
  window.addEventListener("online", onOnline);

  var retryButton = document.getElementById("retry-btn");
  if (retryButton) retryButton.addEventListener("click", onRetry);
  var openButton = document.getElementById("open-browser-btn");
  if (openButton) openButton.addEventListener("click", onOpenInBrowser);

  stampVersion();

  if (takeErrorScreenRequest()) {
    setErrorState(null, null, null);
    return;
  }

  // Pre-warm the name lookup and the secure connection for the navigation.
  // keepalive: the engine drops a request still waiting for its connection
  // when the page navigates or reloads, and a quick launch update navigates
  // that soon.
  try {
    fetch(PROD_ORIGIN + "/api/health", { cache: "no-store", credentials: "omit", keepalive: true }).catch(noop);
  } catch (e) {
    // Ignored.
  }

  maybeAutoUpdate()
    .then(resolveTargetUrl)
    .then(navigate)
    .catch(noop);
})();
