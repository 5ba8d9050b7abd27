// The broadcast page in WebKitGTK: a private X display, a sound server whose only output is a
// null sink (there is no sound card in CI), and the harness that shows the real page in the real
// shell's broadcast window with a scripted native side.
import { execFileSync, spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const HARNESS = process.env.TESSALINE_BROADCAST_HARNESS || '';

const sleep = (ms) => new Promise((resolve) => {
  setTimeout(resolve, ms);
});

async function waitFor(predicate, { timeout = 15000, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// Xvfb and, when `sound` is set, PulseAudio with one null sink, in folders of their own.
export async function startDesktop({ sound = true } = {}) {
  if (!HARNESS) throw new Error('TESSALINE_BROADCAST_HARNESS names no harness');
  const root = mkdtempSync(path.join(tmpdir(), 'tessaline-webkit-'));
  const runtime = path.join(root, 'run');
  const home = path.join(root, 'home');
  mkdirSync(runtime, { mode: 0o700 });
  mkdirSync(home);
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    NO_AT_BRIDGE: '1',
    LANG: 'C.UTF-8',
  };
  const children = [];

  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(xvfb);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  env.DISPLAY = `:${display}`;

  // The sound server's one output writes what it plays into a pipe, 16-bit mono at 16 kHz, on the
  // system clock; the test reads it to hear what the page played.
  let heard = Buffer.alloc(0);
  // When each piece came: [arrival in ms, samples heard up to its end].
  const arrivals = [];
  if (sound) {
    const fifo = path.join(root, 'speaker.pcm');
    execFileSync('mkfifo', [fifo]);
    const pulse = spawn('pulseaudio', [
      '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--disallow-module-loading', '-n',
      '--load=module-native-protocol-unix',
      `--load=module-pipe-sink sink_name=classroom file=${fifo} format=s16le rate=16000 channels=1 use_system_clock_for_timing=yes`,
      '--log-target=stderr',
    ], { env, stdio: ['ignore', 'ignore', 'ignore'] });
    children.push(pulse);
    const speaker = createReadStream(fifo);
    speaker.on('data', (chunk) => {
      heard = Buffer.concat([heard, chunk]);
      arrivals.push([Date.now(), heard.length >> 1]);
    });
    speaker.on('error', () => {});
    await waitFor(() => existsSync(path.join(runtime, 'pulse', 'native')), { what: 'the sound server' });
  }

  return {
    env,
    // Everything the speaker played so far, as samples, and where a test starts to listen.
    heard: () => new Int16Array(heard.buffer.slice(heard.byteOffset, heard.byteOffset + (heard.length & ~1))),
    // When the sample at `index` reached the speaker, in ms (the sink plays on the system clock).
    heardAt: (index) => (arrivals.find(([, count]) => count > index) ?? arrivals.at(-1) ?? [Date.now()])[0],
    async stop() {
      for (const child of children.reverse()) await stopProcess(child);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts the harness on the desktop; resolves once the page has drained for the first time.
// `env`: more of the harness's environment.
export async function openBroadcastWebKit(desktop, { env = {} } = {}) {
  const child = spawn(HARNESS, [], { env: { ...desktop.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const pending = new Map();
  let nextId = 1;
  let readyResolve;
  const ready = new Promise((resolve) => {
    readyResolve = resolve;
  });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message.event === 'ready') readyResolve();
    const waiter = pending.get(message.id);
    if (waiter === undefined) return;
    pending.delete(message.id);
    if ('error' in message) waiter.reject(new Error(message.error));
    else waiter.resolve(message.value);
  });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
  exited.then(({ code, signal }) => {
    for (const waiter of pending.values()) waiter.reject(new Error(`harness ended (${code ?? signal}): ${stderr}`));
    pending.clear();
  });

  const request = (op, fields = {}) => new Promise((resolve, reject) => {
    const id = nextId;
    nextId += 1;
    pending.set(id, { resolve, reject });
    child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
  });

  await Promise.race([
    ready,
    exited.then(({ code, signal }) => {
      throw new Error(`harness ended before the page was ready (${code ?? signal}): ${stderr}`);
    }),
    sleep(30000).then(() => {
      throw new Error(`the page never drained: ${stderr}`);
    }),
  ]);

  const harness = {
    // Runs an async function body in the page; `args` arrive as the constant `args`.
    evaluate: (body, args = null) => request('eval', { body: `const args = ${JSON.stringify(args)};\n${body}` }),
    deliver: (...messages) => request('deliver', { messages }),
    queue: (...messages) => request('queue', { messages }),
    calls: () => request('calls'),
    callsOf: async (name) => (await harness.calls()).filter((call) => call.name === name),
    acks: async () => (await harness.callsOf('broadcast_ack')).map((call) => [call.args.id, call.args.status]),
    visible: () => request('visible'),
    // A fresh page in the hidden window, as after start-up; resolves once it drained.
    reset: () => request('reset'),
    waitFor: (predicate, options) => waitFor(predicate, options),
    text: () => harness.evaluate(`return {
      heading: document.getElementById('heading').textContent,
      message: document.getElementById('message').textContent,
      state: document.getElementById('state').textContent,
      sound: !document.getElementById('sound').hidden,
    };`),
    async close() {
      if (child.exitCode === null) {
        child.stdin.write(`${JSON.stringify({ id: 0, op: 'quit' })}\n`);
        await Promise.race([exited, sleep(5000)]);
      }
      await stopProcess(child);
    },
  };
  return harness;
}
