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
  function askEngine() {
    var bridge = window.__TOVIX_BRIDGE__;
    if (!bridge || typeof bridge.invoke !== "function") return false;
    try {
      Promise.resolve(bridge.invoke("webview_version")).then(function (version) {
        if (found && typeof version === "string" && version !== "") {
          found.textContent = "Found: " + (engines[platform] || "WebKit ") + version;
        }
      }, function () {});
    } catch (e) {
      // A failing lookup keeps the first guess.
    }
    return true;
  }
  // The bundle defines the bridge after this script has run (module
  // scripts are deferred): ask once the page has loaded.
  if (!askEngine() && document.readyState !== "complete") window.addEventListener("load", askEngine, { once: true });

  var button = document.getElementById("wv-continue");
  if (button) button.addEventListener("click", function () {
    root.classList.remove("webview-unsupported");
  });
})();
