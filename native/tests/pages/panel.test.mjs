// The panel page of the window "main" in headless Chromium, under its own policy, with a scripted bridge.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  Refusal, cloudItems, deferred, frontState, launchBrowser, localItems, openPanel, readJson, screenshot, startServer,
} from './harness.mjs';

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

const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';

async function withPanel(options, body) {
  const panel = await openPanel(browser, server, options);
  try {
    await panel.waitForCall('front_state');
    await body(panel);
    assert.deepEqual(await panel.violations(), [], 'the page broke its own policy');
    assert.equal((await panel.callsOf('sync_menu')).length, 0);
  } finally {
    await panel.close();
  }
}

function assertNear(actual, expected, message, tolerance = 0.01) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected}`);
}

const isVisible = (page, selector) => page.locator(selector).isVisible();
const bubbleLabel = (page) => page.evaluate(() => {
  const bubble = document.getElementById('bubble');
  return { label: bubble.getAttribute('aria-label'), title: bubble.title, pressed: bubble.getAttribute('aria-pressed') };
});
// Waits until a state answer or event has been drawn: the bubble and panel follow the flags.
const waitForShape = (page, shape) => page.waitForFunction((wanted) => {
  const shown = (id) => !document.getElementById(id).hidden;
  const now = shown('radial') ? 'radial' : shown('panel') ? 'panel' : shown('bubble') ? 'bubble' : 'none';
  return now === wanted;
}, shape);

describe('load and drawing', () => {
  it('shows the bubble alone until the first state arrives', async () => {
    const gate = deferred();
    const panel = await openPanel(browser, server, {
      state: frontState({ authenticated: false, expanded: true }),
      answers: { front_state: async (_, native) => { await gate.promise; return native.state; } },
    });
    try {
      const { page } = panel;
      await panel.waitForCall('front_state');
      assert.equal(await isVisible(page, '#bubble'), true);
      for (const id of ['#radial', '#panel', '#signin-view', '#menu-view', '#settings-view', '#status']) {
        assert.equal(await page.locator(id).isHidden(), true, id);
      }
      assert.deepEqual(await bubbleLabel(page), { label: '展开塔岚悬浮球', title: '塔岚 · 展开菜单', pressed: 'false' });
      assert.deepEqual((await panel.allCalls()).map((call) => call.name), ['broadcast_connection', 'device_info', 'front_state']);
      assert.deepEqual((await panel.allCalls())[2].args, {});
      assert.deepEqual(await page.evaluate(() => window.__probe.listens), ['state-changed', 'broadcast-status']);
      gate.resolve();
      await waitForShape(page, 'panel');
      assert.equal(await page.title(), '塔岚桌面端');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
      assert.deepEqual(await panel.violations(), []);
    } finally {
      await panel.close();
    }
  });

  it('signed out: the sign-in view, and the bubble offers to expand whatever the items are', async () => {
    const items = cloudItems(2);
    await withPanel({ state: frontState({ authenticated: false, expanded: true, items, defaultId: items[0].id }) }, async ({ page }) => {
      await waitForShape(page, 'panel');
      assert.equal(await isVisible(page, '#signin-view'), true);
      assert.equal(await isVisible(page, '#menu-view'), false);
      assert.equal(await isVisible(page, '#settings-view'), false);
      assert.equal(await page.locator('#signin-view h1').textContent(), '连接你的课堂');
      const field = page.locator('#code');
      assert.equal(await field.getAttribute('maxlength'), '100');
      assert.equal(await field.getAttribute('placeholder'), 'TS-XXXXXX-XXXXXX-XXXXXX-XXXXXX');
      assert.equal(await field.getAttribute('autocomplete'), 'off');
      assert.equal(await field.getAttribute('spellcheck'), 'false');
      assert.equal(await page.locator('#device-name').inputValue(), '教室 6f1c2a');
      assert.deepEqual(await bubbleLabel(page), {
        label: '展开塔岚悬浮球', title: '展开塔岚悬浮球 · 右键显示菜单', pressed: 'false',
      });
      await screenshot(page, 'panel-signin');
    });
  });

  it('the bubble names its target: the default item, then the first cloud item, then the first local item', async () => {
    const items = cloudItems(3);
    const local = localItems(2);
    await withPanel({ state: frontState({ items, local, defaultId: items[1].id }) }, async ({ page, native }) => {
      await page.waitForFunction(() => document.getElementById('bubble').title.startsWith('显示'));
      assert.deepEqual(await bubbleLabel(page), { label: '显示 课程2', title: '显示 课程2 · 右键显示菜单', pressed: 'false' });

      await native.push({ viewerItemId: items[1].id, viewerVisible: true });
      await page.waitForFunction(() => document.getElementById('bubble').getAttribute('aria-pressed') === 'true');
      assert.deepEqual(await bubbleLabel(page), { label: '收起 课程2', title: '收起 课程2 · 右键显示菜单', pressed: 'true' });
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('bubble')).borderTopColor), 'rgb(97, 230, 170)');
      await screenshot(page, 'bubble-active');

      await native.push({ defaultId: 'no-such-item', viewerItemId: items[1].id });
      await page.waitForFunction(() => document.getElementById('bubble').title.startsWith('显示 课程1'));
      assert.equal((await bubbleLabel(page)).pressed, 'false');

      await native.push({ items: [], defaultId: null, viewerVisible: false });
      await page.waitForFunction(() => document.getElementById('bubble').title.startsWith('显示 本地页1'));

      await native.push({ local: [] });
      await page.waitForFunction(() => document.getElementById('bubble').title === '展开塔岚悬浮球 · 右键显示菜单');
    });
  });

  it('draws the item rows, the empty texts and the offline notice', async () => {
    const items = cloudItems(2);
    items[1].icon = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    items[0].title = `一个很长的标题 ${'W'.repeat(50)}`;
    const local = localItems(1);
    await withPanel({ state: frontState({ expanded: true, items, local, offline: true }) }, async ({ page, native }) => {
      await waitForShape(page, 'panel');
      const rows = page.locator('#cloud-list .item');
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).getAttribute('title'), items[0].url);
      assert.equal(await rows.nth(0).locator('.item-detail').textContent(), 'site1.example.org');
      assert.equal(await rows.nth(0).locator('.swatch').textContent(), '一');
      assert.equal(await rows.nth(0).locator('.swatch').evaluate((node) => getComputedStyle(node).backgroundColor), 'rgb(36, 92, 255)');
      assert.equal(await rows.nth(0).locator('.item-title').evaluate((node) => getComputedStyle(node).textOverflow), 'ellipsis');
      assert.ok(await rows.nth(0).locator('.item-title').evaluate((node) => node.scrollWidth > node.clientWidth));
      assert.equal(await rows.nth(1).locator('.swatch img').getAttribute('src'), items[1].icon);
      assert.equal(await rows.nth(1).locator('.swatch').evaluate((node) => getComputedStyle(node).backgroundColor), 'rgb(15, 157, 120)');

      const localRow = page.locator('#local-list .item');
      assert.equal(await localRow.getAttribute('title'), local[0].filename);
      assert.equal(await localRow.locator('.swatch').textContent(), '⌁');
      assert.equal(await localRow.locator('.swatch').evaluate((node) => getComputedStyle(node).backgroundColor), 'rgb(229, 121, 82)');
      assert.equal(await localRow.locator('.item-detail').textContent(), '本地文件');
      const remove = page.getByRole('button', { name: '移除 本地页1' });
      assert.equal(await remove.getAttribute('title'), '移除 本地页1');
      assert.equal(await isVisible(page, '#offline'), true);
      assert.equal(await page.locator('#offline').textContent(), '离线模式 · 显示上次同步的菜单');
      await screenshot(page, 'panel-menu');

      await native.push({ items: [], local: [], offline: false });
      await page.waitForFunction(() => document.querySelector('#cloud-list .empty') !== null);
      assert.equal(await page.locator('#cloud-list').textContent(), '暂无网址项目');
      assert.equal(await page.locator('#local-list').textContent(), '还没有添加本地网页');
      assert.equal(await isVisible(page, '#offline'), false);
    });
  });

  it('paints the broadcast line from its first answer, from events and from the poll', async () => {
    await withPanel({
      state: frontState({ expanded: true }),
      answers: { broadcast_connection: () => new Refusal('连接状态不可用') },
    }, async ({ page, native }) => {
      await page.getByRole('button', { name: '设置' }).click();
      const line = () => page.evaluate(() => [
        document.getElementById('broadcast-phase').textContent,
        document.getElementById('broadcast-detail').textContent,
        getComputedStyle(document.getElementById('broadcast-dot')).backgroundColor,
      ]);
      await page.waitForFunction(() => document.getElementById('broadcast-phase').textContent === '连接失败');
      assert.deepEqual(await line(), ['连接失败', '无法读取广播状态，请重启客户端', 'rgb(195, 119, 69)']);
      const cases = [
        [{ phase: 'online', detail: '已连接 · 三年级一班' }, ['教室已在线', '已连接 · 三年级一班', 'rgb(42, 157, 101)']],
        [{ phase: 'connecting', detail: '正在重新连接…' }, ['正在连接', '正在重新连接…', 'rgb(211, 170, 69)']],
        [{ phase: 'waiting', detail: '激活后自动连接广播' }, ['等待激活', '激活后自动连接广播', 'rgb(148, 166, 154)']],
        [{ phase: 'error', detail: '注册失败：401' }, ['连接失败', '注册失败：401', 'rgb(195, 119, 69)']],
        [{ phase: 'paused', detail: '…' }, ['连接中', '…', 'rgb(211, 170, 69)']],
      ];
      for (const [status, expected] of cases) {
        await native.emit('broadcast-status', status);
        await page.waitForFunction((text) => document.getElementById('broadcast-detail').textContent === text, status.detail);
        assert.deepEqual(await line(), expected);
      }
      assert.equal(await page.locator('.broadcast-text').getAttribute('aria-live'), 'polite');
    });
  });

  it('leaves the broadcast line untouched while the status stays the same', async () => {
    await withPanel({ state: frontState({ expanded: true }) }, async ({ page, native }) => {
      const waiting = { phase: 'waiting', detail: '激活后自动连接广播' };
      await native.emit('broadcast-status', waiting);
      await page.waitForFunction(() => document.getElementById('broadcast-phase').textContent === '等待激活');
      await page.evaluate(() => {
        window.__lineChanges = 0;
        new MutationObserver((records) => {
          window.__lineChanges += records.length;
        }).observe(document.querySelector('.broadcast-line'),
          { subtree: true, childList: true, characterData: true, attributes: true });
      });
      // The status the program sends every second while signed out, and the poll's same answer.
      for (let i = 0; i < 3; i += 1) await native.emit('broadcast-status', waiting);
      await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 100); }));
      assert.equal(await page.evaluate(() => window.__lineChanges), 0);
      await native.emit('broadcast-status', { phase: 'connecting', detail: '正在连接课堂广播…' });
      await page.waitForFunction(() => document.getElementById('broadcast-phase').textContent === '正在连接');
      assert.ok(await page.evaluate(() => window.__lineChanges) > 0, 'a new status is painted');
    });
  });
});

describe('presses and commands', () => {
  it('one mouse press on a row opens the item once; the keyboard opens it too', async () => {
    const items = cloudItems(2);
    await withPanel({ state: frontState({ expanded: true, items }) }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.locator('#cloud-list .item').nth(1).click();
      assert.deepEqual(await panel.callsOf('open_item'), [{ name: 'open_item', args: { id: items[1].id, toggle: false } }]);
      await waitForShape(page, 'bubble');

      await panel.native.push({ expanded: true });
      await waitForShape(page, 'panel');
      await page.locator('#cloud-list .item').nth(0).focus();
      await page.keyboard.press('Enter');
      assert.equal((await panel.callsOf('open_item')).length, 2);
      assert.deepEqual((await panel.callsOf('open_item'))[1].args, { id: items[0].id, toggle: false });
    });
  });

  it('each button calls its command with its arguments', async () => {
    const local = localItems(2);
    const table = [
      { press: '#collapse', command: 'set_expanded', args: { value: false } },
      { press: '#open-timer', command: 'open_timer', args: {} },
      { press: '#add-local', command: 'add_local', args: {} },
      { press: '#local-list .remove >> nth=1', command: 'remove_local', args: { id: local[1].id } },
      { press: '#open-config', command: 'open_config', args: {} },
    ];
    for (const entry of table) {
      await withPanel({ state: frontState({ expanded: true, local }) }, async (panel) => {
        await waitForShape(panel.page, 'panel');
        const before = (await panel.calls()).length;
        await panel.page.locator(entry.press).click();
        assert.deepEqual((await panel.calls()).slice(before), [{ name: entry.command, args: entry.args }], entry.press);
      });
    }
  });

  it('the classroom-name field holds 40 characters, as native code counts them, not 40 UTF-16 units', async () => {
    const astral = '\u{20000}';
    await withPanel({ state: frontState({ expanded: true }) }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.getByRole('button', { name: '设置' }).click();
      const field = page.locator('#device-name');
      for (const entry of [
        { typed: astral.repeat(41), kept: astral.repeat(40) },
        { typed: '班'.repeat(41), kept: '班'.repeat(40) },
        { typed: '一'.repeat(39) + astral + '😀', kept: '一'.repeat(39) + astral },
        // Typed into the middle of a full field: the typing is cut, the rest stays.
        { start: '班'.repeat(40), at: 2, typed: astral + astral, kept: '班'.repeat(40), caret: 2 },
        { start: '班'.repeat(39), at: 1, typed: astral + '二', kept: '班' + astral + '班'.repeat(38), caret: 3 },
      ].map((entry) => ({ start: '', at: 0, ...entry }))) {
        await field.fill('');
        if (entry.start) await field.fill(entry.start);
        await field.evaluate((node, at) => node.setSelectionRange(at, at), entry.at);
        await page.keyboard.insertText(entry.typed);
        assert.equal(await field.inputValue(), entry.kept, `typed ${entry.typed}`);
        if (entry.caret !== undefined) assert.equal(await field.evaluate((node) => node.selectionStart), entry.caret);
      }
      await field.fill('');
      await page.keyboard.insertText(astral.repeat(45));
      await page.locator('#save-name').click();
      await panel.waitForStatus('名称已保存，正在更新在线教室');
      assert.deepEqual((await panel.callsOf('save_device_name'))[0].args, { name: astral.repeat(40) });
    });
  });

  it('names the system of start at sign-in only on Windows', async () => {
    const cases = [
      { agent: undefined, note: '登录系统后自动显示悬浮球' },
      { agent: WINDOWS_AGENT, note: '登录 Windows 后自动显示悬浮球' },
    ];
    for (const { agent, note } of cases) {
      await withPanel({ state: frontState({ expanded: true }), userAgent: agent }, async (panel) => {
        const { page } = panel;
        await waitForShape(page, 'panel');
        await page.getByRole('button', { name: '设置' }).click();
        assert.equal(await page.locator('label[for="auto-start"] .setting-note').textContent(), note, agent ?? 'the engine\'s own agent');
      });
    }
  });

  it('the settings view: auto start, classroom name, reconnect and quit', async () => {
    const saving = deferred();
    await withPanel({
      state: frontState({ expanded: true }),
      answers: {
        save_device_name: async (args) => {
          await saving.promise;
          return args.name.trim() === '' ? new Refusal('教室名称应为 1–40 字') : null;
        },
        set_auto_start: (args, native) => (args.value ? new Refusal('无法写入自动启动项') : Object.assign(native.state, { autoStart: false })),
        quit_app: () => new Refusal('event loop closed'),
      },
    }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.getByRole('button', { name: '设置' }).click();
      assert.equal(await isVisible(page, '#settings-view'), true);
      assert.equal(await page.locator('#settings-view h1').textContent(), '桌面设置');
      await screenshot(page, 'panel-settings');

      // A refused switch shows the error and the box the stored flag again.
      await page.locator('#auto-start').click();
      await panel.waitForStatus('无法写入自动启动项');
      assert.deepEqual((await panel.callsOf('set_auto_start'))[0].args, { value: true });
      assert.equal(await page.locator('#auto-start').isChecked(), false);

      await page.locator('#device-name').fill('  三年级一班 ');
      await page.locator('#save-name').click();
      assert.equal(await page.locator('#save-name').isDisabled(), true);
      await page.locator('#save-name').dispatchEvent('click');
      assert.deepEqual(await panel.callsOf('save_device_name'), [{ name: 'save_device_name', args: { name: '  三年级一班 ' } }]);
      saving.resolve();
      await panel.waitForStatus('名称已保存，正在更新在线教室');
      assert.equal(await page.locator('#status').evaluate((node) => node.classList.contains('error')), false);
      assert.equal(await page.locator('#save-name').isDisabled(), false);

      await page.locator('#device-name').fill('   ');
      await page.locator('#save-name').click();
      await panel.waitForStatus('教室名称应为 1–40 字');
      assert.equal(await page.locator('#status').evaluate((node) => node.classList.contains('error')), true);

      await page.getByRole('button', { name: '重连' }).click();
      assert.equal((await panel.callsOf('reconnect_broadcast')).length, 1);
      assert.equal(await panel.statusText(), '');

      await page.getByRole('button', { name: '退出塔岚' }).click();
      assert.equal((await panel.callsOf('quit_app')).length, 1);
      await panel.waitForStatus('界面错误 E-UI-02：event loop closed');

      await page.getByRole('button', { name: '← 返回菜单' }).click();
      assert.equal(await isVisible(page, '#menu-view'), true);
      assert.equal(await panel.statusText(), '');
    });
  });

  it('an error shows without its leading "Error:", as text or as an error object', async () => {
    const answers = [
      new Refusal('Error: 本地 HTML 已移动，请重新添加'),
      new Refusal('项目不存在', { asError: true }),
      new Refusal('应用状态不可用'),
    ];
    await withPanel({ state: frontState({ expanded: true }), answers: { add_local: () => answers.shift() } }, async (panel) => {
      await waitForShape(panel.page, 'panel');
      for (const expected of ['本地 HTML 已移动，请重新添加', '项目不存在', '应用状态不可用']) {
        await panel.page.locator('#add-local').click();
        await panel.waitForStatus(expected);
      }
      assert.equal(await panel.page.locator('#status').evaluate((node) => node.classList.contains('error')), true);
      await screenshot(panel.page, 'panel-error');
    });
  });

  it('signing in: spaces reach activate, an empty field does not, success opens the menu view', async () => {
    const answering = deferred();
    await withPanel({
      state: frontState({ authenticated: false, expanded: true }),
      answers: {
        activate: async (args, native) => {
          if (args.code.trim() === '') return new Refusal('Error: 激活码无效');
          await answering.promise;
          native.state.authenticated = true;
          return native.state;
        },
      },
    }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.getByRole('button', { name: '激活悬浮球' }).click();
      assert.equal((await panel.callsOf('activate')).length, 0);

      await page.locator('#code').fill('   ');
      await page.locator('#code').press('Enter');
      await panel.waitForStatus('激活码无效');
      assert.deepEqual((await panel.callsOf('activate'))[0].args, { code: '   ' });

      await page.locator('#code').fill(' TS-ABCDEF-123456-ABCDEF-123456 ');
      await page.getByRole('button', { name: '激活悬浮球' }).click();
      assert.equal(await panel.statusText(), '');
      assert.equal(await page.locator('#activate').isDisabled(), true);
      assert.deepEqual((await panel.callsOf('activate'))[1].args, { code: ' TS-ABCDEF-123456-ABCDEF-123456 ' });
      answering.resolve();
      await page.locator('#menu-view').waitFor();
      assert.equal(await page.locator('#code').inputValue(), '');
      assert.equal(await page.locator('#activate').isDisabled(), false);
    });
  });

  it('"更换激活码" returns to the sign-in view from settings, and the next sign-in shows the menu', async () => {
    await withPanel({ state: frontState({ expanded: true, items: cloudItems(1) }) }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.getByRole('button', { name: '设置' }).click();
      await page.getByRole('button', { name: '更换激活码' }).click();
      await page.locator('#signin-view').waitFor();
      assert.equal(await isVisible(page, '#settings-view'), false);
      await page.locator('#code').fill('TS-1');
      await page.locator('#code').press('Enter');
      await page.locator('#menu-view').waitFor();
    });
  });

  it('a state change never switches the view', async () => {
    await withPanel({ state: frontState({ expanded: true }) }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      await page.getByRole('button', { name: '设置' }).click();
      await panel.native.push({ items: cloudItems(1), autoStart: true });
      await page.waitForFunction(() => document.getElementById('auto-start').checked);
      assert.equal(await isVisible(page, '#settings-view'), true);
    });
  });

  it('an uncaught fault of the page shows E-UI-01; a failing device_info shows E-UI-02', async () => {
    await withPanel({
      state: frontState({ expanded: true }),
      answers: { device_info: () => new Refusal('状态不可用') },
    }, async (panel) => {
      await panel.waitForStatus('界面错误 E-UI-02：状态不可用');
      await panel.native.emit('state-changed', null);
      await panel.page.waitForFunction(() => document.getElementById('status').textContent.startsWith('界面错误 E-UI-01：'));
      assert.match(await panel.statusText(), /^界面错误 E-UI-01：.*null/);
    });
  });
});

describe('bubble input driven by the page', () => {
  it('a press calls bubble_click; a right press opens the radial menu without the browser menu', async () => {
    const items = cloudItems(2);
    await withPanel({ state: frontState({ items }) }, async (panel) => {
      const { page } = panel;
      await page.mouse.click(37, 37);
      assert.equal((await panel.callsOf('bubble_click')).length, 1);
      await page.waitForFunction(() => document.getElementById('bubble').getAttribute('aria-pressed') === 'true');

      await page.mouse.click(37, 37, { button: 'right' });
      assert.deepEqual(await panel.callsOf('open_radial_menu'), [{ name: 'open_radial_menu', args: {} }]);
      assert.deepEqual(await page.evaluate(() => window.__probe.contextMenus), [true]);
      await waitForShape(page, 'radial');
      await page.mouse.click(165, 165, { button: 'right' });
      assert.deepEqual(await page.evaluate(() => window.__probe.contextMenus), [true, true]);

      await page.keyboard.press('Escape');
      assert.equal((await panel.callsOf('close_radial_menu')).length, 1);
      await waitForShape(page, 'bubble');
      await page.keyboard.press('Escape');
      assert.equal((await panel.callsOf('close_radial_menu')).length, 1);
      assert.equal((await panel.callsOf('bubble_click')).length, 1);
    });
  });

  it('moves of at most 5 pixels are a click; beyond that the bubble is dragged and not clicked', async () => {
    await withPanel({ state: frontState() }, async (panel) => {
      const { page } = panel;
      const origin = await page.evaluate(() => [window.screenX, window.screenY]);
      await page.mouse.move(30, 30);
      await page.mouse.down();
      await page.mouse.move(33, 32);
      await page.mouse.up();
      assert.deepEqual((await panel.calls()).slice(2).map((call) => call.name), ['bubble_click']);

      await waitForShape(page, 'panel');
      await panel.native.push({ expanded: false });
      await waitForShape(page, 'bubble');
      const before = (await panel.calls()).length;
      await page.mouse.move(30, 30);
      await page.mouse.down();
      await page.mouse.move(33, 33);
      await page.mouse.move(40, 50);
      await page.mouse.up();
      assert.deepEqual((await panel.calls()).slice(before), [
        { name: 'move_window', args: { x: origin[0] + 3, y: origin[1] + 3, persistPosition: false } },
        { name: 'move_window', args: { x: origin[0] + 10, y: origin[1] + 20, persistPosition: false } },
        { name: 'move_window', args: { x: origin[0] + 10, y: origin[1] + 20, persistPosition: true } },
      ]);
    });
  });

  it('the panel is dragged by its header but not from its buttons', async () => {
    await withPanel({ state: frontState({ expanded: true }) }, async (panel) => {
      const { page } = panel;
      await waitForShape(page, 'panel');
      const origin = await page.evaluate(() => [window.screenX, window.screenY]);
      const before = (await panel.calls()).length;
      await page.mouse.move(120, 30);
      await page.mouse.down();
      await page.mouse.move(100, 40);
      await page.mouse.up();
      assert.deepEqual((await panel.calls()).slice(before), [
        { name: 'move_window', args: { x: origin[0] - 20, y: origin[1] + 10, persistPosition: false } },
        { name: 'move_window', args: { x: origin[0] - 20, y: origin[1] + 10, persistPosition: true } },
      ]);
      const box = await page.locator('#collapse').boundingBox();
      await page.mouse.move(box.x + 10, box.y + 10);
      await page.mouse.down();
      await page.mouse.move(box.x + 20, box.y + 20);
      await page.mouse.move(box.x + 10, box.y + 10);
      await page.mouse.up();
      assert.deepEqual((await panel.calls()).slice(before + 2), [{ name: 'set_expanded', args: { value: false } }]);
    });
  });

  it('with native input (a Windows user agent) the page leaves presses, drags and sectors alone', async () => {
    await withPanel({ state: frontState({ items: cloudItems(1) }), userAgent: WINDOWS_AGENT }, async (panel) => {
      const { page } = panel;
      await page.mouse.click(37, 37);
      await page.mouse.move(30, 30);
      await page.mouse.down();
      await page.mouse.move(50, 50);
      await page.mouse.up();
      await page.mouse.click(37, 37, { button: 'right' });
      assert.deepEqual(await page.evaluate(() => window.__probe.contextMenus), [true]);
      assert.equal((await panel.calls()).length, 2);

      await panel.native.push({ radialOpen: true });
      await waitForShape(page, 'radial');
      await page.mouse.click(165, 60);
      await page.mouse.click(165, 165);
      assert.equal((await panel.calls()).length, 2);
      await page.keyboard.press('Escape');
      assert.deepEqual((await panel.calls()).slice(2), [{ name: 'close_radial_menu', args: {} }]);
    });
  });
});

describe('radial menu', () => {
  const sectorsOf = (page) => page.evaluate(() => [...document.querySelectorAll('#wheel .sector')].map((sector) => {
    const path = sector.querySelector('.sector-band').getAttribute('d').split(/[ ,]+/);
    const angle = (x, y) => (Math.atan2(Number(y) - 165, Number(x) - 165) * 180) / Math.PI;
    // Outer arc from its start point to its end point.
    let span = angle(path[9], path[10]) - angle(path[1], path[2]);
    if (span <= 0) span += 360;
    const circle = sector.querySelector('.sector-circle');
    return {
      kind: sector.dataset.kind,
      id: sector.dataset.id ?? null,
      name: sector.getAttribute('aria-label'),
      tooltip: sector.querySelector('title').textContent,
      role: sector.getAttribute('role'),
      focusable: sector.tabIndex === 0,
      start: angle(path[1], path[2]),
      span,
      label: sector.querySelector('.sector-label').textContent,
      sign: sector.querySelector('.sector-letter')?.textContent ?? null,
      image: sector.querySelector('image')?.getAttribute('href') ?? null,
      radius: Number(circle.getAttribute('r')),
      outline: Number(circle.getAttribute('stroke-width')),
      fill: circle.getAttribute('fill'),
    };
  }));

  it('12 cloud and 3 local items: the first 9 cloud items, then "全部" and "倒计时", 11 sectors of 32.7°', async () => {
    const items = cloudItems(12);
    const local = localItems(3);
    await withPanel({ state: frontState({ items, local, defaultId: items[2].id, radialOpen: true }) }, async ({ page }) => {
      await waitForShape(page, 'radial');
      const sectors = await sectorsOf(page);
      assert.equal(sectors.length, 11);
      assert.deepEqual(sectors.map((sector) => sector.id), [...items.slice(0, 9).map((item) => item.id), null, null]);
      assert.deepEqual(sectors.slice(9).map((sector) => [sector.kind, sector.name, sector.sign, sector.radius]),
        [['all', '全部', '☷', 12], ['timer', '倒计时', '◷', 12]]);
      for (const [index, sector] of sectors.entries()) {
        assertNear(sector.span, 360 / 11, sector.name);
        assertNear(sector.span, 32.7, sector.name, 0.05);
        const start = -90 + index * (360 / 11);
        assertNear(sector.start, start > 180 ? start - 360 : start, sector.name);
        assert.equal(sector.role, 'menuitem');
        assert.equal(sector.focusable, true);
        assert.equal(sector.tooltip, sector.name);
      }
      assert.deepEqual(sectors.map((sector) => sector.outline), [1.25, 1.25, 3, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25, 1.25]);
      assert.equal(sectors[0].fill, '#245cff');
      assert.equal(sectors[0].radius, 15);
      assert.equal(await page.locator('#wheel .divider').count(), 11);
      assert.equal(await page.locator('#wheel').getAttribute('role'), 'menu');
      assert.equal(await page.locator('#wheel').getAttribute('aria-label'), '塔岚扇形快捷菜单');
      assert.equal(await page.locator('#radial').getAttribute('aria-label'), '塔岚快捷色盘');
      assert.equal(await page.locator('#wheel .centre').getAttribute('aria-label'), '收起色盘');
      await screenshot(page, 'radial-11');
    });
  });

  it('no items: "全部" is the right half band and "倒计时" the left', async () => {
    await withPanel({ state: frontState({ radialOpen: true }) }, async ({ page }) => {
      await waitForShape(page, 'radial');
      const sectors = await sectorsOf(page);
      assert.deepEqual(sectors.map((sector) => sector.name), ['全部', '倒计时']);
      assertNear(sectors[0].start, -90, 'right half starts at twelve');
      assertNear(sectors[1].start, 90, 'left half starts at six');
      assertNear(sectors[0].span, 180, 'half band');
      assertNear(sectors[1].span, 180, 'half band');
      await screenshot(page, 'radial-2');
    });
  });

  it('titles of 4 characters show whole, of 5 cut to 4 and "…"; local items show "⌁" on their colour; icons show', async () => {
    const items = cloudItems(2, { titles: ['语文课堂', '数学练习册'] });
    items[1].icon = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const local = localItems(1);
    await withPanel({ state: frontState({ items, local, radialOpen: true }) }, async ({ page }) => {
      await waitForShape(page, 'radial');
      const sectors = await sectorsOf(page);
      assert.deepEqual(sectors.slice(0, 3).map((sector) => [sector.label, sector.name, sector.sign, sector.image, sector.fill]), [
        ['语文课堂', '语文课堂', '语', null, '#245cff'],
        ['数学练习…', '数学练习册', null, items[1].icon, '#0f9d78'],
        ['本地页1', '本地页1', '⌁', null, '#e57952'],
      ]);
    });
  });

  it('opens with its animation unless reduced motion is asked for', async () => {
    for (const [reducedMotion, expected] of [['no-preference', 'wheel-in'], ['reduce', 'none']]) {
      await withPanel({ state: frontState({ radialOpen: true }), reducedMotion }, async ({ page }) => {
        await waitForShape(page, 'radial');
        assert.equal(await page.locator('#wheel').evaluate((node) => getComputedStyle(node).animationName), expected);
      });
    }
  });

  it('the keyboard opens a focused sector', async () => {
    const items = cloudItems(1);
    await withPanel({ state: frontState({ items, radialOpen: true }) }, async (panel) => {
      await waitForShape(panel.page, 'radial');
      await panel.page.locator('#wheel .sector').nth(1).focus();
      await panel.page.keyboard.press('Enter');
      assert.deepEqual(await panel.callsOf('set_expanded'), [{ name: 'set_expanded', args: { value: true } }]);
    });
  });

  it('a release selects what the shared table of cases says', async () => {
    const { cases } = await readJson('radial_cases.json');
    assert.ok(cases.length >= 20);
    const groups = new Map();
    for (const entry of cases) {
      const key = `${entry.cloud}/${entry.local}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(entry);
    }
    for (const group of groups.values()) {
      const items = cloudItems(group[0].cloud);
      const local = localItems(group[0].local);
      const entries = [...items, ...local];
      await withPanel({ state: frontState({ items, local, radialOpen: true }) }, async (panel) => {
        const { page } = panel;
        for (const entry of group) {
          await panel.native.push({ expanded: false, radialOpen: true });
          await waitForShape(page, 'radial');
          const before = (await panel.calls()).length;
          await page.mouse.click(entry.x, entry.y);
          const expected = {
            collapse: { name: 'close_radial_menu', args: {} },
            item: { name: 'open_item', args: { id: entries[entry.index]?.id, toggle: false } },
            all: { name: 'set_expanded', args: { value: true } },
            timer: { name: 'open_timer', args: {} },
          }[entry.expect];
          assert.deepEqual((await panel.calls()).slice(before), [expected], entry.name);
          await waitForShape(page, entry.expect === 'all' ? 'panel' : 'bubble');
        }
      });
    }
  });
});
