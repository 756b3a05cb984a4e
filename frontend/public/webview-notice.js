// Runs at the end of the body, so the notice elements exist. Does nothing
// unless the engine check marked the engine as too old.
(function () {
  var root = document.documentElement;
  if (!root.classList.contains("webview-unsupported")) return;
  var ua = navigator.userAgent || "";
  var platform = /Android/.test(ua) ? "android"
    : /iPhone|iPad|iPod/.test(ua) ? "ios"
    : /Windows/.test(ua) ? "windows"
    : /Macintosh/.test(ua) ? "macos"
    : "linux";
  var hint = document.querySelector('#webview-too-old [data-platform="' + platform + '"]');
  if (hint) hint.classList.add("wv-shown");

  var found = document.getElementById("wv-found");
  var chrome = /Chrome\/([\d.]+)/.exec(ua);
  var safari = /Version\/([\d.]+)/.exec(ua);
  // Without a version token in the user agent, name the engine only.
  var guess = chrome ? "Chromium " + chrome[1] : safari ? "WebKit (Safari " + safari[1] + ")" : "WebKit";
  if (found) found.textContent = "Found: " + guess;

  var engines = { linux: "WebKitGTK ", windows: "WebView2 ", android: "Android System WebView " };
  function show(version) {
    if (found && typeof version === "string" && version !== "") {
      found.textContent = "Found: " + (engines[platform] || "WebKit ") + version;
    }
  }
  // An id the bundle's bridge never reaches, so the two never mix up answers.
  var CALL_ID = 2147483000;
  function askEngine() {
    var bridge = window.__TOVIX_BRIDGE__;
    if (bridge && typeof bridge.invoke === "function") {
      try {
        Promise.resolve(bridge.invoke("webview_version")).then(show, function () {});
      } catch (e) {
        // A failing lookup keeps the first guess.
      }
      return;
    }
    // The engine may be too old to run the bundle at all: ask through the
    // shell's own posting global and take the answer ourselves. The bundle's
    // bridge replaces this receiver if it runs.
    var ipc = window.__TOVIX_IPC__;
    if (!ipc || typeof ipc.post !== "function" || bridge) return;
    try {
      Object.defineProperty(window, "__TOVIX_BRIDGE__", {
        configurable: true,
        value: Object.freeze({
          receive: function (message) {
            if (message && message.kind === "ok" && message.id === CALL_ID) show(message.value);
          },
        }),
      });
      ipc.post({ id: CALL_ID, cmd: "webview_version", args: {} });
    } catch (e) {
      // A failing lookup keeps the first guess.
    }
  }
  askEngine();

  var button = document.getElementById("wv-continue");
  if (button) button.addEventListener("click", function () {
    root.classList.remove("webview-unsupported");
  });
})();
