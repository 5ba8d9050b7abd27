// The countdown page in headless Chromium with the browser's clock under the test's control.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openTimer, screenshot, startServer } from './harness.mjs';

let browser;
let server;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const T0 = Date.UTC(2025, 2, 3, 1, 0, 0);

async function withTimer(options, body) {
  const timer = await openTimer(browser, server, { clockAt: T0, ...options });
  try {
    await body(timer.page);
    assert.deepEqual(await timer.page.evaluate(() => window.__probe.violations), [], 'the page broke the policy');
  } finally {
    await timer.close();
  }
}

const display = (page) => page.evaluate(() => {
  const time = document.getElementById('time');
  return {
    time: time.textContent,
    phase: document.getElementById('phase').textContent,
    start: document.getElementById('start').textContent,
    colour: getComputedStyle(time).color,
    progress: Number(/scaleX\(([^)]*)\)/.exec(document.getElementById('progress-fill').style.transform)?.[1]),
  };
});

async function setForm(page, minutes, seconds) {
  await page.locator('#minutes').fill(minutes);
  await page.locator('#seconds').fill(seconds);
  await page.getByRole('button', { name: '设置' }).click();
}

const AMBER = 'rgb(188, 111, 35)';
const RED = 'rgb(181, 66, 55)';

describe('countdown page', () => {
  it('shows 05:00, "准备开始" and a full bar at load, with the chime ticked and no bridge', async () => {
    await withTimer({}, async (page) => {
      const shown = await display(page);
      assert.deepEqual([shown.time, shown.phase, shown.start, shown.progress], ['05:00', '准备开始', '开始', 1]);
      assert.notEqual(shown.colour, AMBER);
      assert.equal(await page.locator('#chime').isChecked(), true);
      assert.equal(await page.title(), '课堂倒计时');
      assert.equal(await page.evaluate(() => typeof window.__HOST__), 'undefined');
      assert.deepEqual(await page.locator('.preset').allTextContents(), ['1 分', '3 分', '5 分', '10 分']);
      assert.equal(await page.locator('.hint').textContent(), '拖动窗口边缘调整大小 · 始终置顶');
      await screenshot(page, 'timer');
    });
  });

  it('runs the same with a bridge present and calls nothing through it', async () => {
    await withTimer({ withHost: true }, async (page) => {
      await setForm(page, '0', '2');
      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(2100);
      assert.equal((await display(page)).time, '00:00');
      assert.deepEqual(await page.evaluate(() => window.__probe.calls), []);
      assert.deepEqual(await page.evaluate(() => window.__probe.listens), []);
    });
  });

  it('rounds up to whole seconds and reaches 00:00 only at zero', async () => {
    await withTimer({}, async (page) => {
      await setForm(page, '0', '3');
      assert.deepEqual((await display(page)).time, '00:03');
      await page.getByRole('button', { name: '开始' }).click();
      assert.equal((await display(page)).phase, '专注此刻');
      await page.clock.runFor(1500);
      const half = await display(page);
      assert.deepEqual([half.time, half.start], ['00:02', '暂停']);
      assert.ok(half.progress > 0.45 && half.progress <= 0.55, `progress ${half.progress}`);
      await page.clock.runFor(1499);
      assert.equal((await display(page)).time, '00:01');
      await page.clock.runFor(101);
      const done = await display(page);
      assert.deepEqual([done.time, done.phase, done.start, done.colour, done.progress], ['00:00', '时间到，辛苦了', '重新开始', RED, 0]);
      await screenshot(page, 'timer-finished');

      await page.getByRole('button', { name: '重新开始' }).click();
      const again = await display(page);
      assert.deepEqual([again.time, again.phase, again.start], ['00:03', '专注此刻', '暂停']);
    });
  });

  it('a pause at 10.4 s left resumes from 10.4 s, not from a whole second', async () => {
    await withTimer({}, async (page) => {
      await setForm(page, '0', '20');
      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(9600);
      await page.getByRole('button', { name: '暂停' }).click();
      const paused = await display(page);
      assert.deepEqual([paused.time, paused.phase, paused.start, paused.colour], ['00:11', '已暂停', '开始', 'rgb(23, 63, 56)']);
      await page.clock.runFor(60000);
      assert.equal((await display(page)).time, '00:11');

      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(500);
      assert.equal((await display(page)).colour, AMBER);
      await page.clock.runFor(9800);
      assert.deepEqual([(await display(page)).time, (await display(page)).phase], ['00:01', '专注此刻']);
      await page.clock.runFor(200);
      assert.equal((await display(page)).phase, '时间到，辛苦了');
    });
  });

  it('accepts 180:59, refuses 181 minutes or 60 seconds and ignores 0:00', async () => {
    await withTimer({}, async (page) => {
      await setForm(page, '180', '59');
      assert.equal((await display(page)).time, '180:59');
      await setForm(page, '3', '0');
      assert.equal((await display(page)).time, '03:00');
      for (const [minutes, seconds] of [['181', '0'], ['3', '60'], ['-1', '0'], ['2.5', '0'], ['0', '0']]) {
        await setForm(page, minutes, seconds);
        const shown = await display(page);
        assert.deepEqual([shown.time, shown.phase], ['03:00', '准备开始'], `${minutes}:${seconds}`);
      }
      await setForm(page, '', '30');
      assert.equal((await display(page)).time, '00:30');
      await setForm(page, '2', '');
      assert.equal((await display(page)).time, '02:00');
    });
  });

  it('presets, reset and a new duration stop the countdown; 10 s or less is amber before the start', async () => {
    await withTimer({}, async (page) => {
      await page.getByRole('button', { name: '10 分' }).click();
      assert.equal((await display(page)).time, '10:00');
      assert.deepEqual([await page.locator('#minutes').inputValue(), await page.locator('#seconds').inputValue()], ['10', '0']);
      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(5000);
      assert.equal((await display(page)).time, '09:55');
      await page.getByRole('button', { name: '重置' }).click();
      const reset = await display(page);
      assert.deepEqual([reset.time, reset.phase, reset.start, reset.progress], ['10:00', '准备开始', '开始', 1]);
      await page.clock.runFor(3000);
      assert.equal((await display(page)).time, '10:00');

      await page.getByRole('button', { name: '开始' }).click();
      await page.getByRole('button', { name: '1 分' }).click();
      await page.clock.runFor(3000);
      assert.deepEqual([(await display(page)).time, (await display(page)).phase], ['01:00', '准备开始']);

      await setForm(page, '0', '10');
      assert.equal((await display(page)).colour, AMBER);
      await setForm(page, '0', '11');
      assert.notEqual((await display(page)).colour, AMBER);
    });
  });

  it('the chime sounds once at zero when ticked: 660, 660 and 880 Hz, 0.4 s apart', async () => {
    await withTimer({}, async (page) => {
      await setForm(page, '0', '1');
      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(900);
      assert.deepEqual(await page.evaluate(() => window.__probe.oscillators), []);
      await page.clock.runFor(200);
      await page.clock.runFor(2000);
      const tones = await page.evaluate(() => window.__probe.oscillators);
      assert.deepEqual(tones.map((tone) => [tone.type, tone.frequency]), [['sine', 660], ['sine', 660], ['sine', 880]]);
      const first = tones[0].start;
      tones.forEach((tone, index) => {
        assert.ok(Math.abs(tone.start - first - index * 0.4) < 1e-9, `tone ${index} starts at ${tone.start}`);
        assert.ok(Math.abs(tone.stop - tone.start - 0.32) < 1e-9, `tone ${index} stops at ${tone.stop}`);
      });
      const ramps = await page.evaluate(() => window.__probe.ramps);
      const envelope = ramps.slice(0, 3).map((ramp) => [ramp.method, Math.fround(ramp.value), Math.round((ramp.time - first) * 1000)]);
      assert.deepEqual(envelope, [
        ['setValueAtTime', 0, 0],
        ['linearRampToValueAtTime', Math.fround(0.13), 20],
        ['exponentialRampToValueAtTime', Math.fround(0.001), 300],
      ]);
    });
  });

  it('stays silent at zero when "结束提示音" is not ticked', async () => {
    await withTimer({}, async (page) => {
      await page.locator('#chime').uncheck();
      await setForm(page, '0', '1');
      await page.getByRole('button', { name: '开始' }).click();
      await page.clock.runFor(3000);
      assert.equal((await display(page)).phase, '时间到，辛苦了');
      assert.deepEqual(await page.evaluate(() => window.__probe.oscillators), []);
    });
  });

  it('sizes the time to the window and drops presets and hint in a low window', async () => {
    for (const [viewport, size, compact] of [
      [{ width: 380, height: 340 }, 68.4, false],
      [{ width: 270, height: 240 }, 48.6, true],
      [{ width: 1400, height: 1000 }, 180, false],
      [{ width: 400, height: 160 }, 44, true],
    ]) {
      const timer = await openTimer(browser, server, { viewport });
      try {
        const fontSize = await timer.page.evaluate(() => parseFloat(getComputedStyle(document.getElementById('time')).fontSize));
        assert.ok(Math.abs(fontSize - size) < 0.1, `${viewport.width}×${viewport.height}: ${fontSize}`);
        assert.equal(await timer.page.locator('.presets').isVisible(), !compact);
        assert.equal(await timer.page.locator('.hint').isVisible(), !compact);
      } finally {
        await timer.close();
      }
    }
  });
});
