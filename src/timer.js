'use strict';

// The countdown page of the window "timer": self-contained, it calls no command.
(() => {
  const SHORTEST = 1000;
  const LONGEST = 10859000; // 180 minutes 59 seconds
  const WARNING = 10000;

  let duration = 300000;
  let remaining = duration;
  let deadline = 0;
  let running = false;
  let finished = false;
  let audio = null;

  const $ = (id) => document.getElementById(id);
  const timeText = $('time');
  const phaseText = $('phase');
  const progressFill = $('progress-fill');
  const startButton = $('start');
  const chimeBox = $('chime');
  const minutesField = $('minutes');
  const secondsField = $('seconds');

  const pad = (value) => String(value).padStart(2, '0');

  function format(ms) {
    const seconds = Math.ceil(ms / 1000);
    return pad(Math.floor(seconds / 60)) + ':' + pad(seconds % 60);
  }

  function render() {
    timeText.textContent = format(remaining);
    progressFill.style.transform = `scaleX(${duration > 0 ? remaining / duration : 0})`;
    if (finished) phaseText.textContent = '时间到，辛苦了';
    else if (running) phaseText.textContent = '专注此刻';
    else if (remaining === duration) phaseText.textContent = '准备开始';
    else phaseText.textContent = '已暂停';
    startButton.textContent = running ? '暂停' : finished ? '重新开始' : '开始';
    timeText.classList.toggle('warning', !finished && remaining <= WARNING);
    timeText.classList.toggle('finished', finished);
  }

  function setDuration(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < SHORTEST || ms > LONGEST) return;
    duration = ms;
    remaining = ms;
    running = false;
    finished = false;
    render();
  }

  function wakeAudio() {
    if (audio === null) {
      const Context = window.AudioContext || window.webkitAudioContext;
      if (Context === undefined) return;
      try {
        audio = new Context();
      } catch {
        return; // no audio device: the countdown works without its chime
      }
    }
    audio.resume().catch(() => {});
  }

  function chime() {
    if (!chimeBox.checked || audio === null) return;
    try {
      const now = audio.currentTime;
      [660, 660, 880].forEach((frequency, index) => {
        const at = now + index * 0.4;
        const tone = audio.createOscillator();
        const volume = audio.createGain();
        tone.type = 'sine';
        tone.frequency.value = frequency;
        volume.gain.setValueAtTime(0, at);
        volume.gain.linearRampToValueAtTime(0.13, at + 0.02);
        volume.gain.exponentialRampToValueAtTime(0.001, at + 0.3);
        tone.connect(volume);
        volume.connect(audio.destination);
        tone.start(at);
        tone.stop(at + 0.32);
      });
    } catch {
      // A failing audio device must not stop the countdown.
    }
  }

  function toggle() {
    wakeAudio();
    if (running) {
      remaining = Math.max(0, deadline - Date.now());
      running = false;
    } else {
      if (finished) {
        remaining = duration;
        finished = false;
      }
      deadline = Date.now() + remaining;
      running = true;
    }
    render();
  }

  // The deadline follows the wall clock, so a late tick loses no time.
  function tick() {
    if (!running) return;
    remaining = Math.max(0, deadline - Date.now());
    if (remaining === 0) {
      running = false;
      finished = true;
      chime();
    }
    render();
  }

  const fieldValue = (field) => (field.value === '' ? 0 : Number(field.value));

  for (const preset of document.querySelectorAll('.preset')) {
    preset.addEventListener('click', () => {
      const minutes = Number(preset.dataset.minutes);
      minutesField.value = String(minutes);
      secondsField.value = '0';
      setDuration(minutes * 60000);
    });
  }
  // The fields' limits are checked by the form itself before it submits.
  $('custom').addEventListener('submit', (event) => {
    event.preventDefault();
    setDuration((fieldValue(minutesField) * 60 + fieldValue(secondsField)) * 1000);
  });
  startButton.addEventListener('click', toggle);
  $('reset').addEventListener('click', () => setDuration(duration));

  render();
  setInterval(tick, 100);
})();
