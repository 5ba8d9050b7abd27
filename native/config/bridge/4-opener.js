// The opener module; its shell commands are granted to no page.
(function () {
  'use strict';
  var host = window.__HOST__;
  if (!host || host.opener) return;
  function call(command) {
    return function (args) { return host.core.invoke('plugin:opener|' + command, args); };
  }
  Object.defineProperty(host, 'opener', {
    value: Object.freeze({ openPath: call('open_path'), openUrl: call('open_url'), revealItemInDir: call('reveal_item_in_dir') }),
    enumerable: true, writable: false, configurable: false
  });
})();
