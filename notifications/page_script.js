// Stands in for the browser's Notification interface, which does not reach
// the desktop from the web view: notifications go to the native plugin.
(function () {
  'use strict';
  // Filled in per platform when the plugin is built.
  var onWindows = __TEMPLATE_windows__;

  function invoke(cmd, args, options) {
    return new Promise(function (resolve) {
      resolve(window.__TOVIX_INTERNALS__.invoke(cmd, args || {}, options));
    });
  }

  var permission = 'default';
  var storing = false;
  // A desktop without a notification service rejects every notification;
  // the page hears of it once per load, and nothing else surfaces.
  var notifyFailureLogged = false;

  function logNotifyFailure(reason) {
    if (notifyFailureLogged) return;
    notifyFailureLogged = true;
    console.warn('[notification] could not show a desktop notification:', reason);
  }

  function storePermission(value) {
    storing = true;
    try {
      Notification.permission = value;
    } finally {
      storing = false;
    }
  }

  function Notification(title, options) {
    var opts = options || {};
    // Strict mode: a frozen options object makes this throw, as it should.
    opts.title = title;
    Object.freeze(opts);
    invoke('plugin:notification|notify', { options: opts }).catch(logNotifyFailure);
  }

  Notification.requestPermission = function () {
    return invoke('plugin:notification|request_permission').then(function (answer) {
      storePermission(answer === 'prompt' || answer === 'prompt-with-rationale' ? 'default' : answer);
      return answer;
    });
  };

  Object.defineProperty(Notification, 'permission', {
    enumerable: true,
    get: function () {
      return permission;
    },
    set: function (value) {
      if (!storing) throw new Error('Readonly property');
      permission = value;
    },
  });

  function queryPermission(attempt) {
    var answer = permission === 'default'
      ? invoke('plugin:notification|is_permission_granted')
      : Promise.resolve(permission === 'granted');
    answer.then(function (granted) {
      storePermission(granted === null ? 'default' : (granted ? 'granted' : 'denied'));
    }, function () {
      if (attempt < 5) {
        setTimeout(function () {
          queryPermission(attempt + 1);
        }, 300 * (attempt + 1));
      }
    });
  }

  Object.defineProperty(window, 'Notification', {
    value: Notification,
    writable: true,
    configurable: true,
    enumerable: false,
  });
  void onWindows;
  queryPermission(0);
})();
