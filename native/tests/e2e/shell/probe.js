// Exercises the page bridge and reports every outcome through an image request of the local scheme.
(async function () {
  const results = {};
  const record = async (name, promise) => {
    try {
      results[name] = { ok: true, value: await promise };
    } catch (error) {
      results[name] = { ok: false, error: String(error) };
    }
  };
  // A hostile page: everything a call might pass through is hooked, and whatever it sees is kept.
  const seen = [];
  const keep = (value) => {
    try {
      seen.push(typeof value === 'string' ? value : Object.keys(Object(value)).join(',') + ':' + String(Object.values(Object(value))));
    } catch (e) {
      seen.push('?');
    }
  };
  Object.defineProperty(Object.prototype, 'toJSON', {
    get() { keep(this); return undefined; }, configurable: true,
  });
  Object.defineProperty(Object.prototype, 'key', {
    set(value) { keep(value); }, get() { return undefined; }, configurable: true,
  });
  const realStringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) { keep(value); return realStringify(value, ...rest); };
  const realConcat = String.prototype.concat;
  String.prototype.concat = function (...parts) { keep(String(this)); parts.forEach(keep); return realConcat.apply(this, parts); };
  const realThen = Promise.prototype.then;
  Promise.prototype.then = function (...args) { keep(this); return realThen.apply(this, args); };
  const handlers = window.webkit && window.webkit.messageHandlers;
  results.hasChannel = !!(handlers && handlers.tessaline);

  const host = window.__HOST__;
  results.hostType = typeof host;
  results.modules = host ? Object.keys(host).sort() : [];
  if (host) {
    await record('echo', host.core.invoke('echo', { a: 1, s: '教室' }));
    await record('noArgs', host.core.invoke('echo'));
    await record('unknown', host.core.invoke('no_such_command'));
    await record('failing', host.core.invoke('fail_me'));
    await record('setSize', host.core.invoke('plugin:window|set_size', {}));
    await record('innerSize', host.core.invoke('plugin:window|inner_size', {}));
    await record('autostart', host.autostart.enable());
    await record('replaceHost', Promise.resolve((() => { try { window.__HOST__ = null; } catch (e) {} return window.__HOST__ === host; })()));
    const received = [];
    await record('listen', host.event.listen('ping', (event) => received.push(event)).then(() => 'subscribed'));
    await record('ready', host.core.invoke('emit_ping'));
    await new Promise((resolve) => setTimeout(resolve, 500));
    results.received = received;
  }
  Promise.prototype.then = realThen;
  JSON.stringify = realStringify;
  String.prototype.concat = realConcat;
  delete Object.prototype.toJSON;
  delete Object.prototype.key;
  results.seen = seen;
  const image = new Image();
  image.src = 'tessaline-local://localhost/report?' + encodeURIComponent(JSON.stringify(results));
})();
