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
  if (clockAt !== undefined) await page.clock.install({ time: clockAt });
  if (withHost) {
    await page.exposeFunction('__answer', async () => ({ error: 'the countdown page calls nothing' }));
  }
  await page.addInitScript(installProbes, { withHost });
  await page.goto(`${server.url}/timer.html`);
  // From here on time moves only when a test says so.
  if (clockAt !== undefined) await page.clock.pauseAt(clockAt + 1000);
  return { page, context, close: () => context.close() };
}
