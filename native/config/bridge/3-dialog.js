// The dialog module; its shell commands are granted to no page.
(function () {
  'use strict';
  var host = window.__HOST__;
  if (!host || host.dialog) return;
  function call(command) {
    return function (args) { return host.core.invoke('plugin:dialog|' + command, args); };
  }
  Object.defineProperty(host, 'dialog', {
    value: Object.freeze({ ask: call('message'), confirm: call('message'), message: call('message'), open: call('open'), save: call('save') }),
    enumerable: true, writable: false, configurable: false
  });
})();
