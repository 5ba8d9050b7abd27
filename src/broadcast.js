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
  // Some engines list their voices only a moment after the first question.
  const VOICES_WAIT_MS = 1000;
  // An engine may drop a reading without a word: no start, or no end after the start.
  const READING_START_WAIT_MS = 5000;
  const READING_SLACK_MS = 10000;
  const READING_MS_PER_CHARACTER = 500;
  const READING_LANGUAGE = 'zh-CN';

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
  // The resume() of the audio context that has not settled yet: later chunks do not wait on it again.
  let starting = null;
  // Whether the page means the window to be up (a notice on screen, live audio). Native code shows
  // the window for every notice it queues, also for one that is expired when the page takes it or
  // that the queue's cap drops, so the page takes the window down again when nothing is left.
  let wantShown = false;
  let hides = 0;
  // The utterance being read: held so that its events arrive, and so that the events of a
  // reading the page cancelled itself are told apart from those of the current one.
  let reading = null;
  // Counts what the page put on screen, so that an older reading's end hides no newer notice.
  let shown = 0;
  // Stops waiting for the current reading's next event.
  let readingWatchdog = null;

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
    wantShown = true;
    return invoke('broadcast_visibility', { visible: true });
  }

  function hideWindow() {
    wantShown = false;
    hides += 1;
    return invoke('broadcast_visibility', { visible: false });
  }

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

  function clearReadingWatchdog() {
    if (readingWatchdog === null) return;
    clearTimeout(readingWatchdog);
    readingWatchdog = null;
  }

  function cancelReading() {
    reading = null;
    clearReadingWatchdog();
    const synth = speech();
    if (synth !== null) synth.cancel();
  }

  // A voice that speaks the notices' language; the engine's own choice by language alone may be
  // a voice of another language that reads nothing and still reports the reading done.
  function voiceFor(voices) {
    const primary = (lang) => String(lang).toLowerCase().replace(/_/g, '-').split('-')[0];
    const wanted = primary(READING_LANGUAGE);
    const fits = voices.filter((voice) => voice !== null && typeof voice === 'object' && ['zh', 'cmn'].includes(primary(voice.lang)));
    const exact = fits.find((voice) => String(voice.lang).replace(/_/g, '-').toLowerCase() === READING_LANGUAGE.toLowerCase());
    return exact ?? fits.find((voice) => primary(voice.lang) === wanted) ?? fits[0] ?? null;
  }

  function voicesChanged(synth, ms) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        synth.removeEventListener('voiceschanged', done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      synth.addEventListener('voiceschanged', done);
    });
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

  // `pressed`: asked by the user's press, which may let a start succeed that waits for a gesture.
  async function enableSound({ pressed = false } = {}) {
    let running = false;
    try {
      if (audio === null) {
        const Context = window.AudioContext || window.webkitAudioContext;
        audio = new Context();
      }
      // A running context is not asked again: in some engines each ask is a slow round trip.
      if (audio.state !== 'running' && (starting === null || pressed)) {
        const attempt = Promise.resolve(audio.resume()).catch(() => {});
        starting = attempt;
        attempt.then(() => {
          if (starting === attempt) starting = null;
        });
        await settleWithin(attempt, RESUME_WAIT_MS);
      }
      running = audio.state === 'running';
    } catch {
      running = false;
    }
    soundButton.hidden = running;
    return running;
  }

  const textOf = (value) => (value === undefined || value === null ? '' : String(value));

  // No speech, or no voice for the notice: the notice stays up with the hint, no hide is set.
  function cannotRead(id) {
    showState('此系统暂不支持朗读，请检查系统语音组件');
    ack(id, 'error');
  }

  function readAloud(id, text, token) {
    const synth = speech();
    if (synth === null) {
      cannotRead(id);
      return;
    }
    const voices = synth.getVoices();
    if (voices.length > 0) {
      startReading(synth, voiceFor(voices), id, text, token);
      return;
    }
    voicesChanged(synth, VOICES_WAIT_MS).then(() => {
      // A newer message has taken the window meanwhile.
      if (token !== shown || liveInProgress()) return;
      startReading(synth, voiceFor(synth.getVoices()), id, text, token);
    });
  }

  function startReading(synth, voice, id, text, token) {
    if (voice === null) {
      cannotRead(id);
      return;
    }
    cancelReading();
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.lang = READING_LANGUAGE;
    utterance.voice = voice;
    // The end of a reading, however it came: the window goes 10 s later unless newer news is up.
    const finish = () => {
      reading = null;
      clearReadingWatchdog();
      if (token === shown) hideLater(HIDE_AFTER_READING_MS);
    };
    const watch = (ms, onSilence) => {
      clearReadingWatchdog();
      readingWatchdog = setTimeout(() => {
        readingWatchdog = null;
        if (utterance === reading) onSilence();
      }, ms);
    };
    utterance.onstart = () => {
      if (utterance !== reading) return;
      ack(id, 'speaking');
      watch(READING_SLACK_MS + [...text].length * READING_MS_PER_CHARACTER, () => {
        cancelReading();
        finish();
      });
    };
    // Some engines report a failure without an end.
    utterance.onerror = () => {
      if (utterance !== reading) return;
      ack(id, 'error');
      finish();
    };
    utterance.onend = () => {
      if (utterance === reading) finish();
    };
    reading = utterance;
    watch(READING_START_WAIT_MS, () => {
      ack(id, 'error');
      cancelReading();
      finish();
    });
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

  const isChunk = (message) => message !== null && typeof message === 'object' && message.type === 'pcm';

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
        const hidesBefore = hides;
        for (const message of messages) {
          try {
            await handle(message);
          } catch {
            showState('广播显示异常，请重新打开客户端');
            if (message !== null && typeof message === 'object') ack(message.id, 'error');
          }
        }
        // Native code may have shown the window for one of these (chunks never show it), or for one
        // that they pushed out of its queue; with nothing up and no hide since, the window goes.
        if (!wantShown && hides === hidesBefore && messages.some((message) => !isChunk(message))) {
          hideWindow().catch(() => {});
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
    if (!(await enableSound({ pressed: true }))) showState('无法开启声音，请检查系统音频设备');
  });
  dismissButton.addEventListener('click', () => {
    clearHideTimer();
    hideWindow().catch(() => {});
  });

  listen('broadcast-incoming', () => {
    drain();
  });
  setInterval(tick, DRAIN_EVERY_MS);
  // Asking once starts the engines that fill their voice list late.
  speech()?.getVoices();
  drain();
})();
