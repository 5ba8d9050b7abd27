// The broadcast page of the window "broadcast" in headless Chromium, under the configured policy,
// with a scripted bridge, a scripted speech engine and real Web Audio objects on a scripted device.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openBroadcast, screenshot, startServer } from './harness.mjs';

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
const NOTICE = '2b0c6a1e-7d4f-4e59-8a31-0c5e9d2f4a01';
const OTHER = '2b0c6a1e-7d4f-4e59-8a31-0c5e9d2f4a02';
const LIVE = '9e4d7c20-51a3-4b8e-9f06-3a7b1c5d8e01';
const LIVE2 = '9e4d7c20-51a3-4b8e-9f06-3a7b1c5d8e02';

const text = (fields = {}) => ({ type: 'text', id: NOTICE, text: '请同学们回到座位', expires: T0 + 30000, ...fields });
const live = (fields = {}) => ({ type: 'live', id: LIVE, until: T0 + 300000, ...fields });
const liveEnded = () => ({ type: 'live-ended' });
// One chunk of `samples` 16-bit samples (all of one value), as native code queues it.
function pcm(samples = 3200, value = 0x1234) {
  const bytes = [];
  for (let index = 0; index < samples; index += 1) bytes.push(value & 0xff, (value >> 8) & 0xff);
  return { type: 'pcm', bytes };
}

async function withBroadcast(options, body) {
  const view = await openBroadcast(browser, server, { clockAt: T0, ...options });
  try {
    await body(view);
    assert.deepEqual(await view.violations(), [], 'the page broke the policy');
  } finally {
    await view.close();
  }
}

const near = (actual, expected, message) => assert.ok(Math.abs(actual - expected) < 1e-9, `${message}: ${actual} is not ${expected}`);

describe('load and draining', () => {
  it('loads with its texts, listens for "broadcast-incoming" and drains once, under the policy', async () => {
    await withBroadcast({}, async (view) => {
      const { page } = view;
      assert.equal(await page.title(), '课堂广播');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      assert.equal(await page.locator('.kicker').textContent(), 'CLASSROOM BROADCAST');
      assert.deepEqual(await view.text(), { heading: '课堂通知', message: '', state: '已连接课堂广播', sound: false });
      assert.equal(await page.getByRole('button', { name: '收起通知' }).isVisible(), true);
      assert.equal(await page.getByRole('button', { name: '开启声音' }).isHidden(), true);
      assert.deepEqual(await page.evaluate(() => window.__probe.listens), ['broadcast-incoming']);
      assert.deepEqual(await view.calls(), [{ name: 'broadcast_drain', args: {} }]);
      assert.equal(await page.evaluate(() => {
        const kicker = getComputedStyle(document.querySelector('.kicker'));
        return parseFloat(kicker.letterSpacing) > 0 && parseFloat(kicker.fontSize) < 14;
      }), true);
      const message = await page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('message'));
        return [style.whiteSpace, style.overflowWrap];
      });
      assert.deepEqual(message, ['pre-wrap', 'anywhere']);
    });
  });

  it('sizes the message with the window between 18 and 34 px', async () => {
    for (const [viewport, size] of [
      [{ width: 760, height: 420 }, 34],
      [{ width: 400, height: 240 }, 18],
      [{ width: 580, height: 330 }, 26.1],
      [{ width: 1600, height: 900 }, 34],
      [{ width: 300, height: 180 }, 18],
    ]) {
      await withBroadcast({ viewport }, async ({ page }) => {
        const fontSize = await page.evaluate(() => parseFloat(getComputedStyle(document.getElementById('message')).fontSize));
        assert.ok(Math.abs(fontSize - size) < 0.1, `${viewport.width}×${viewport.height}: ${fontSize}`);
      });
    }
  });

  it('takes at load what was queued before the page finished loading', async () => {
    await withBroadcast({ inbox: [text({ text: '第一行\n第二行 ' + 'x'.repeat(300) })] }, async (view) => {
      assert.deepEqual(await view.shows(), [true]);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
      assert.deepEqual(await view.text(), {
        heading: '课堂通知', message: '第一行\n第二行 ' + 'x'.repeat(300), state: '已收到课堂通知', sound: false,
      });
      // The long word wraps inside the window instead of widening it.
      assert.equal(await view.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
      await screenshot(view.page, 'broadcast-notice');
    });
  });

  it('drains on every "broadcast-incoming" and every 250 ms', async () => {
    await withBroadcast({}, async (view) => {
      assert.equal(await view.drains(), 1);
      await view.run(249);
      assert.equal(await view.drains(), 1);
      await view.run(1);
      assert.equal(await view.drains(), 2);
      await view.deliver(text());
      assert.equal(await view.drains(), 3);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);

      // Queued without an event, a message waits for the cycle.
      await view.queue(text({ id: OTHER, text: '第二条' }));
      await view.run(249);
      assert.equal((await view.text()).message, '请同学们回到座位');
      await view.run(1);
      assert.equal((await view.text()).message, '第二条');
      assert.equal(await view.drains(), 4);
    });
  });

  it('runs one drain at a time: a trigger during a drain makes it take the queue once more', async () => {
    await withBroadcast({}, async (view) => {
      await view.native(() => window.__native.hold('broadcast_visibility'));
      await view.deliver(text(), text({ id: OTHER, text: '第二条' }));
      assert.equal(await view.drains(), 2);
      await view.deliver(text({ id: OTHER, text: '第三条' }));
      await view.run(1000);
      assert.equal(await view.drains(), 2, 'no drain while one is running');
      await view.native(() => window.__native.release('broadcast_visibility'));
      await view.run(0);
      // The notice that came during the drain does not wait for the next cycle.
      assert.equal(await view.drains(), 3);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [OTHER, 'displayed'], [OTHER, 'displayed']]);
      assert.equal((await view.text()).message, '第三条');
      await view.run(249);
      assert.equal(await view.drains(), 3, 'then the cycle goes on');
      await view.run(1);
      assert.equal(await view.drains(), 4);
    });
  });

  it('a notice whose event comes while the cycle\'s drain is being answered is shown at once', async () => {
    await withBroadcast({}, async (view) => {
      // The next drain's queue is taken at once, its answer reaches the page only when let go.
      await view.native(() => {
        const answer = window.__answer;
        window.__answer = async (name, args) => {
          if (name !== 'broadcast_drain' || window.__late === undefined) return answer(name, args);
          const taken = window.__native.inbox.splice(0);
          await window.__late.promise;
          return { value: taken };
        };
        let release;
        window.__late = { promise: new Promise((resolve) => { release = resolve; }), release };
      });
      await view.run(250);
      assert.equal(await view.drains(), 2, 'the cycle\'s drain took the empty queue');
      await view.deliver(text());
      await view.native(() => {
        const { release } = window.__late;
        window.__late = undefined;
        release();
      });
      await view.run(0);
      assert.equal(await view.drains(), 3, 'the cycle\'s drain asked once more');
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
    });
  });

  it('a failing broadcast_drain ends the drain quietly and the next trigger tries again', async () => {
    await withBroadcast({}, async (view) => {
      await view.native(() => {
        window.__native.fail.broadcast_drain = '广播队列不可用';
      });
      await view.deliver(text());
      assert.equal(await view.drains(), 2);
      assert.deepEqual(await view.text(), { heading: '课堂通知', message: '', state: '已连接课堂广播', sound: false });
      await view.native(() => {
        delete window.__native.fail.broadcast_drain;
      });
      await view.run(250);
      assert.equal((await view.text()).message, '请同学们回到座位');
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
    });
  });

  it('a message whose handling fails shows the error, is acknowledged "error" and the drain goes on', async () => {
    await withBroadcast({}, async (view) => {
      await view.native(() => {
        window.__native.fail['broadcast_visibility:true'] = '广播窗口不可用';
      });
      await view.deliver(text(), { type: 'unknown', id: OTHER }, null, text({ id: OTHER, display: false, text: '第二条' }));
      assert.deepEqual(await view.acks(), [[NOTICE, 'error']]);
      assert.deepEqual(await view.shows(), [true, false]);
      assert.deepEqual(await view.text(), { heading: '课堂通知', message: '第二条', state: '已收到课堂通知', sound: false });

      // A failing hide of a message counts the same; without an id nothing is acknowledged.
      await view.native(() => {
        window.__native.fail['broadcast_visibility:false'] = '广播窗口不可用';
      });
      await view.deliver(liveEnded());
      assert.equal((await view.text()).state, '广播显示异常，请重新打开客户端');
      assert.deepEqual(await view.acks(), [[NOTICE, 'error']]);
    });
  });
});

describe('notices', () => {
  it('shows a notice, acknowledges "displayed" and hides the window 30 s after it arrived', async () => {
    await withBroadcast({}, async (view) => {
      await view.run(5000);
      await view.deliver(text({ ttlMs: 1, expires: T0 + 5001 }));
      assert.deepEqual(await view.shows(), [true]);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
      assert.equal((await view.speech()).utterances.length, 0);
      await view.run(29999);
      assert.deepEqual(await view.shows(), [true]);
      await view.run(1);
      assert.deepEqual(await view.shows(), [true, false]);
      await view.run(60000);
      assert.deepEqual(await view.shows(), [true, false]);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
    });
  });

  it('a notice whose expiry has passed is neither shown nor acknowledged, and the window native code showed for it goes', async () => {
    for (const expires of [T0, T0 - 1, undefined]) {
      await withBroadcast({}, async (view) => {
        await view.deliver(text({ expires, speak: true }));
        assert.deepEqual(await view.shows(), [false], `expires ${expires}`);
        assert.equal(await view.visible(), false);
        assert.deepEqual(await view.acks(), []);
        assert.deepEqual(await view.text(), { heading: '课堂通知', message: '', state: '已连接课堂广播', sound: false });
        assert.equal((await view.speech()).utterances.length, 0);
        await view.run(60000);
        assert.deepEqual(await view.shows(), [false]);
      });
    }
  });

  it('an expired notice leaves a notice that is still up, and its hide, alone', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text());
      await view.run(10000);
      await view.deliver(text({ id: OTHER, text: '早已过期', expires: T0 }));
      assert.deepEqual(await view.shows(), [true]);
      assert.equal((await view.text()).message, '请同学们回到座位');
      await view.run(19999);
      assert.equal(await view.visible(), true);
      await view.run(1);
      assert.deepEqual(await view.shows(), [true, false]);
    });
  });

  it('only `display` false keeps the window hidden and sends no "displayed"', async () => {
    for (const [display, shown] of [[undefined, true], [true, true], [0, true], [null, true], ['false', true], [false, false]]) {
      await withBroadcast({}, async (view) => {
        await view.deliver(text({ display }));
        assert.deepEqual(await view.shows(), [shown], `display ${JSON.stringify(display)}`);
        assert.deepEqual(await view.acks(), shown ? [[NOTICE, 'displayed']] : []);
        // The page shows the notice either way, for when the window is opened.
        assert.deepEqual(await view.text(), { heading: '课堂通知', message: '请同学们回到座位', state: '已收到课堂通知', sound: false });
        await view.run(30000);
        assert.deepEqual(await view.shows(), [shown, false]);
      });
    }
  });

  it('a later notice cancels the pending hide and sets its own', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text());
      await view.run(20000);
      await view.deliver(text({ id: OTHER, text: '第二条', expires: T0 + 50000 }));
      await view.run(10000);
      assert.deepEqual(await view.shows(), [true, true]);
      await view.run(20000);
      assert.deepEqual(await view.shows(), [true, true, false]);
    });
  });

  it('"收起通知" hides the window at once; the next notice shows it again', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text());
      await view.page.getByRole('button', { name: '收起通知' }).click();
      assert.deepEqual(await view.shows(), [true, false]);
      await view.run(30000);
      assert.deepEqual(await view.shows(), [true, false], 'the pending hide went with it');
      await view.deliver(text({ id: OTHER, expires: T0 + 60000 }));
      assert.deepEqual(await view.shows(), [true, false, true]);
    });
  });
});

describe('reading aloud', () => {
  it('reads a notice in zh-CN, acknowledges "speaking" and hides 10 s after the reading ends', async () => {
    await withBroadcast({ voices: ['en-US', 'zh-CN'] }, async (view) => {
      await view.deliver(text({ speak: true }));
      assert.deepEqual((await view.speech()).utterances, [{ text: '请同学们回到座位', lang: 'zh-CN', voice: 'zh-CN' }]);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed']]);
      await view.speak('start', 0);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
      await view.run(13000);
      assert.deepEqual(await view.shows(), [true], 'no hide while reading');
      await view.speak('end', 0);
      await view.run(9999);
      assert.deepEqual(await view.shows(), [true]);
      await view.run(1);
      assert.deepEqual(await view.shows(), [true, false]);
    });
  });

  it('reads with any voice of the language, also one the engine lists only later', async () => {
    for (const { voices, load, voice } of [
      { voices: ['en-GB', 'zh-TW'], voice: 'zh-TW' },
      { voices: ['en-US', 'zh_CN'], voice: 'zh_CN' },
      { voices: ['zh-HK', 'zh-CN'], voice: 'zh-CN' },
      { voices: null, load: ['en-US', 'zh-CN'], voice: 'zh-CN' },
    ]) {
      await withBroadcast({ voices }, async (view) => {
        await view.deliver(text({ speak: true }));
        if (load) {
          await view.run(500);
          assert.equal((await view.speech()).utterances.length, 0, 'waits for the voices');
          await view.speak('loadVoices', load);
          await view.run(0);
        }
        assert.deepEqual((await view.speech()).utterances, [{ text: '请同学们回到座位', lang: 'zh-CN', voice }], JSON.stringify(voices));
        await view.speak('start', 0);
        assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
      });
    }
  });

  it('a new spoken notice cancels the reading in progress, which then neither fails nor hides', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text({ speak: true }));
      await view.speak('start', 0);
      await view.deliver(text({ id: OTHER, speak: true, text: '第二条', expires: T0 + 60000 }));
      const said = await view.speech();
      assert.equal(said.cancels, 2);
      assert.deepEqual(said.utterances.map((utterance) => utterance.text), ['请同学们回到座位', '第二条']);
      await view.speak('start', 1);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking'], [OTHER, 'displayed'], [OTHER, 'speaking']]);
      await view.run(20000);
      assert.deepEqual(await view.shows(), [true, true], 'the interrupted reading set no hide');
      await view.speak('end', 1);
      await view.run(10000);
      assert.deepEqual(await view.shows(), [true, true, false]);
    });
  });

  it('an older reading that ends after a newer unspoken notice does not cut that notice short', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text({ speak: true }));
      await view.deliver(text({ id: OTHER, text: '第二条' }));
      await view.speak('end', 0);
      await view.run(29999);
      assert.deepEqual(await view.shows(), [true, true]);
      await view.run(1);
      assert.deepEqual(await view.shows(), [true, true, false]);
    });
  });

  it('without speech support, or without a voice for Chinese: the notice shows, "error" is sent and the window stays', async () => {
    for (const { name, options, settle } of [
      { name: 'no speech API', options: { speech: false }, settle: 0 },
      { name: 'English voices only', options: { voices: ['en-US', 'en-GB', 'en-scotland'] }, settle: 0 },
      { name: 'no voice at all, also after waiting for the list', options: { voices: null }, settle: 1000 },
    ]) {
      await withBroadcast(options, async (view) => {
        await view.deliver(text({ speak: true }));
        await view.run(settle);
        assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'error']], name);
        assert.equal((await view.speech()).utterances.length, 0, name);
        assert.deepEqual(await view.text(), {
          heading: '课堂通知', message: '请同学们回到座位', state: '此系统暂不支持朗读，请检查系统语音组件', sound: false,
        }, name);
        await view.run(120000);
        assert.deepEqual(await view.shows(), [true], name);
        assert.equal(await view.visible(), true, name);
      });
    }
  });

});

describe('the window comes down when nothing is left to show', () => {
  // Each case: what native code queues (showing the window for it), what the speech engine then
  // does, the acknowledgements, and how long after that the window is still up before it goes.
  const READING_OF_TEXT_MS = 10000 + 8 * 500; // the longest a reading of the 8 characters may take
  for (const { name, showFirst = false, messages, act = async () => {}, acks, upFor } of [
    {
      name: 'a reading that fails with "error" and no "end" is hidden 10 s after it failed',
      messages: [text({ speak: true })],
      act: (view) => view.speak('fail', 0, 'synthesis-failed'),
      acks: [[NOTICE, 'displayed'], [NOTICE, 'error']],
      upFor: 10000,
    },
    {
      name: 'a reading that fails after it started is hidden 10 s after it failed',
      messages: [text({ speak: true })],
      act: async (view) => {
        await view.speak('start', 0);
        await view.speak('fail', 0, 'audio-hardware');
        await view.speak('end', 0);
      },
      acks: [[NOTICE, 'displayed'], [NOTICE, 'speaking'], [NOTICE, 'error']],
      upFor: 10000,
    },
    {
      name: 'a speech engine that never starts the reading: "error" after 5 s, hidden 10 s later',
      messages: [text({ speak: true })],
      acks: [[NOTICE, 'displayed'], [NOTICE, 'error']],
      upFor: 5000 + 10000,
    },
    {
      name: 'a reading that starts and never ends counts as ended after its longest time',
      messages: [text({ speak: true })],
      act: (view) => view.speak('start', 0),
      acks: [[NOTICE, 'displayed'], [NOTICE, 'speaking']],
      upFor: READING_OF_TEXT_MS + 10000,
    },
    {
      name: 'a notice already expired when drained',
      messages: [text({ expires: T0 })],
      acks: [],
      upFor: 0,
    },
    {
      name: 'a notice dropped by the queue cap after native code showed the window for it',
      showFirst: true,
      messages: [...Array.from({ length: 27 }, () => text({ id: OTHER, expires: T0 - 5 })), pcm(), pcm(), pcm(), pcm(), pcm()],
      acks: [],
      upFor: 0,
    },
  ]) {
    it(name, async () => {
      await withBroadcast({}, async (view) => {
        if (showFirst) await view.showNatively();
        await view.deliver(...messages);
        await act(view);
        if (upFor > 0) {
          await view.run(upFor - 1);
          assert.equal(await view.visible(), true, 'still up');
        }
        await view.run(1);
        assert.equal(await view.visible(), false, 'hidden');
        assert.deepEqual(await view.acks(), acks);
        assert.deepEqual((await view.shows()).at(-1), false);
        // Once down it stays down.
        const calls = (await view.shows()).length;
        await view.run(60000);
        assert.equal((await view.shows()).length, calls);
      });
    });
  }

  it('the watchdog of a reading ends with the reading: a reading that ends in time hides 10 s after its end', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text({ speak: true }));
      await view.run(4999);
      await view.speak('start', 0);
      await view.run(13000);
      await view.speak('end', 0);
      await view.run(9999);
      assert.equal(await view.visible(), true);
      await view.run(1);
      assert.equal(await view.visible(), false);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
    });
  });
});

describe('live audio', () => {
  it('"live" shows the window with the live texts; chunks play back to back at 16 kHz; the first acknowledges "audio"', async () => {
    await withBroadcast({}, async (view) => {
      await view.setSound({ time: 7 });
      // Samples -32768, 32767, 1 and -1.
      const chunk = { type: 'pcm', bytes: [0x00, 0x80, 0xff, 0x7f, 0x01, 0x00, 0xff, 0xff] };
      await view.deliver(live(), chunk, pcm(3200), pcm(1600));
      assert.deepEqual(await view.shows(), [true]);
      assert.deepEqual(await view.text(), {
        heading: '正在语音广播', message: '请注意收听课堂广播', state: '实时语音 · 广播结束后自动收起', sound: false,
      });
      assert.deepEqual(await view.acks(), [[LIVE, 'audio']]);
      const { chunks, contexts, resumes } = await view.sound();
      assert.equal(contexts, 1);
      // The scripted device runs from the start: a running context is not asked to resume, which
      // in some engines takes a round trip for every chunk.
      assert.equal(resumes, 0);
      assert.deepEqual(chunks.map((played) => [played.sampleRate, played.channels, played.length]), [[16000, 1, 4], [16000, 1, 3200], [16000, 1, 1600]]);
      assert.deepEqual(chunks[0].samples.slice(0, 4), [-1, Math.fround(32767 / 32768), Math.fround(1 / 32768), Math.fround(-1 / 32768)]);
      assert.deepEqual(chunks[1].samples[0], Math.fround(0x1234 / 32768));
      near(chunks[0].when, 7.04, 'first chunk 40 ms ahead');
      near(chunks[1].when, 7.04 + 4 / 16000, 'second right after the first');
      near(chunks[2].when, 7.04 + 4 / 16000 + 0.2, 'third right after the second');

      // Once played out, the next chunk starts 40 ms ahead of the clock again.
      await view.setSound({ time: 9 });
      await view.deliver(pcm(800));
      near((await view.sound()).chunks[3].when, 9.04, 'after a gap');
      assert.deepEqual(await view.acks(), [[LIVE, 'audio']], '"audio" once per broadcast');
      await screenshot(view.page, 'broadcast-live');
    });
  });

  it('with more than 0.5 s scheduled, the next chunk drops the backlog and starts 40 ms ahead', async () => {
    await withBroadcast({}, async (view) => {
      await view.setSound({ time: 10 });
      await view.deliver(live(), pcm(), pcm(), pcm());
      const before = (await view.sound()).chunks.map((played) => played.when);
      [10.04, 10.24, 10.44].forEach((when, index) => near(before[index], when, `chunk ${index}`));
      assert.deepEqual((await view.sound()).chunks.map((played) => played.stopped), [false, false, false]);
      await view.deliver(pcm());
      const { chunks } = await view.sound();
      assert.deepEqual(chunks.map((played) => played.stopped), [true, true, true, false]);
      near(chunks[3].when, 10.04, 'restarted 40 ms ahead');
      await view.deliver(pcm());
      near((await view.sound()).chunks[4].when, 10.24, 'the broadcast goes on');
      assert.deepEqual(await view.acks(), [[LIVE, 'audio']]);
    });
  });

  it('chunks before any "live", or after its `until`, are ignored silently', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(pcm());
      assert.deepEqual(await view.sound(), { mode: 'running', time: 0, contexts: 0, resumes: 0, chunks: [] });
      await view.deliver(live({ until: T0 + 100 }));
      await view.run(100);
      await view.deliver(pcm());
      assert.equal((await view.sound()).chunks.length, 1, 'at `until` itself it still plays');
      await view.run(1);
      await view.queue(pcm());
      await view.page.evaluate(() => window.__emit('broadcast-incoming', null));
      await view.run(0);
      assert.equal((await view.sound()).chunks.length, 1);
      assert.deepEqual(await view.acks(), [[LIVE, 'audio']]);
    });
  });

  it('stops the audio and hides the window within 250 ms of `until` without a "live-ended"', async () => {
    await withBroadcast({}, async (view) => {
      await view.run(100);
      await view.deliver(live({ until: T0 + 1100 }), pcm());
      await view.run(1149);
      assert.deepEqual(await view.shows(), [true]);
      assert.deepEqual((await view.sound()).chunks.map((played) => played.stopped), [false]);
      await view.run(1);
      assert.deepEqual(await view.shows(), [true, false]);
      assert.deepEqual((await view.sound()).chunks.map((played) => played.stopped), [true]);
      await view.deliver(pcm());
      assert.equal((await view.sound()).chunks.length, 1);
    });
  });

  it('"live-ended" stops the audio and hides the window', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(live(), pcm(), pcm());
      await view.deliver(liveEnded());
      assert.deepEqual(await view.shows(), [true, false]);
      assert.deepEqual((await view.sound()).chunks.map((played) => played.stopped), [true, true]);
      await view.deliver(pcm());
      assert.equal((await view.sound()).chunks.length, 2);
      await view.run(60000);
      assert.deepEqual(await view.shows(), [true, false]);
    });
  });

  it('a second "live" stops the first one\'s audio and is acknowledged "audio" again', async () => {
    await withBroadcast({}, async (view) => {
      await view.setSound({ time: 3 });
      await view.deliver(live(), pcm(), pcm());
      await view.deliver(live({ id: LIVE2 }), pcm());
      const { chunks } = await view.sound();
      assert.deepEqual(chunks.map((played) => played.stopped), [true, true, false]);
      near(chunks[2].when, 3.04, 'the new broadcast starts from the clock');
      assert.deepEqual(await view.acks(), [[LIVE, 'audio'], [LIVE2, 'audio']]);
      assert.deepEqual(await view.shows(), [true, true]);
    });
  });

  it('a bad chunk is acknowledged "error" on the live id; an empty one is skipped', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(live(), { type: 'pcm', bytes: [1, 2, 3] }, { type: 'pcm', bytes: [1, 256] }, { type: 'pcm' },
        { type: 'pcm', bytes: [] });
      assert.deepEqual(await view.acks(), [[LIVE, 'error'], [LIVE, 'error'], [LIVE, 'error']]);
      assert.equal((await view.sound()).chunks.length, 0);
      assert.equal((await view.text()).state, '实时语音 · 广播结束后自动收起');
      await view.deliver(pcm());
      assert.deepEqual((await view.acks()).at(-1), [LIVE, 'audio']);
    });
  });

  it('"收起通知" during live audio hides the window while the audio plays on', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(live(), pcm());
      await view.page.getByRole('button', { name: '收起通知' }).click();
      assert.deepEqual(await view.shows(), [true, false]);
      await view.deliver(pcm());
      const { chunks } = await view.sound();
      assert.deepEqual(chunks.map((played) => played.stopped), [false, false]);
    });
  });

  it('a notice during live audio replaces the live texts, is not read aloud and sets no hide', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(live(), pcm());
      await view.deliver(text({ speak: true, expires: T0 + 30000 }));
      assert.deepEqual(await view.text(), { heading: '课堂通知', message: '请同学们回到座位', state: '已收到课堂通知', sound: false });
      assert.deepEqual(await view.acks(), [[LIVE, 'audio'], [NOTICE, 'displayed']]);
      assert.equal((await view.speech()).utterances.length, 0);
      await view.deliver(text({ id: OTHER, display: false, expires: T0 + 30000 }));
      assert.deepEqual(await view.shows(), [true, true], 'a hidden notice leaves the live window alone');
      await view.deliver(pcm());
      assert.deepEqual((await view.sound()).chunks.map((played) => played.stopped), [false, false]);
      await view.run(29999);
      assert.deepEqual(await view.shows(), [true, true]);
    });
  });

  it('"live" stops a reading in progress', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(text({ speak: true }));
      await view.speak('start', 0);
      await view.deliver(live());
      assert.equal((await view.speech()).cancels, 2);
      assert.deepEqual(await view.acks(), [[NOTICE, 'displayed'], [NOTICE, 'speaking']]);
      await view.run(60000);
      assert.deepEqual(await view.shows(), [true, true]);
    });
  });
});

describe('enabling sound', () => {
  it('when sound cannot start: "开启声音" shows, the live id gets "error", chunks are dropped with "error"', async () => {
    await withBroadcast({ audio: 'refused' }, async (view) => {
      await view.deliver(live());
      assert.deepEqual(await view.text(), {
        heading: '正在语音广播', message: '请注意收听课堂广播', state: '实时语音 · 广播结束后自动收起', sound: true,
      });
      assert.deepEqual(await view.acks(), [[LIVE, 'error']]);
      await view.deliver(pcm());
      assert.deepEqual(await view.acks(), [[LIVE, 'error'], [LIVE, 'error']]);
      assert.equal((await view.sound()).chunks.length, 0);
      await screenshot(view.page, 'broadcast-no-sound');

      await view.page.getByRole('button', { name: '开启声音' }).click();
      assert.equal((await view.text()).state, '无法开启声音，请检查系统音频设备');
      assert.equal((await view.text()).sound, true);

      await view.setSound({ mode: 'running' });
      await view.page.getByRole('button', { name: '开启声音' }).click();
      assert.equal((await view.text()).sound, false);
      await view.deliver(pcm());
      assert.deepEqual((await view.acks()).at(-1), [LIVE, 'audio']);
      assert.equal((await view.sound()).contexts, 1, 'one context for the page');
    });
  });

  it('a context that cannot be made at all is tried again on the next need', async () => {
    await withBroadcast({ audio: 'broken' }, async (view) => {
      await view.deliver(live());
      assert.deepEqual(await view.acks(), [[LIVE, 'error']]);
      assert.equal((await view.text()).sound, true);
      await view.setSound({ mode: 'running' });
      await view.deliver(pcm());
      assert.deepEqual((await view.acks()).at(-1), [LIVE, 'audio']);
      assert.equal((await view.text()).sound, false);
    });
  });

  it('a resume that never settles holds the queue for at most one second', async () => {
    await withBroadcast({ audio: 'stuck' }, async (view) => {
      await view.deliver(live(), text({ text: '排在后面的通知', expires: T0 + 30000 }));
      await view.run(999);
      assert.deepEqual(await view.acks(), []);
      await view.run(1);
      assert.deepEqual(await view.acks(), [[LIVE, 'error'], [NOTICE, 'displayed']]);
      assert.deepEqual(await view.text(), { heading: '课堂通知', message: '排在后面的通知', state: '已收到课堂通知', sound: true });
    });
  });

  it('while sound cannot start, the pending start is waited for once, not again by every chunk', async () => {
    await withBroadcast({ audio: 'stuck' }, async (view) => {
      await view.deliver(live(), pcm(), pcm(), pcm(), pcm(), pcm(), text({ text: '短暂的通知', expires: T0 + 1500 }));
      await view.run(999);
      assert.deepEqual(await view.acks(), []);
      await view.run(1);
      assert.deepEqual(await view.acks(), [...Array(6).fill([LIVE, 'error']), [NOTICE, 'displayed']]);
      assert.equal((await view.text()).message, '短暂的通知');
      assert.equal((await view.sound()).resumes, 1);

      // A press of "开启声音" asks again, and the sound starts when the device lets it.
      await view.deliver(pcm());
      assert.equal((await view.acks()).length, 8);
      await view.setSound({ mode: 'running' });
      await view.page.getByRole('button', { name: '开启声音' }).click();
      assert.equal((await view.text()).sound, false);
      await view.deliver(pcm());
      assert.deepEqual((await view.acks()).at(-1), [LIVE, 'audio']);
    });
  });

  it('a chunk whose broadcast ended while sound was starting is dropped', async () => {
    await withBroadcast({}, async (view) => {
      await view.deliver(live({ until: T0 + 200 }));
      await view.setSound({ mode: 'slow' });
      await view.deliver(pcm());
      await view.run(250);
      assert.deepEqual(await view.shows(), [true, false]);
      await view.run(50);
      assert.equal((await view.sound()).mode, 'running');
      assert.deepEqual((await view.sound()).chunks, []);
      assert.deepEqual(await view.acks(), []);
    });
  });

  it('without the Web Audio API the live texts still show and the live id gets "error"', async () => {
    await withBroadcast({ audio: 'absent' }, async (view) => {
      await view.deliver(live(), pcm());
      assert.deepEqual(await view.acks(), [[LIVE, 'error'], [LIVE, 'error']]);
      assert.equal((await view.text()).heading, '正在语音广播');
    });
  });
});
