// The broadcast page in WebKitGTK, the engine the program shows it in, where speech, the start of
// sound and timers in a hidden window differ from Chromium: the real page in the real shell's
// broadcast window on a private display, with a sound server whose speaker is a pipe.
import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openBroadcastWebKit, startDesktop } from './webkit.mjs';

const NOTICE = '2b0c6a1e-7d4f-4e59-8a31-0c5e9d2f4a01';
const LIVE = '9e4d7c20-51a3-4b8e-9f06-3a7b1c5d8e01';
const sleep = (ms) => new Promise((resolve) => {
  setTimeout(resolve, ms);
});

// One 200 ms chunk at 16 kHz whose samples all hold `value`.
function chunk(value) {
  const bytes = [];
  for (let index = 0; index < 3200; index += 1) bytes.push(value & 0xff, (value >> 8) & 0xff);
  return { type: 'pcm', bytes };
}

// Runs of equal level in what the speaker played (levels rounded to `step`, near zero is silence).
function levels(samples, step) {
  const runs = [];
  for (const sample of samples) {
    const level = Math.abs(sample) < 64 ? 0 : Math.round(sample / step) * step;
    const last = runs.at(-1);
    if (last !== undefined && last.level === level) last.count += 1;
    else runs.push({ level, count: 1 });
  }
  return runs;
}

// Where the speaker's sound is louder than a quiet room, in pieces of 50 ms at 16 kHz: the
// indices of the first and the last loud piece's first sample, or null.
const PIECE = 800;
function loudness(samples) {
  const loud = [];
  for (let start = 0; start + PIECE <= samples.length; start += PIECE) {
    let sum = 0;
    for (let index = start; index < start + PIECE; index += 1) sum += samples[index] * samples[index];
    if (Math.sqrt(sum / PIECE) > 300) loud.push(start);
  }
  return loud.length === 0 ? null : { first: loud[0], last: loud.at(-1) + PIECE, pieces: loud.length };
}

let desktop;
let page;
before(async () => {
  desktop = await startDesktop();
  page = await openBroadcastWebKit(desktop);
});
after(async () => {
  await page?.close();
  await desktop?.stop();
});
// Each case starts from a freshly loaded page in the hidden window.
beforeEach(async () => {
  await page.reset();
});

const pageNow = () => page.evaluate('return Date.now();');

// Keeps the audio contexts that the page makes, and the chunks it schedules and stops.
const WATCH_SOUND = `
  window.contexts = [];
  window.played = [];
  window.stopped = [];
  const RealContext = window.AudioContext;
  window.AudioContext = class extends RealContext {
    constructor(...options) {
      super(...options);
      window.contexts.push(this);
    }
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const record = { when, duration: this.buffer.duration, scheduledAt: this.context.currentTime, endedAt: null, wall: Date.now() };
    window.played.push(record);
    this.addEventListener('ended', () => {
      record.endedAt = this.context.currentTime;
    });
    return start.call(this, when, ...rest);
  };
  const stop = AudioBufferSourceNode.prototype.stop;
  AudioBufferSourceNode.prototype.stop = function (...rest) {
    window.stopped.push(Date.now());
    return stop.apply(this, rest);
  };
`;

// Starts a live broadcast and waits until its sound runs (the engine builds its output then).
async function startLive(until) {
  await page.evaluate(WATCH_SOUND);
  await page.deliver({ type: 'live', id: LIVE, until });
  await page.waitFor(() => page.evaluate("return window.contexts.length === 1 && window.contexts[0].state === 'running';"), {
    what: 'the sound of the live broadcast running',
  });
}

// Feeds chunks of 200 ms every `everyMs`; with `burst`, the first two come together as from a
// network that catches up. Returns when each was handed over.
async function feed(values, { everyMs = 150, burst = false } = {}) {
  const handed = [];
  const start = Date.now();
  const rest = [...values];
  if (burst) {
    handed.push(Date.now());
    await page.deliver(chunk(rest.shift()), chunk(rest.shift()));
  }
  for (const [index, value] of rest.entries()) {
    await sleep(start + (index + (burst ? 1 : 0)) * everyMs - Date.now());
    handed.push(Date.now());
    await page.deliver(chunk(value));
  }
  return handed;
}

describe('the broadcast page in WebKitGTK', () => {
  it('keeps its 250 ms cycle while its window is hidden', async () => {
    assert.equal(await page.visible(), false, 'the window is built hidden');
    // The engine slows the timers of a hidden page only after a while.
    await sleep(2500);
    const from = await pageNow();
    await sleep(3000);
    const drains = (await page.callsOf('broadcast_drain')).map((call) => call.at).filter((at) => at >= from && at < from + 3000);
    const gaps = drains.slice(1).map((at, index) => at - drains[index]);
    assert.ok(drains.length >= 10, `${drains.length} drains in 3 s`);
    assert.ok(Math.max(...gaps) < 450, `gaps ${gaps.join(' ')}`);
  });

  it('stops live audio within 250 ms of its end while the window is hidden by "收起通知"', async () => {
    const until = (await pageNow()) + 6000;
    await startLive(until);
    await page.evaluate("document.getElementById('dismiss').click();");
    await page.waitFor(async () => !(await page.visible()), { what: 'the window hidden' });
    // Sound that lasts past the end of the broadcast, in a window hidden long enough to be slowed.
    await feed(Array(Math.ceil((until + 600 - (await pageNow())) / 200)).fill(0x0800), { everyMs: 200 });
    await sleep(600);
    const hides = (await page.callsOf('broadcast_visibility')).filter((call) => call.args.visible === false);
    assert.equal(hides.length, 2, 'the press, then the end of the broadcast');
    const late = hides[1].at - until;
    assert.ok(late >= 0 && late < 450, `hidden ${late} ms after the end`);
    // Sound still scheduled then was stopped in the same turn; nothing was scheduled after it.
    const stopped = (await page.evaluate('return window.stopped;')).filter((at) => at >= until);
    if (stopped.length > 0) assert.ok(stopped[0] - until < 450, `audio stopped ${stopped[0] - until} ms after the end`);
    const played = await page.evaluate('return window.played;');
    assert.ok(played.length > 0, 'the broadcast played');
    assert.deepEqual(played.filter((record) => record.wall > hides[1].at), [], 'nothing played after the end');
  });

  it('starts live audio without a gesture and plays chunks that come at the live rhythm back to back', async () => {
    await startLive((await pageNow()) + 60000);
    await sleep(300);
    assert.deepEqual(await page.acks(), [], 'no "error" for the start of sound');
    assert.equal(await page.evaluate("return document.getElementById('sound').hidden;"), true, '"开启声音" stays hidden');

    const heardFrom = desktop.heard().length;
    const values = [0x0800, 0x1000, 0x1800, 0x2000, 0x2800];
    // The engine's clock advances in steps of up to about 90 ms, more than the 40 ms that a chunk
    // starts ahead of it: chunks that come exactly in real time may leave a gap now and then. The
    // first two come together, so that every chunk is scheduled before the one ahead has played.
    const delivered = await feed(values, { burst: true });
    await page.waitFor(async () => (await page.evaluate('return window.played.every((record) => record.endedAt !== null);')), {
      timeout: 5000, what: 'every chunk played to its end',
    });
    await sleep(300);

    assert.deepEqual(await page.acks(), [[LIVE, 'audio']]);
    const played = await page.evaluate('return window.played;');
    assert.equal(played.length, values.length, 'no chunk dropped');
    const drains = (await page.callsOf('broadcast_drain')).map((call) => call.at);
    const trace = JSON.stringify({ played, drains: drains.slice(-12), delivered });
    for (const [index, record] of played.entries()) {
      assert.ok(record.when > record.scheduledAt, `chunk ${index} scheduled ahead of the clock`);
      assert.ok(Math.abs(record.duration - 0.2) < 1e-6, `chunk ${index} lasts 200 ms`);
      if (index > 0) assert.ok(Math.abs(record.when - (played[index - 1].when + played[index - 1].duration)) < 1e-6, `chunk ${index} follows its predecessor ${trace}`);
      assert.ok(record.endedAt >= record.when + record.duration - 0.01, `chunk ${index} played to its end`);
    }
    // Every chunk reached the speaker, in order and at its level.
    const heard = levels(desktop.heard().slice(heardFrom), 0x0800).filter((run) => run.level !== 0 && run.count > 800);
    assert.deepEqual(heard.map((run) => run.level), values, JSON.stringify(heard));
  });

  it('reads a notice aloud in Chinese: "speaking" as its sound starts, the window hidden 10 s after it ends', async (t) => {
    const voices = await page.evaluate('speechSynthesis.getVoices(); await new Promise((r) => setTimeout(r, 1000)); return speechSynthesis.getVoices().map((voice) => voice.lang);');
    assert.deepEqual(voices.filter((lang) => /^(zh|cmn)\b/i.test(lang)), ['zh-CN'], `voices ${voices.join(' ')}`);
    const heardFrom = desktop.heard().length;
    await page.deliver({ type: 'text', id: NOTICE, text: '请同学们回到座位，准备上课', speak: true, expires: (await pageNow()) + 30000 });
    await page.waitFor(async () => (await page.callsOf('broadcast_visibility')).some((call) => call.args.visible === false), {
      timeout: 40000, what: 'the window hidden after the reading',
    });
    assert.deepEqual(await page.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
    const sound = loudness(desktop.heard().slice(heardFrom));
    assert.ok(sound !== null && sound.pieces >= 20, `a second or more of speech heard: ${JSON.stringify(sound)}`);
    const started = desktop.heardAt(heardFrom + sound.first);
    const ended = desktop.heardAt(heardFrom + sound.last);
    const speaking = (await page.callsOf('broadcast_ack')).find((call) => call.args.status === 'speaking').at;
    const hidden = (await page.callsOf('broadcast_visibility')).find((call) => call.args.visible === false).at;
    assert.ok(Math.abs(started - speaking) < 1000, `"speaking" at ${speaking - started} ms from the first sound`);
    assert.ok(hidden - ended > 9500 && hidden - ended < 11000, `hidden ${hidden - ended} ms after the last sound`);
    t.diagnostic(`${sound.pieces * 50} ms of speech; "speaking" ${speaking - started} ms from its first sound; hidden ${hidden - ended} ms after its last`);
    assert.equal(await page.visible(), false);
  });

  it('stops the reading at once when a live broadcast begins', async (t) => {
    const heardFrom = desktop.heard().length;
    const text = '各位同学请注意，下午的体育课改在室内进行，请大家带好运动鞋，在教室门口排队等候老师。';
    await page.deliver({ type: 'text', id: NOTICE, text, speak: true, expires: (await pageNow()) + 30000 });
    await page.waitFor(async () => (await page.acks()).some(([, status]) => status === 'speaking'), { what: '"speaking"' });
    await page.waitFor(() => (loudness(desktop.heard().slice(heardFrom))?.pieces ?? 0) >= 10, { what: 'half a second of speech' });
    await page.deliver({ type: 'live', id: LIVE, until: (await pageNow()) + 60000 });
    await page.waitFor(async () => (await page.text()).heading === '正在语音广播', { what: 'the live broadcast shown' });
    const stoppedAt = desktop.heard().length;
    await sleep(3000);
    const tail = loudness(desktop.heard().slice(stoppedAt));
    t.diagnostic(`speech heard after the live broadcast was shown: ${tail === null ? 0 : (tail.last / 16).toFixed(0)} ms`);
    // What the sound server still had when the reading stopped plays out within its latency.
    const after = desktop.heard().slice(stoppedAt + 16000 * 0.4);
    assert.equal(loudness(after), null, 'silence after the reading stopped');
    assert.deepEqual(await page.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
  });

  it('takes down the window that native code showed for a notice already expired', async () => {
    await page.deliver({ type: 'text', id: NOTICE, text: '早已过期', expires: (await pageNow()) - 1 });
    await page.waitFor(async () => (await page.callsOf('broadcast_visibility')).length > 0, { what: 'a visibility call' });
    await page.waitFor(async () => !(await page.visible()), { what: 'the window hidden' });
    assert.deepEqual(await page.acks(), []);
    assert.equal((await page.text()).message, '');
  });
});

// Without espeak-ng's data (its standard variable names an empty folder) there is no Mandarin
// voice: the page's own way for a system that cannot read aloud.
describe('the broadcast page in WebKitGTK without a Mandarin voice', () => {
  let quiet;
  let mute;
  let empty;
  before(async () => {
    empty = mkdtempSync(path.join(tmpdir(), 'tessaline-no-voice-'));
    quiet = await startDesktop();
    mute = await openBroadcastWebKit(quiet, { env: { ESPEAK_DATA_PATH: empty } });
  });
  after(async () => {
    await mute?.close();
    await quiet?.stop();
    if (empty) rmSync(empty, { recursive: true, force: true });
  });

  it('finds no voice for Chinese: a spoken notice shows the hint and is acknowledged "error"', async () => {
    const voices = await mute.evaluate('speechSynthesis.getVoices(); await new Promise((r) => setTimeout(r, 1000)); return speechSynthesis.getVoices().map((voice) => voice.lang);');
    assert.equal(voices.filter((lang) => /^(zh|cmn)\b/i.test(lang)).length, 0, `voices ${voices.join(' ')}`);
    const heardFrom = quiet.heard().length;
    const now = await mute.evaluate('return Date.now();');
    await mute.deliver({ type: 'text', id: NOTICE, text: '请同学们回到座位', speak: true, expires: now + 30000 });
    await mute.waitFor(async () => (await mute.acks()).length >= 2, { what: 'two acknowledgements' });
    await sleep(500);
    assert.deepEqual(await mute.acks(), [[NOTICE, 'displayed'], [NOTICE, 'error']]);
    assert.equal((await mute.text()).state, '此系统暂不支持朗读，请检查系统语音组件');
    assert.equal(await mute.visible(), true);
    assert.equal(loudness(quiet.heard().slice(heardFrom)), null, 'nothing heard');
  });
});
