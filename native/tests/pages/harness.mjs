// Shared set-up of the page tests: a static server for src/, headless Chromium, and a scripted
// page bridge `__HOST__` whose answers come from a small model of the native side.
import http from 'node:http';
import { mkdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../../../src');
export const DATA_DIR = path.resolve(here, '../data');
const ARTIFACTS_DIR = process.env.TESSALINE_PAGE_ARTIFACTS || '';

// The configured policy of the program, as the shell sends it with every page.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
  + "connect-src ipc: http://ipc.localhost https://tessaline.example wss://tessaline.example; object-src 'none'";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export async function startServer() {
  const server = http.createServer(async (request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname.slice(1);
    const type = TYPES[path.extname(name)];
    if (!/^[a-z-]+\.[a-z]+$/.test(name) || type === undefined) {
      response.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await readFile(path.join(SOURCE_DIR, name));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = POLICY;
    response.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

export function launchBrowser() {
  // Playwright gives every launch a fresh, empty profile folder of its own and removes it at close.
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

export async function screenshot(page, name) {
  if (!ARTIFACTS_DIR) return;
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, `${name}.png`), omitBackground: true });
}

export async function readJson(name) {
  return JSON.parse(await readFile(path.join(DATA_DIR, name), 'utf8'));
}

// Runs in the page before its own scripts: the bridge the shell would inject, plus probes.
function installProbes({ withHost }) {
  window.__probe = { calls: [], listens: [], violations: [], contextMenus: [], oscillators: [], ramps: [] };
  const probe = window.__probe;
  document.addEventListener('securitypolicyviolation', (event) => {
    probe.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.addEventListener('contextmenu', (event) => probe.contextMenus.push(event.defaultPrevented));

  if (typeof OscillatorNode !== 'undefined') {
    const start = OscillatorNode.prototype.start;
    const stop = OscillatorNode.prototype.stop;
    OscillatorNode.prototype.start = function recordStart(when) {
      probe.oscillators.push({ type: this.type, frequency: this.frequency.value, start: when, stop: null });
      this.__record = probe.oscillators[probe.oscillators.length - 1];
      return start.call(this, when);
    };
    OscillatorNode.prototype.stop = function recordStop(when) {
      if (this.__record) this.__record.stop = when;
      return stop.call(this, when);
    };
    for (const method of ['setValueAtTime', 'linearRampToValueAtTime', 'exponentialRampToValueAtTime']) {
      const original = AudioParam.prototype[method];
      AudioParam.prototype[method] = function recordRamp(value, time) {
        probe.ramps.push({ method, value, time });
        return original.call(this, value, time);
      };
    }
  }

  if (!withHost) return;
  const handlers = new Map();
  let nextListener = 1;
  window.__emit = (name, payload) => {
    // Events arrive on their own turn, as from the shell.
    for (const [id, handler] of handlers.get(name) ?? []) setTimeout(() => handler({ event: name, id, payload }), 0);
  };
  const core = {
    invoke(name, args) {
      probe.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
      return window.__answer(name, args === undefined ? {} : args).then((answer) => {
        if ('error' in answer) throw answer.asError ? new Error(answer.error) : answer.error;
        return answer.value;
      });
    },
  };
  const event = {
    listen(name, handler) {
      const id = nextListener;
      nextListener += 1;
      probe.listens.push(name);
      if (!handlers.has(name)) handlers.set(name, new Map());
      handlers.get(name).set(id, handler);
      return Promise.resolve(() => handlers.get(name).delete(id));
    },
  };
  Object.defineProperty(window, '__HOST__', { value: Object.freeze({ core, event }), enumerable: false });
}

// A refusal by the native side: the call is rejected with this text (or an Error carrying it).
export class Refusal {
  constructor(text, { asError = false } = {}) {
    this.text = text;
    this.asError = asError;
  }
}

export function deferred() {
  let resolve;
  const promise = new Promise((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

let uuidCounter = 0;
export function uuid() {
  uuidCounter += 1;
  return `6f1c2a4e-0b7d-4c3e-9a51-${String(uuidCounter).padStart(12, '0')}`;
}

const COLOURS = ['#245cff', '#0f9d78', '#e56b48', '#cb5190', '#6359c8', '#37445c'];
export function cloudItems(count, { titles } = {}) {
  return Array.from({ length: count }, (_, index) => ({
    id: uuid(),
    title: titles?.[index] ?? `课程${index + 1}`,
    url: `https://site${index + 1}.example.org/path?x=${index}`,
    color: COLOURS[index % COLOURS.length],
    icon: null,
  }));
}
export function localItems(count) {
  return Array.from({ length: count }, (_, index) => ({
    id: uuid(),
    title: `本地页${index + 1}`,
    filename: `/home/teacher/课件/lesson-${index + 1}/index.html`,
  }));
}

export function frontState(fields = {}) {
  return {
    authenticated: true,
    offline: false,
    items: [],
    local: [],
    lastValidated: 1700000000000,
    autoStart: false,
    defaultId: null,
    expanded: false,
    radialOpen: false,
    viewerItemId: null,
    viewerVisible: false,
    ...fields,
  };
}

export function shapeOf(state) {
  if (state.radialOpen) return { width: 330, height: 330 };
  if (state.expanded) return { width: 342, height: 520 };
  return { width: 74, height: 74 };
}

// A small model of the native commands: enough to answer the page as the program would.
class FakeNative {
  constructor(page, state, overrides) {
    this.page = page;
    this.state = structuredClone(state);
    this.overrides = overrides;
    this.broadcast = { phase: 'waiting', detail: '激活后自动连接广播' };
    this.deviceName = '教室 6f1c2a';
  }

  async emit(name, payload) {
    await this.page.evaluate(([event, body]) => window.__emit(event, body), [name, payload]);
  }

  async reshape() {
    await this.page.setViewportSize(shapeOf(this.state));
  }

  // Changes the state as native code would and tells the page, like a background change.
  async push(fields) {
    Object.assign(this.state, fields);
    await this.reshape();
    await this.emit('state-changed', this.state);
  }

  async layout(expanded) {
    this.state.expanded = expanded;
    this.state.radialOpen = false;
    await this.reshape();
    await this.emit('state-changed', this.state);
  }

  target() {
    const { items, local, defaultId } = this.state;
    return items.find((item) => item.id === defaultId) ?? items[0] ?? local[0] ?? null;
  }

  async answer(name, args) {
    if (Object.hasOwn(this.overrides, name)) return this.overrides[name](args, this);
    const s = this.state;
    switch (name) {
      case 'front_state':
        return s;
      case 'broadcast_connection':
        return this.broadcast;
      case 'device_info':
        return { authenticated: s.authenticated, codeId: 'code-1', id: '6f1c2a4e-0000-4000-8000-000000000000', name: this.deviceName };
      case 'activate':
        if (args.code.trim() === '') return new Refusal('激活码不能为空');
        s.authenticated = true;
        return s;
      case 'logout':
        Object.assign(s, { authenticated: false, offline: false, items: [], defaultId: null, viewerItemId: null, viewerVisible: false });
        return s;
      case 'open_item':
        s.viewerItemId = args.id;
        s.viewerVisible = true;
        if (!args.toggle) await this.layout(false);
        return s;
      case 'bubble_click': {
        const target = this.target();
        if (!s.authenticated || target === null) {
          await this.layout(true);
          return s;
        }
        const showing = s.viewerVisible && s.viewerItemId === target.id;
        s.viewerItemId = target.id;
        s.viewerVisible = !showing;
        return s;
      }
      case 'set_expanded':
        await this.layout(args.value);
        return s;
      case 'open_radial_menu':
        if (!s.authenticated) await this.layout(true);
        else if (s.radialOpen) await this.layout(false);
        else await this.push({ expanded: false, radialOpen: true });
        return s;
      case 'close_radial_menu':
        await this.layout(false);
        return s;
      case 'open_timer':
        await this.layout(false);
        return null;
      case 'set_auto_start':
        s.autoStart = args.value;
        return s;
      case 'add_local':
      case 'remove_local':
        if (name === 'remove_local') s.local = s.local.filter((item) => item.id !== args.id);
        return s;
      case 'save_device_name': {
        const trimmed = args.name.trim();
        if ([...trimmed].length < 1 || [...trimmed].length > 40) return new Refusal('教室名称应为 1–40 字');
        this.deviceName = trimmed;
        return null;
      }
      case 'move_window':
      case 'open_config':
      case 'reconnect_broadcast':
      case 'quit_app':
        return null;
      default:
        return new Refusal(`Command ${name} not found`);
    }
  }
}

// Opens the panel page in a fresh context. `answers` replaces the model's answer of a command:
// a function (args, native) giving a value, a Refusal or a promise of either.
export async function openPanel(browser, server, { state = frontState(), answers = {}, userAgent, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: shapeOf(state), userAgent, reducedMotion });
  const page = await context.newPage();
  const native = new FakeNative(page, state, answers);
  await page.exposeFunction('__answer', async (name, args) => {
    try {
      const result = await native.answer(name, args);
      if (result instanceof Refusal) return { error: result.text, asError: result.asError };
      return { value: result === undefined ? null : result };
    } catch (err) {
      return { error: `test model failed: ${err.message}` };
    }
  });
  await page.addInitScript(installProbes, { withHost: true });
  await page.goto(`${server.url}/index.html`);
  const panel = {
    page,
    native,
    context,
    // Every call but the broadcast poll, which runs on its own clock.
    calls: () => page.evaluate(() => window.__probe.calls.filter((call) => call.name !== 'broadcast_connection')),
    allCalls: () => page.evaluate(() => window.__probe.calls),
    callsOf: async (name) => (await panel.calls()).filter((call) => call.name === name),
    violations: () => page.evaluate(() => window.__probe.violations),
    waitForCall: (name, count = 1) => page.waitForFunction(
      ([command, n]) => window.__probe.calls.filter((call) => call.name === command).length >= n, [name, count]),
    statusText: () => page.evaluate(() => {
      const line = document.getElementById('status');
      return line.hidden ? '' : line.textContent;
    }),
    waitForStatus: (text) => page.waitForFunction((expected) => {
      const line = document.getElementById('status');
      return !line.hidden && line.textContent === expected;
    }, text),
    close: () => context.close(),
  };
  return panel;
}

export async function openTimer(browser, server, { withHost = false, viewport = { width: 380, height: 340 }, clockAt } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // From here on time moves only when a test says so; paused before the page loads, so that a
  // slow load cannot carry the clock past the pause.
  if (clockAt !== undefined) {
    await page.clock.install({ time: clockAt });
    await page.clock.pauseAt(clockAt + 1000);
  }
  if (withHost) {
    await page.exposeFunction('__answer', async () => ({ error: 'the countdown page calls nothing' }));
  }
  await page.addInitScript(installProbes, { withHost });
  await page.goto(`${server.url}/timer.html`);
  return { page, context, close: () => context.close() };
}

// Runs in the broadcast page after installProbes: a model of the broadcast commands, and
// scripted stand-ins for speech and for the audio device that the test drives.
function installBroadcastModel({ inbox, audio, speech: withSpeech, voices: voiceLangs }) {
  const probe = window.__probe;

  // Commands: `fail` maps a command ("broadcast_visibility:true" for one direction) to a refusal
  // text; `hold(name)` keeps that command's answers pending until `release(name)`.
  const native = { inbox: [...inbox], visible: false, fail: {}, holds: new Map() };
  window.__native = native;
  native.hold = (name) => {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    native.holds.set(name, { gate, release });
  };
  native.release = (name) => {
    native.holds.get(name)?.release();
    native.holds.delete(name);
  };
  window.__answer = async (name, args) => {
    const held = native.holds.get(name);
    if (held) await held.gate;
    const failure = native.fail[name === 'broadcast_visibility' ? `${name}:${args.visible}` : name] ?? native.fail[name];
    if (failure !== undefined) return { error: failure };
    switch (name) {
      case 'broadcast_drain':
        return { value: native.inbox.splice(0) };
      case 'broadcast_visibility':
        native.visible = args.visible === true;
        return { value: null };
      case 'broadcast_ack':
        return { value: null };
      default:
        return { error: `Command ${name} not found` };
    }
  };

  // Audio: the real Web Audio objects, with the device's state, resume() and clock scripted.
  // mode "running"; "refused" (resume rejects); "stuck" (resume never settles); "slow" (it starts
  // 300 ms after resume); "broken" (no context can be made); "absent" (no Web Audio API).
  const sound = { mode: audio, time: 0, contexts: 0, resumes: 0, chunks: [] };
  probe.sound = sound;
  if (audio === 'absent') {
    delete window.AudioContext;
    delete window.webkitAudioContext;
  } else {
    const RealContext = window.AudioContext;
    class ScriptedContext extends RealContext {
      constructor(options) {
        if (sound.mode === 'broken') throw new DOMException('no audio output device', 'NotSupportedError');
        super(options);
        sound.contexts += 1;
      }

      get currentTime() { return sound.time; }

      get state() { return sound.mode === 'running' ? 'running' : 'suspended'; }

      resume() {
        sound.resumes += 1;
        if (sound.mode === 'running') return Promise.resolve();
        if (sound.mode === 'stuck') return new Promise(() => {});
        if (sound.mode === 'slow') {
          return new Promise((resolve) => {
            setTimeout(() => {
              sound.mode = 'running';
              resolve();
            }, 300);
          });
        }
        return Promise.reject(new DOMException('audio may not start', 'NotAllowedError'));
      }
    }
    window.AudioContext = ScriptedContext;
    const start = AudioBufferSourceNode.prototype.start;
    const stop = AudioBufferSourceNode.prototype.stop;
    AudioBufferSourceNode.prototype.start = function recordChunk(when, ...rest) {
      const { buffer } = this;
      this.__chunk = {
        when,
        sampleRate: buffer.sampleRate,
        channels: buffer.numberOfChannels,
        length: buffer.length,
        duration: buffer.duration,
        samples: Array.from(buffer.getChannelData(0).slice(0, 8)),
        stopped: false,
      };
      sound.chunks.push(this.__chunk);
      // Real playback is pushed an hour out: no chunk ends by the wall clock while the test's clock stands.
      return start.call(this, when + 3600, ...rest);
    };
    AudioBufferSourceNode.prototype.stop = function recordStop(...rest) {
      if (this.__chunk) this.__chunk.stopped = true;
      return stop.apply(this, rest);
    };
  }

  // Speech: an engine that starts, ends and fails only when the test says so. Cancelling a
  // reading reports it interrupted, then ended, as browsers do. `voices` lists the languages of
  // its voices; null leaves the list empty until the test loads it (as Chromium fills it late).
  const said = { utterances: [], cancels: 0 };
  probe.speech = said;
  if (!withSpeech) {
    delete window.speechSynthesis;
    delete window.SpeechSynthesisUtterance;
    return;
  }
  const voiceOf = (lang, index) => ({ name: `voice ${index} ${lang}`, lang, voiceURI: `scripted:${lang}:${index}`, default: index === 0, localService: true });
  let voices = (voiceLangs ?? []).map(voiceOf);
  // Plain objects stand for the engine's voices, so the utterance takes any value as its voice.
  class ScriptedUtterance extends window.SpeechSynthesisUtterance {
    get voice() { return this.scriptedVoice ?? null; }

    set voice(value) { this.scriptedVoice = value; }
  }
  window.SpeechSynthesisUtterance = ScriptedUtterance;
  const spoken = [];
  const queued = new Set();
  const fire = (utterance, type, error) => utterance.dispatchEvent(error === undefined
    ? new SpeechSynthesisEvent(type, { utterance })
    : new SpeechSynthesisErrorEvent(type, { utterance, error }));
  const engine = Object.assign(new EventTarget(), {
    speaking: false,
    pending: false,
    paused: false,
    speak(utterance) {
      said.utterances.push({ text: utterance.text, lang: utterance.lang, voice: utterance.voice?.lang ?? null });
      spoken.push(utterance);
      queued.add(utterance);
    },
    cancel() {
      said.cancels += 1;
      for (const utterance of queued) {
        queueMicrotask(() => {
          fire(utterance, 'error', 'interrupted');
          fire(utterance, 'end');
        });
      }
      queued.clear();
    },
    pause() {},
    resume() {},
    getVoices: () => [...voices],
  });
  Object.defineProperty(window, 'speechSynthesis', { value: engine, configurable: true });
  window.__speech = {
    start: (index) => fire(spoken[index], 'start'),
    end: (index) => {
      queued.delete(spoken[index]);
      fire(spoken[index], 'end');
    },
    fail: (index, error) => {
      queued.delete(spoken[index]);
      fire(spoken[index], 'error', error);
    },
    loadVoices: (langs) => {
      voices = langs.map(voiceOf);
      engine.dispatchEvent(new Event('voiceschanged'));
    },
  };
}

// The messages for which native code shows the broadcast window when it queues them.
const shownByNative = (message) => message !== null && typeof message === 'object'
  && (message.type === 'live' || (message.type === 'text' && message.display !== false));

// Opens the broadcast page with its clock paused at `clockAt`: time, the 250 ms cycle and the
// hide timers move only when the test runs the clock. `inbox` is queued before the page loads.
export async function openBroadcast(browser, server, {
  clockAt, inbox = [], audio = 'running', speech = true, voices = ['zh-CN'], viewport = { width: 760, height: 420 },
} = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // Installed a little earlier, so that the pause lies ahead however slowly the machine runs.
  await page.clock.install({ time: clockAt - 5000 });
  await page.clock.pauseAt(clockAt);
  await page.addInitScript(installProbes, { withHost: true });
  await page.addInitScript(installBroadcastModel, { inbox, audio, speech, voices });
  await page.goto(`${server.url}/broadcast.html`);
  const calls = () => page.evaluate(() => window.__probe.calls);
  const view = {
    page,
    context,
    calls,
    callsOf: async (name) => (await calls()).filter((call) => call.name === name).map((call) => call.args),
    acks: async () => (await view.callsOf('broadcast_ack')).map((args) => [args.id, args.status]),
    // The `visible` arguments of the page's broadcast_visibility calls, in order.
    shows: async () => (await view.callsOf('broadcast_visibility')).map((args) => args.visible),
    drains: async () => (await view.callsOf('broadcast_drain')).length,
    // Queues messages as native code would, without waking the page.
    queue: (...messages) => page.evaluate((items) => window.__native.inbox.push(...items), messages),
    // Queues messages as native code does: the window is shown for a notice or live audio (no
    // page call), then "broadcast-incoming" is sent, which arrives on its own turn.
    deliver: async (...messages) => {
      await view.queue(...messages);
      if (messages.some(shownByNative)) await view.showNatively();
      await page.evaluate(() => window.__emit('broadcast-incoming', null));
      await page.clock.runFor(0);
    },
    // What native code does for a message it queues, also for one that the queue's cap drops.
    showNatively: () => page.evaluate(() => {
      window.__native.visible = true;
    }),
    // Whether the window is up, after every show and hide of native code and the page.
    visible: () => page.evaluate(() => window.__native.visible),
    run: (ms) => page.clock.runFor(ms),
    now: () => page.evaluate(() => Date.now()),
    native: (body, arg) => page.evaluate(body, arg),
    sound: () => page.evaluate(() => window.__probe.sound),
    setSound: (fields) => page.evaluate((values) => Object.assign(window.__probe.sound, values), fields),
    speech: () => page.evaluate(() => window.__probe.speech),
    speak: (what, index, error) => page.evaluate(([name, at, reason]) => window.__speech[name](at, reason), [what, index, error]),
    text: () => page.evaluate(() => ({
      heading: document.getElementById('heading').textContent,
      message: document.getElementById('message').textContent,
      state: document.getElementById('state').textContent,
      sound: !document.getElementById('sound').hidden,
    })),
    violations: () => page.evaluate(() => window.__probe.violations),
    close: () => context.close(),
  };
  return view;
}
