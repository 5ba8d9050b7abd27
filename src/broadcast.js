'use strict';

// The page of the window "broadcast": takes the messages that native code queued for it, shows
// notices, reads them aloud and plays live audio, shows and hides its own window and reports
// what it did. The connection, the queue and the acknowledgements on the channel are native work.
(() => {
  const SAMPLE_RATE = 16000;
  const DRAIN_EVERY_MS = 250;
  const HIDE_AFTER_READING_MS = 10000;
  const HIDE_UNREAD_MS = 30000;
  const LEAD_S = 0.04;
  const BACKLOG_LIMIT_S = 0.5;
  // A context that may not start can keep its resume() pending for good; the queue must not wait on it.
  const RESUME_WAIT_MS = 1000;

  const $ = (id) => document.getElementById(id);
  const notice = $('notice');
  const heading = $('heading');
  const messageText = $('message');
  const stateLine = $('state');
  const soundButton = $('sound');
  const dismissButton = $('dismiss');

  const showState = (text) => {
    stateLine.textContent = text;
  };

  function reasonText(reason) {
    if (reason !== null && typeof reason === 'object' && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  // Faults of the page itself; registered first so that a missing bridge still shows.
  window.addEventListener('error', (event) => {
    showState('界面错误 E-UI-01：' + (event.error !== null && event.error !== undefined ? reasonText(event.error) : event.message));
  });
  window.addEventListener('unhandledrejection', (event) => {
    showState('界面错误 E-UI-02：' + reasonText(event.reason));
  });

  const bridge = globalThis.__HOST__;
  const invoke = bridge.core.invoke.bind(bridge.core);
  const listen = bridge.event.listen.bind(bridge.event);

  let liveId = null;
  let liveUntil = 0;
  let audio = null;
  let next = 0;
  let audioAck = false;
  let hideTimer = null;
  let draining = false;
  let drainAgain = false;
  const sources = new Set();
  // The utterance being read: held so that its events arrive, and so that the events of a
  // reading the page cancelled itself are told apart from those of the current one.
  let reading = null;
  // Counts what the page put on screen, so that an older reading's end hides no newer notice.
  let shown = 0;

  const liveInProgress = () => liveId !== null;

  function ack(id, status) {
    if (typeof id !== 'string' || id === '') return;
    invoke('broadcast_ack', { id, status }).catch(() => {});
  }

  function clearHideTimer() {
    if (hideTimer === null) return;
    clearTimeout(hideTimer);
    hideTimer = null;
  }

  function showWindow() {
    clearHideTimer();
    return invoke('broadcast_visibility', { visible: true });
  }

  const hideWindow = () => invoke('broadcast_visibility', { visible: false });

  function hideLater(ms) {
    clearHideTimer();
    hideTimer = setTimeout(() => {
      hideTimer = null;
      hideWindow().catch(() => {});
    }, ms);
  }

  function speech() {
    const synth = window.speechSynthesis;
    if (synth === undefined || synth === null || typeof window.SpeechSynthesisUtterance !== 'function') return null;
    return synth;
  }

  function cancelReading() {
    reading = null;
    const synth = speech();
    if (synth !== null) synth.cancel();
  }

  // Silences every scheduled chunk; the live broadcast itself goes on.
  function silence() {
    for (const source of sources) {
      try {
        source.stop();
      } catch {
        // already ended
      }
      source.disconnect();
    }
    sources.clear();
    next = 0;
  }

  function stop() {
    silence();
    liveId = null;
    liveUntil = 0;
    cancelReading();
  }

  function settleWithin(promise, ms) {
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, ms);
    });
    return Promise.race([Promise.resolve(promise).catch(() => {}), late]).finally(() => clearTimeout(timer));
  }

  async function enableSound() {
    let running = false;
    try {
      if (audio === null) {
        const Context = window.AudioContext || window.webkitAudioContext;
        audio = new Context();
      }
      await settleWithin(audio.resume(), RESUME_WAIT_MS);
      running = audio.state === 'running';
    } catch {
      running = false;
    }
    soundButton.hidden = running;
    return running;
  }

  const textOf = (value) => (value === undefined || value === null ? '' : String(value));

  function readAloud(id, text, token) {
    const synth = speech();
    cancelReading();
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.lang = 'zh-CN';
    utterance.onstart = () => {
      if (utterance === reading) ack(id, 'speaking');
    };
    utterance.onerror = () => {
      if (utterance === reading) ack(id, 'error');
    };
    utterance.onend = () => {
      if (utterance !== reading) return;
      reading = null;
      if (token === shown) hideLater(HIDE_AFTER_READING_MS);
    };
    reading = utterance;
    synth.speak(utterance);
  }

  async function onText(message) {
    if (!(typeof message.expires === 'number' && message.expires > Date.now())) return;
    clearHideTimer();
    shown += 1;
    const token = shown;
    const displayed = message.display !== false;
    if (displayed) await showWindow();
    else if (!liveInProgress()) await hideWindow();

    const text = textOf(message.text);
    notice.classList.remove('live');
    heading.textContent = '课堂通知';
    messageText.textContent = text;
    showState('已收到课堂通知');
    if (displayed) ack(message.id, 'displayed');

    // Live audio keeps the window up and the room's attention; a notice then only shows.
    if (liveInProgress()) return;
    if (message.speak === true) {
      if (speech() === null) {
        showState('此系统暂不支持朗读，请检查系统语音组件');
        ack(message.id, 'error');
        return;
      }
      readAloud(message.id, text, token);
      return;
    }
    hideLater(HIDE_UNREAD_MS);
  }

  async function onLive(message) {
    stop();
    liveId = typeof message.id === 'string' ? message.id : '';
    liveUntil = typeof message.until === 'number' ? message.until : 0;
    audioAck = false;
    shown += 1;
    const id = liveId;
    await showWindow();
    notice.classList.add('live');
    heading.textContent = '正在语音广播';
    messageText.textContent = '请注意收听课堂广播';
    showState('实时语音 · 广播结束后自动收起');
    if (!(await enableSound())) ack(id, 'error');
  }

  const isByte = (value) => Number.isInteger(value) && value >= 0 && value <= 255;

  // Signed 16-bit little-endian samples, scaled to [-1, 1).
  function samplesOf(bytes) {
    if (!Array.isArray(bytes) || bytes.length % 2 !== 0) throw new Error('odd or missing audio bytes');
    const samples = new Float32Array(bytes.length / 2);
    for (let index = 0; index < samples.length; index += 1) {
      const low = bytes[2 * index];
      const high = bytes[2 * index + 1];
      if (!isByte(low) || !isByte(high)) throw new Error('audio byte out of range');
      const value = (high << 8) | low;
      samples[index] = (value >= 0x8000 ? value - 0x10000 : value) / 32768;
    }
    return samples;
  }

  async function onPcm(message) {
    if (!liveInProgress() || Date.now() > liveUntil) return;
    const id = liveId;
    try {
      if (!(await enableSound())) {
        ack(id, 'error');
        return;
      }
      // The broadcast may have ended while the context was starting.
      if (liveId !== id) return;
      const samples = samplesOf(message.bytes);
      if (samples.length === 0) return; // an empty frame carries nothing to play
      const buffer = audio.createBuffer(1, samples.length, SAMPLE_RATE);
      buffer.copyToChannel(samples, 0);
      const now = audio.currentTime;
      if (next > now + BACKLOG_LIMIT_S) silence();
      next = Math.max(next, now + LEAD_S);
      const source = audio.createBufferSource();
      source.buffer = buffer;
      source.connect(audio.destination);
      source.onended = () => {
        sources.delete(source);
        source.disconnect();
      };
      source.start(next);
      sources.add(source);
      next += buffer.duration;
      if (!audioAck) {
        audioAck = true;
        ack(id, 'audio');
      }
    } catch {
      ack(id, 'error');
    }
  }

  async function onLiveEnded() {
    stop();
    clearHideTimer();
    await hideWindow();
  }

  function handle(message) {
    if (message === null || typeof message !== 'object') return undefined;
    switch (message.type) {
      case 'text': return onText(message);
      case 'live': return onLive(message);
      case 'pcm': return onPcm(message);
      case 'live-ended': return onLiveEnded();
      default: return undefined;
    }
  }

  async function drain() {
    // A trigger during a drain returns at once, but the running drain takes the queue once more
    // before it ends: the queue it took may predate the notice that trigger announced.
    if (draining) {
      drainAgain = true;
      return;
    }
    draining = true;
    try {
      do {
        drainAgain = false;
        let messages;
        try {
          messages = await invoke('broadcast_drain');
        } catch {
          return; // the next trigger tries again
        }
        if (!Array.isArray(messages)) return;
        for (const message of messages) {
          try {
            await handle(message);
          } catch {
            showState('广播显示异常，请重新打开客户端');
            if (message !== null && typeof message === 'object') ack(message.id, 'error');
          }
        }
      } while (drainAgain);
    } finally {
      draining = false;
    }
  }

  function tick() {
    if (liveInProgress() && Date.now() > liveUntil) {
      stop();
      hideWindow().catch(() => {});
    }
    drain();
  }

  soundButton.addEventListener('click', async () => {
    if (!(await enableSound())) showState('无法开启声音，请检查系统音频设备');
  });
  dismissButton.addEventListener('click', () => {
    clearHideTimer();
    hideWindow().catch(() => {});
  });

  listen('broadcast-incoming', () => {
    drain();
  });
  setInterval(tick, DRAIN_EVERY_MS);
  drain();
})();
