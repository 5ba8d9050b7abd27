// The autostart module; its shell commands are granted to no page.
(function () {
  'use strict';
  var host = window.__HOST__;
  if (!host || host.autostart) return;
  function call(command) {
    return function (args) { return host.core.invoke('plugin:autostart|' + command, args); };
  }
  Object.defineProperty(host, 'autostart', {
    value: Object.freeze({ enable: call('enable'), disable: call('disable'), isEnabled: call('is_enabled') }),
    enumerable: true, writable: false, configurable: false
  });
})();
