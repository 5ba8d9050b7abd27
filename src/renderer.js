'use strict';

// The panel page of the window "main": draws the bubble, the panel or the radial menu from the
// last FrontState and turns presses into commands. It keeps no application state of its own.
(() => {
  const $ = (id) => document.getElementById(id);

  const statusLine = $('status');

  function showStatus(text, kind) {
    statusLine.textContent = text;
    statusLine.hidden = text === '';
    statusLine.classList.toggle('error', kind === 'error');
  }

  function reasonText(reason) {
    if (reason !== null && typeof reason === 'object' && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  // Faults of the page itself; registered first so that a missing bridge still shows.
  window.addEventListener('error', (event) => {
    const message = event.error !== null && event.error !== undefined ? reasonText(event.error) : event.message;
    showStatus('界面错误 E-UI-01：' + message, 'error');
  });
  window.addEventListener('unhandledrejection', (event) => {
    showStatus('界面错误 E-UI-02：' + reasonText(event.reason), 'error');
  });

  const bridge = globalThis.__HOST__;
  const invokeCommand = bridge.core.invoke.bind(bridge.core);
  const listenEvent = bridge.event.listen.bind(bridge.event);
  const invoke = (name, args) => (args === undefined ? invokeCommand(name) : invokeCommand(name, args));
  const listen = (name, handler) => listenEvent(name, handler);

  const tessaline = {
    frontState: () => invoke('front_state'),
    activate: (code) => invoke('activate', { code }),
    openItem: (id) => invoke('open_item', { id, toggle: false }),
    bubbleClick: () => invoke('bubble_click'),
    addLocal: () => invoke('add_local'),
    removeLocal: (id) => invoke('remove_local', { id }),
    openConfig: () => invoke('open_config'),
    logout: () => invoke('logout'),
    setExpanded: (value) => invoke('set_expanded', { value }),
    openTimer: () => invoke('open_timer'),
    openRadialMenu: () => invoke('open_radial_menu'),
    closeRadialMenu: () => invoke('close_radial_menu'),
    moveWindow: (x, y, persistPosition) => invoke('move_window', { x, y, persistPosition }),
    setAutoStart: (value) => invoke('set_auto_start', { value }),
    quitApp: () => invoke('quit_app'),
    saveDeviceName: (name) => invoke('save_device_name', { name }),
    broadcastConnection: () => invoke('broadcast_connection'),
    reconnectBroadcast: () => invoke('reconnect_broadcast'),
    deviceInfo: () => invoke('device_info'),
  };

  let current = {
    authenticated: false,
    offline: false,
    items: [],
    local: [],
    lastValidated: 0,
    autoStart: false,
    defaultId: null,
    expanded: false,
    radialOpen: false,
    viewerItemId: null,
    viewerVisible: false,
  };
  let view = 'menu';
  let dragged = false;
  // On Windows native code reads the mouse over the bubble, the header and the radial menu.
  const nativeWindowsInput = navigator.userAgent.includes('Windows');

  const bubble = $('bubble');
  const radial = $('radial');
  const wheel = $('wheel');
  const panel = $('panel');
  const header = $('panel-header');
  const signinView = $('signin-view');
  const menuView = $('menu-view');
  const settingsView = $('settings-view');
  const signinForm = $('signin-form');
  const codeField = $('code');
  const activateButton = $('activate');
  const offlineNotice = $('offline');
  const cloudList = $('cloud-list');
  const localList = $('local-list');
  const autoStartBox = $('auto-start');
  // Start at sign-in is a feature of the system the program runs on; only Windows is named.
  if (!navigator.userAgent.includes('Windows')) $('auto-start-note').textContent = '登录系统后自动显示悬浮球';
  const nameField = $('device-name');
  const saveNameButton = $('save-name');
  const broadcastDot = $('broadcast-dot');
  const broadcastPhase = $('broadcast-phase');
  const broadcastDetail = $('broadcast-detail');

  const PALETTE = ['#245cff', '#0f9d78', '#e56b48', '#cb5190', '#6359c8', '#37445c'];
  const LOCAL_COLOUR = '#e57952';
  const knownColour = (color) => (PALETTE.includes(color) ? color : PALETTE[0]);

  const listOf = (value) => (Array.isArray(value) ? value : []);
  const firstUnit = (text) => String(text).charAt(0);

  // The common routine of commands started by a press.
  async function run(call, { notice, onSuccess } = {}) {
    showStatus('');
    let result;
    try {
      result = await call();
    } catch (err) {
      showStatus(String(err).replace(/^Error:\s*/, ''), 'error');
      return;
    }
    if (onSuccess) onSuccess(result);
    if (result !== null && typeof result === 'object' && 'authenticated' in result) {
      current = result;
      draw();
    }
    if (notice) showStatus(notice, 'notice');
  }

  // A control reacts to the release of the primary button over it; the click that follows
  // within 500 ms is the same press. A click without a release (the keyboard) still counts.
  function onPress(element, action) {
    let lastRelease = -Infinity;
    element.addEventListener('pointerup', (event) => {
      if (event.button !== 0 || !event.isPrimary) return;
      lastRelease = performance.now();
      action(event);
    });
    element.addEventListener('click', (event) => {
      if (performance.now() - lastRelease < 500) return;
      action(event);
    });
  }

  // Drag of the window by the page, where native code does not read the mouse.
  function makeDraggable(element, { skipButtons }) {
    let track = null;
    element.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !event.isPrimary) return;
      if (skipButtons && event.target.closest('button, input, label, a')) return;
      track = {
        pointer: event.pointerId,
        startX: event.screenX,
        startY: event.screenY,
        windowX: window.screenX,
        windowY: window.screenY,
        moving: false,
        x: window.screenX,
        y: window.screenY,
      };
      try {
        element.setPointerCapture(event.pointerId);
      } catch {
        // The drag still works while the pointer stays over the element.
      }
    });
    element.addEventListener('pointermove', (event) => {
      if (track === null || event.pointerId !== track.pointer) return;
      const dx = event.screenX - track.startX;
      const dy = event.screenY - track.startY;
      if (!track.moving && Math.abs(dx) + Math.abs(dy) <= 5) return;
      track.moving = true;
      element.classList.add('dragging');
      track.x = track.windowX + dx;
      track.y = track.windowY + dy;
      const { x, y } = track;
      run(() => tessaline.moveWindow(x, y, false));
    });
    const finish = (event) => {
      if (track === null || event.pointerId !== track.pointer) return;
      const ended = track;
      track = null;
      element.classList.remove('dragging');
      if (!ended.moving) return;
      dragged = true;
      run(() => tessaline.moveWindow(ended.x, ended.y, true));
      setTimeout(() => {
        dragged = false;
      }, 250);
    };
    element.addEventListener('pointerup', finish);
    element.addEventListener('pointercancel', finish);
    // The element may vanish mid-drag when the window changes shape.
    element.addEventListener('lostpointercapture', finish);
  }

  // ---- Drawing ----------------------------------------------------------------------------

  function bubbleTarget(state) {
    const items = listOf(state.items);
    const local = listOf(state.local);
    return items.find((item) => item.id === state.defaultId) ?? items[0] ?? local[0] ?? null;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function hostName(url) {
    try {
      return new URL(url).hostname;
    } catch {
      return String(url);
    }
  }

  function itemButton(tooltip, swatch, title, detail) {
    const button = element('button', 'item');
    button.type = 'button';
    button.title = tooltip;
    const text = element('span', 'item-text');
    text.append(element('span', 'item-title', title), element('span', 'item-detail', detail));
    button.append(swatch, text);
    return button;
  }

  function cloudRow(item) {
    const swatch = element('span', 'swatch swatch-' + knownColour(item.color).slice(1));
    swatch.setAttribute('aria-hidden', 'true');
    if (item.icon) {
      const image = element('img');
      image.alt = '';
      image.src = item.icon;
      swatch.append(image);
    } else {
      swatch.textContent = firstUnit(item.title);
    }
    const button = itemButton(item.url, swatch, item.title, hostName(item.url));
    onPress(button, () => run(() => tessaline.openItem(item.id)));
    const row = element('div', 'item-row');
    row.append(button);
    return row;
  }

  function localRow(item) {
    const swatch = element('span', 'swatch swatch-local', '⌁');
    swatch.setAttribute('aria-hidden', 'true');
    const button = itemButton(item.filename, swatch, item.title, '本地文件');
    onPress(button, () => run(() => tessaline.openItem(item.id)));
    const remove = element('button', 'remove', '×');
    remove.type = 'button';
    remove.title = '移除 ' + item.title;
    remove.setAttribute('aria-label', '移除 ' + item.title);
    onPress(remove, () => run(() => tessaline.removeLocal(item.id)));
    const row = element('div', 'item-row');
    row.append(button, remove);
    return row;
  }

  function fillList(list, entries, makeRow, emptyText) {
    list.replaceChildren(...(entries.length ? entries.map(makeRow) : [element('p', 'empty', emptyText)]));
  }

  function draw() {
    const state = current;
    const wasOpen = !radial.hidden;
    bubble.hidden = Boolean(state.expanded || state.radialOpen);
    panel.hidden = !state.expanded;
    radial.hidden = !state.radialOpen;

    signinView.hidden = Boolean(state.authenticated);
    menuView.hidden = !(state.authenticated && view === 'menu');
    settingsView.hidden = !(state.authenticated && view === 'settings');
    offlineNotice.hidden = !state.offline;
    autoStartBox.checked = Boolean(state.autoStart);

    const target = bubbleTarget(state);
    const active = target !== null && state.viewerVisible === true && state.viewerItemId === target.id;
    let label = '展开塔岚悬浮球';
    if (active) label = '收起 ' + target.title;
    else if (state.authenticated && target !== null) label = '显示 ' + target.title;
    bubble.setAttribute('aria-label', label);
    bubble.title = label + ' · 右键显示菜单';
    bubble.setAttribute('aria-pressed', String(active));
    bubble.classList.toggle('active', active);

    fillList(cloudList, listOf(state.items), cloudRow, '暂无网址项目');
    fillList(localList, listOf(state.local), localRow, '还没有添加本地网页');

    if (state.radialOpen) drawRadial(state, !wasOpen);
    else wheel.replaceChildren();
  }

  // ---- Radial menu --------------------------------------------------------------------------
  // One geometry with native code: centre (165, 165) of the 330 × 330 window, band 35–158,
  // sectors from twelve o'clock clockwise.
  const CENTRE = 165;
  const INNER = 35;
  const OUTER = 158;
  const CENTRE_HIT = 34;
  const MAX_ENTRIES = 9;

  function radialEntries(state) {
    const entries = [];
    for (const item of listOf(state.items)) {
      entries.push({
        kind: 'item', id: item.id, title: item.title, colour: knownColour(item.color),
        icon: item.icon || null, sign: firstUnit(item.title),
      });
    }
    for (const item of listOf(state.local)) {
      entries.push({ kind: 'item', id: item.id, title: item.title, colour: LOCAL_COLOUR, icon: null, sign: '⌁' });
    }
    const shown = entries.slice(0, MAX_ENTRIES);
    shown.push({ kind: 'all', title: '全部', sign: '☷' }, { kind: 'timer', title: '倒计时', sign: '◷' });
    return shown;
  }

  // Which sector a point of the window selects: its index, or -1 for the centre and for
  // everything outside the band (both close the menu).
  function radialHit(x, y, sectors) {
    const dx = x - CENTRE;
    const dy = y - CENTRE;
    const distance = Math.sqrt(dx * dx + dy * dy);
    if (distance <= CENTRE_HIT) return -1;
    if (!(distance >= INNER && distance <= OUTER)) return -1;
    let angle = (Math.atan2(dy, dx) * 180) / Math.PI + 90;
    angle %= 360;
    if (angle < 0) angle += 360;
    const index = Math.floor(angle / (360 / sectors));
    return Math.min(Math.max(index, 0), sectors - 1);
  }

  const SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const round = (value) => Number(value.toFixed(3));
  function polar(radius, degrees) {
    const radians = (degrees * Math.PI) / 180;
    return { x: round(CENTRE + radius * Math.cos(radians)), y: round(CENTRE + radius * Math.sin(radians)) };
  }

  function sectorPath(start, end) {
    const large = end - start > 180 ? 1 : 0;
    const o0 = polar(OUTER, start);
    const o1 = polar(OUTER, end);
    const i1 = polar(INNER, end);
    const i0 = polar(INNER, start);
    return `M ${o0.x} ${o0.y} A ${OUTER} ${OUTER} 0 ${large} 1 ${o1.x} ${o1.y} `
      + `L ${i1.x} ${i1.y} A ${INNER} ${INNER} 0 ${large} 0 ${i0.x} ${i0.y} Z`;
  }

  function activateEntry(entry) {
    if (entry.kind === 'item') run(() => tessaline.openItem(entry.id));
    else if (entry.kind === 'all') run(() => tessaline.setExpanded(true));
    else run(() => tessaline.openTimer());
  }

  const closeRadial = () => run(() => tessaline.closeRadialMenu());

  function onKeyActivate(node, action) {
    node.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      action();
    });
  }

  let radialShown = [];

  function drawRadial(state, opening) {
    const entries = radialEntries(state);
    radialShown = entries;
    const span = 360 / entries.length;
    const nodes = [];
    entries.forEach((entry, index) => {
      const start = -90 + index * span;
      const end = start + span;
      const tool = entry.kind !== 'item';
      const group = svg('g', {
        class: tool ? 'sector tool' : 'sector',
        role: 'menuitem',
        tabindex: 0,
        'aria-label': entry.title,
        'data-kind': entry.kind,
      });
      if (!tool) group.setAttribute('data-id', entry.id);
      group.style.setProperty('--order', String(index));
      group.append(svg('title', {}, entry.title), svg('path', { class: 'sector-band', d: sectorPath(start, end) }));

      const middle = polar(99, start + span / 2);
      const cx = middle.x;
      const cy = round(middle.y - 7);
      const circle = svg('circle', {
        class: 'sector-circle',
        cx,
        cy,
        r: tool ? 12 : 15,
        'stroke-width': !tool && entry.id === state.defaultId ? 3 : 1.25,
      });
      if (!tool) circle.setAttribute('fill', entry.colour);
      group.append(circle);
      if (entry.icon) {
        group.append(svg('image', {
          class: 'sector-image', href: entry.icon, x: round(cx - 10), y: round(cy - 10), width: 20, height: 20,
          preserveAspectRatio: 'xMidYMid meet',
        }));
      } else {
        group.append(svg('text', { class: 'sector-letter', x: cx, y: cy }, entry.sign));
      }
      const label = tool || entry.title.length <= 4 ? entry.title : entry.title.slice(0, 4) + '…';
      group.append(svg('text', { class: 'sector-label', x: middle.x, y: round(middle.y + 17) }, label));
      onKeyActivate(group, () => activateEntry(entry));
      nodes.push(group);
    });
    for (let index = 0; index < entries.length; index += 1) {
      const angle = -90 + index * span;
      const from = polar(INNER, angle);
      const to = polar(OUTER, angle);
      nodes.push(svg('line', { class: 'divider', x1: from.x, y1: from.y, x2: to.x, y2: to.y }));
    }
    const centre = svg('g', { class: 'centre', role: 'button', tabindex: 0, 'aria-label': '收起色盘' });
    centre.append(
      svg('title', {}, '收起色盘'),
      svg('circle', { class: 'centre-disc', cx: CENTRE, cy: CENTRE, r: 31 }),
      svg('text', { class: 'centre-letter', x: CENTRE, y: 174 }, 'T'),
    );
    onKeyActivate(centre, closeRadial);
    nodes.push(centre);
    wheel.replaceChildren(...nodes);
    if (opening) {
      wheel.classList.remove('opening');
      // Restart the opening animation on a fresh style pass.
      void wheel.getBoundingClientRect();
      wheel.classList.add('opening');
    }
  }

  // ---- Broadcast line ---------------------------------------------------------------------

  const PHASE_TEXT = new Map([
    ['online', '教室已在线'],
    ['connecting', '正在连接'],
    ['error', '连接失败'],
    ['waiting', '等待激活'],
  ]);

  // The same status arrives every second while signed out and with every poll: only a change
  // touches the page, so an unchanged line costs no style or layout work.
  function paintBroadcast(status) {
    const phase = status !== null && typeof status === 'object' ? status.phase : undefined;
    const known = PHASE_TEXT.has(phase);
    const phaseText = known ? PHASE_TEXT.get(phase) : '连接中';
    const detail = status !== null && typeof status === 'object' && status.detail !== undefined
      ? String(status.detail) : '';
    const dotClass = 'broadcast-dot phase-' + (known ? phase : 'connecting');
    if (broadcastPhase.textContent !== phaseText) broadcastPhase.textContent = phaseText;
    if (broadcastDetail.textContent !== detail) broadcastDetail.textContent = detail;
    if (broadcastDot.className !== dotClass) broadcastDot.className = dotClass;
  }

  // ---- Handlers ---------------------------------------------------------------------------

  if (!nativeWindowsInput) {
    makeDraggable(bubble, { skipButtons: false });
    makeDraggable(header, { skipButtons: true });
    onPress(bubble, () => {
      if (dragged) {
        dragged = false;
        return;
      }
      run(() => tessaline.bubbleClick());
    });

    // A press that begins on the radial menu selects by where it is released.
    let radialPress = false;
    radial.addEventListener('pointerdown', (event) => {
      if (event.button === 0 && event.isPrimary) radialPress = true;
    });
    radial.addEventListener('pointerup', (event) => {
      if (event.button !== 0 || !event.isPrimary || !radialPress) return;
      radialPress = false;
      const box = radial.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return;
      const x = ((event.clientX - box.left) * 330) / box.width;
      const y = ((event.clientY - box.top) * 330) / box.height;
      const index = radialHit(x, y, radialShown.length);
      if (index < 0) closeRadial();
      else activateEntry(radialShown[index]);
    });
    radial.addEventListener('pointercancel', () => {
      radialPress = false;
    });
  }

  bubble.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (!nativeWindowsInput) run(() => tessaline.openRadialMenu());
  });
  radial.addEventListener('contextmenu', (event) => event.preventDefault());

  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && current.radialOpen) closeRadial();
  });

  onPress($('collapse'), () => run(() => tessaline.setExpanded(false)));

  signinForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (activateButton.disabled) return;
    const code = codeField.value;
    if (code === '') return;
    activateButton.disabled = true;
    run(() => tessaline.activate(code), {
      onSuccess: () => {
        codeField.value = '';
        view = 'menu';
      },
    }).finally(() => {
      activateButton.disabled = false;
    });
  });

  onPress($('open-timer'), () => run(() => tessaline.openTimer()));
  onPress($('add-local'), () => run(() => tessaline.addLocal()));
  onPress($('open-config'), () => run(() => tessaline.openConfig()));

  const switchView = (next) => {
    view = next;
    showStatus('');
    draw();
  };
  onPress($('open-settings'), () => switchView('settings'));
  onPress($('back'), () => switchView('menu'));

  autoStartBox.addEventListener('change', () => {
    run(() => tessaline.setAutoStart(autoStartBox.checked)).then(() => {
      // After a refusal the box shows the stored flag again.
      autoStartBox.checked = Boolean(current.autoStart);
    });
  });

  // The name holds at most 40 characters, counted as native code counts them; the field's own
  // maxlength would count UTF-16 units and leave room for only 20 characters outside the BMP.
  // Typing past the limit is cut where it was typed, as maxlength would cut it.
  const NAME_LIMIT = 40;
  function limitName() {
    const { value } = nameField;
    const excess = [...value].length - NAME_LIMIT;
    if (excess <= 0) return;
    const caret = nameField.selectionEnd ?? value.length;
    const before = [...value.slice(0, caret)];
    const kept = before.slice(0, Math.max(0, before.length - excess)).join('');
    nameField.value = [...(kept + value.slice(caret))].slice(0, NAME_LIMIT).join('');
    nameField.setSelectionRange(kept.length, kept.length);
  }
  nameField.addEventListener('input', (event) => {
    if (!event.isComposing) limitName();
  });
  nameField.addEventListener('compositionend', limitName);

  let savingName = false;
  onPress(saveNameButton, () => {
    if (savingName) return;
    savingName = true;
    saveNameButton.disabled = true;
    run(() => tessaline.saveDeviceName(nameField.value), { notice: '名称已保存，正在更新在线教室' }).finally(() => {
      savingName = false;
      saveNameButton.disabled = false;
    });
  });

  onPress($('reconnect'), () => run(() => tessaline.reconnectBroadcast()));
  onPress($('logout'), () => run(() => tessaline.logout(), {
    onSuccess: () => {
      view = 'menu';
    },
  }));
  onPress($('quit'), () => {
    tessaline.quitApp();
  });

  // ---- Load -------------------------------------------------------------------------------

  listen('state-changed', (event) => {
    current = event.payload;
    draw();
  });
  listen('broadcast-status', (event) => paintBroadcast(event.payload));

  tessaline.broadcastConnection().then(paintBroadcast, () => {
    paintBroadcast({ phase: 'error', detail: '无法读取广播状态，请重启客户端' });
  });
  setInterval(() => {
    tessaline.broadcastConnection().then(paintBroadcast, () => {});
  }, 3000);
  tessaline.deviceInfo().then((info) => {
    nameField.value = String(info.name ?? '');
  });
  run(() => tessaline.frontState());
})();
