// The page bridge: __HOST__.core.invoke and __HOST__.event.listen.
// Calls travel as script messages with a reply, so they work under "connect-src 'none'".
(function () {
  'use strict';
  if (window.__HOST__) return;
  // The key never sits in an object, nor passes through anything a page can replace: only
  // the string concatenation below touches it.
  var key = '@TESSALINE_BRIDGE_KEY@';
  var dispatchName = '@TESSALINE_DISPATCH_NAME@';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tessaline;
  // Taken now, before any script of the page can replace them.
  var post = channel && key ? channel.postMessage.bind(channel) : null;
  var stringify = JSON.stringify;
  // The document this bridge serves, for native code's judgement of its calls.
  var page = stringify(String(location.href));
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;

  function errorText(error) {
    if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
    return String(error);
  }

  // Standing answers by command: native code may tell the bridge what a command would answer
  // now (an empty queue, the last status) and answers that itself, without a round trip, until
  // native code withdraws or replaces it; a call still goes to native code once `refresh` ms
  // have passed since the last one that did, in case a message from native code was lost.
  var standing = new Map();
  var lastSent = new Map();
  var clock = performance.now.bind(performance);
  var resolved = PromiseCtor.resolve.bind(PromiseCtor);

  function invoke(name, args) {
    if (!post) return PromiseCtor.reject('page bridge unavailable');
    var cmd = String(name);
    var told = standing.get(cmd);
    var now = clock();
    if (told && told.answer !== null && lastSent.has(cmd) && now - lastSent.get(cmd) < told.refresh) {
      return resolved(parse(told.answer));
    }
    var message;
    try {
      var argsJson = stringify(args === undefined || args === null ? {} : args);
      if (typeof argsJson !== 'string') return PromiseCtor.reject('invalid args');
      message = '{"key":"' + key + '","page":' + page + ',"cmd":' + stringify(cmd) + ',"args":' + argsJson +
        ',"held":' + (told ? told.version : 0) + '}';
    } catch (error) {
      return PromiseCtor.reject(errorText(error));
    }
    lastSent.set(cmd, now);
    return post(message).then(
      function (reply) { return reply === undefined || reply === null || reply === '' ? null : parse(reply); },
      function (error) { throw errorText(error); });
  }

  var listeners = new Map();

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function (id) {
      listeners.set(id, { event: String(event), handler: handler });
      return function () { return unlisten(String(event), id); };
    });
  }

  defineProperty(window, dispatchName, {
    value: function (event, payload) {
      listeners.forEach(function (entry, id) {
        if (entry.event !== event) return;
        try {
          entry.handler({ event: event, id: id, payload: payload });
        } catch (error) {
          setTimeout(function () { throw error; }, 0);
        }
      });
    },
    enumerable: false, writable: false, configurable: false
  });

  defineProperty(window, dispatchName + '_standing', {
    value: function (cmd, answer, version, refresh) {
      standing.set(String(cmd), { answer: typeof answer === 'string' ? answer : null, version: version, refresh: refresh });
    },
    enumerable: false, writable: false, configurable: false
  });

  defineProperty(window, '__HOST__', {
    value: {
      core: freeze({ invoke: invoke }),
      event: freeze({ listen: listen, unlisten: unlisten })
    },
    enumerable: true, writable: false, configurable: false
  });
})();
