// Runs before the bundle: the style sheet needs color-mix() and registered
// custom properties, and renders broken or blank without them.
(function () {
  var supported = false;
  try {
    supported =
      CSS.supports("color", "color-mix(in srgb, red, blue)") &&
      typeof CSS.registerProperty === "function";
  } catch (e) {
    supported = false;
  }
  if (!supported) document.documentElement.classList.add("webview-unsupported");
})();
