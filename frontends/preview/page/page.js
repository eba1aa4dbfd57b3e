// The preview page. Its controls are built from what the module registered
// (/api/params) and the render options that set each parameter
// (/api/options); every state is a query in `mosset render` option names,
// so the image, the preset, the PNG and the command line all say the same.
'use strict';

const PAGE_ID = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
const $ = (id) => document.getElementById(id);

// Latencies of drawn frames, from the control change to the image on
// screen; read by the browser test and shown in the status line.
window.mossetLatencies = [];

const page = {
  params: [],        // the registry, as /api/params gives it
  options: [],       // parameter options, as /api/options gives them
  limits: {},
  controls: new Map(),  // option name -> {param, option, inputs, row, label}
  layer: null,       // {id, name, width, height} of a dropped image
  seq: 0,
  srcSeq: 0,         // the newest frame given to the image
  drawnSeq: 0,       // the newest frame on screen
  lastQuery: '',
  shownUrl: null,
  draftRatio: 1,     // horizontal downsampling of drafts: 1, 1/2, 1/4
  playing: false,
};

function optionName(option) { return option.names[0]; }

// A registered default in option syntax.
function defaultText(param) {
  const value = param.default;
  if (param.kind === 'checkbox') return value ? 'on' : 'off';
  if (param.kind === 'point') return `${value[0]},${value[1]}`;
  return String(value);
}

function el(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === true) node.setAttribute(key, '');
    else if (value !== false && value !== undefined) node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function shownName(param) { return param.kind === 'checkbox' ? param.label : param.name; }

// One control (or a slider and its number box, or two numbers for a point)
// for a parameter; `name` is the render option's name.
function buildControl(param, option) {
  const name = optionName(option);
  const id = `ctl-${name}`;
  const label = el('label', { for: id }, [shownName(param)]);
  const row = el('div', { class: 'row' }, [label]);
  let inputs = [];
  const value = defaultText(param);
  if (param.kind === 'popup') {
    const select = el('select', { id, name });
    param.choices.forEach((choice, i) => {
      if (choice.startsWith('(-')) return;  // a separator in the menu
      select.append(el('option', { value: choice, selected: choice === param.default }, [choice]));
    });
    row.classList.add('wide');
    inputs = [select];
  } else if (param.kind === 'checkbox') {
    const box = el('input', { type: 'checkbox', id, name, checked: param.default === true });
    row.classList.add('wide');
    inputs = [box];
  } else if (param.kind === 'fixed' || param.kind === 'integer') {
    const step = param.kind === 'integer' ? '1' : String(10 ** -(param.precision ?? 2));
    const slider = el('input', { type: 'range', id, name, min: param.slider[0], max: param.slider[1], step, value });
    // The box takes the whole valid range, the slider only its own.
    const box = el('input', { type: 'number', name, min: param.valid[0], max: param.valid[1], step: 'any', value, title: `${param.valid[0]} to ${param.valid[1]}` });
    inputs = [slider, box];
  } else if (param.kind === 'angle') {
    const slider = el('input', { type: 'range', id, name, min: 0, max: 360, step: '0.1', value });
    const box = el('input', { type: 'number', name, step: 'any', value, title: 'degrees' });
    inputs = [slider, box];
  } else if (param.kind === 'point') {
    const [x, y] = param.default;
    row.classList.add('point');
    inputs = [el('input', { type: 'number', id, name, step: 'any', value: x, 'data-axis': 'x', title: 'x in layer pixels' }),
              el('input', { type: 'number', name, step: 'any', value: y, 'data-axis': 'y', title: 'y in layer pixels' })];
  } else {
    return null;
  }
  row.append(...inputs);
  const control = { param, option, inputs, row, label, default: value };
  page.controls.set(name, control);
  wireControl(control);
  return row;
}

function controlValue(control) {
  const [first, second] = control.inputs;
  switch (control.param.kind) {
    case 'checkbox': return first.checked ? 'on' : 'off';
    case 'point': return `${first.value},${second.value}`;
    case 'fixed': case 'integer': case 'angle': return second.value;
    default: return first.value;
  }
}

function wireControl(control) {
  const kind = control.param.kind;
  const [first, second] = control.inputs;
  if (kind === 'fixed' || kind === 'integer' || kind === 'angle') {
    // Dragging asks for drafts; letting go (or typing) for the final frame.
    first.addEventListener('input', () => { second.value = first.value; changed('draft'); });
    first.addEventListener('change', () => { second.value = first.value; changed('high'); });
    second.addEventListener('change', () => {
      if (second.value !== '' && Number(second.value) >= Number(first.min) && Number(second.value) <= Number(first.max)) first.value = second.value;
      changed('high');
    });
  } else {
    // The module's UI update follows the pattern and every checkbox.
    const ui = control.option.ui || kind === 'checkbox';
    for (const input of control.inputs) input.addEventListener('change', () => changed('high', ui));
  }
}

// Builds the panel in registry order; group markers open and close fieldsets.
function buildPanel() {
  const byIndex = new Map(page.options.map((option) => [option.parameter, option]));
  const stack = [$('params')];
  const root = el('fieldset', {}, [el('legend', {}, ['Effect controls'])]);
  stack[0].append(root);
  stack.push(root);
  for (const param of page.params) {
    if (param.kind === 'group-start') {
      const group = el('fieldset', { 'data-group': param.name }, [el('legend', {}, [param.name])]);
      stack[stack.length - 1].append(group);
      stack.push(group);
    } else if (param.kind === 'group-end') {
      if (stack.length > 2) stack.pop();
    } else if (byIndex.has(param.index)) {
      const row = buildControl(param, byIndex.get(param.index));
      if (row) stack[stack.length - 1].append(row);
    }
  }
}

function number(id) { return Number($(id).value); }

// The state of the view as render options, in a stable order. Parameters
// at their registered default are left out, as a command line would.
function stateQuery(quality) {
  const query = new URLSearchParams();
  for (const [name, control] of page.controls) {
    const value = controlValue(control);
    if (value !== control.default) query.append(name, value);
  }
  let width = number('width');
  const height = number('height');
  if (page.layer) {
    query.append('layer', page.layer.id);
  } else {
    if (quality === 'draft' && page.draftRatio < 1) width = Math.max(1, Math.round(width * page.draftRatio));
    query.append('width', String(width));
    query.append('height', String(height));
  }
  if (quality === 'draft') {
    query.append('quality', 'draft');
    if (page.draftRatio < 1 && !page.layer) query.append('downsample', page.draftRatio === 0.5 ? '1/2' : '1/4');
  }
  if ($('fps').value !== '30') query.append('fps', $('fps').value);
  const loop = number('loop');
  if (loop > 0) query.append('loop', String(loop));
  else if ($('evolution-speed').value !== '0') query.append('evolution-speed', $('evolution-speed').value);
  if ($('scrubber').value !== '0') query.append('frames', $('scrubber').value);
  return query.toString();
}

function showError(text) {
  const error = $('error');
  error.textContent = text;
  error.hidden = !text;
}

// Asks for the frame of the current state. Only the newest answer is drawn;
// the server drops a page's older requests that have not finished. The
// promise settles once the frame is drawn, dropped or refused.
function requestFrame(quality, started = performance.now()) {
  const query = stateQuery(quality);
  if (query === page.lastQuery) return Promise.resolve();
  page.lastQuery = query;
  const seq = ++page.seq;
  const url = `/api/render.bmp?${query}&page=${PAGE_ID}&seq=${seq}`;
  return fetch(url).then(async (response) => {
    if (response.status === 204) return;  // dropped: a newer one is coming
    if (!response.ok) {
      if (seq > page.drawnSeq) showError((await response.text()).trim());
      return;
    }
    const renderMs = Number(response.headers.get('X-Render-Ms'));
    const answered = performance.now();
    const blob = await response.blob();
    const received = performance.now();
    if (seq < page.srcSeq) return;
    page.srcSeq = seq;
    const frame = $('frame');
    const objectUrl = URL.createObjectURL(blob);
    const loaded = await new Promise((resolve) => {
      frame.onload = () => resolve(true);
      frame.onerror = () => resolve(false);
      frame.src = objectUrl;
    });
    if (!loaded || frame.src !== objectUrl) {
      URL.revokeObjectURL(objectUrl);  // a newer frame took its place
      return;
    }
    const decoded = performance.now();
    if (seq < page.drawnSeq) return;
    page.drawnSeq = seq;
    shown(objectUrl, query, seq);
    await new Promise(requestAnimationFrame);  // the frame that shows it
    const ms = performance.now() - started;
    const pattern = page.controls.get('pattern');
    window.mossetLatencies.push({
      ms, renderMs, quality, pattern: pattern ? controlValue(pattern) : '',
      answerMs: answered - started, receiveMs: received - answered, decodeMs: decoded - received,
    });
    $('status').textContent = `${quality === 'draft' ? 'draft' : 'frame'} ${frame.naturalWidth} \u00d7 ${frame.naturalHeight}: render ${renderMs.toFixed(1)} ms, on screen after ${ms.toFixed(1)} ms`;
    if (quality === 'draft') adaptDrafts(renderMs);
    showError('');
  }).catch((error) => {
    if (seq > page.drawnSeq) showError(`the preview server does not answer (${error.message})`);
  });
}

// Drafts halve their width while a frame takes longer than a frame interval.
function adaptDrafts(renderMs) {
  const interval = 1000 / Math.max(1, number('fps'));
  if (renderMs > interval && page.draftRatio > 0.25) page.draftRatio /= 2;
  else if (renderMs < interval / 4 && page.draftRatio < 1) page.draftRatio *= 2;
}

function shown(objectUrl, query, seq) {
  const frame = $('frame');
  const old = page.shownUrl;
  frame.dataset.query = query;
  frame.dataset.seq = String(seq);
  for (const copy of document.querySelectorAll('#tiles .copy')) copy.src = objectUrl;
  page.shownUrl = objectUrl;
  if (old && old !== objectUrl) setTimeout(() => URL.revokeObjectURL(old), 1000);
}

// What the module shows for the current pattern and checkboxes: names and
// enabled states, as a host's panel would after a UI update.
let uiSeq = 0;
async function updateUi() {
  const query = new URLSearchParams();
  for (const [name, control] of page.controls) {
    if (control.option.ui) query.append(name, controlValue(control));
  }
  const mine = ++uiSeq;
  const response = await fetch(`/api/ui?${query}`);
  if (!response.ok) { showError((await response.text()).trim()); return; }
  const updates = await response.json();
  if (mine !== uiSeq) return;
  const byIndex = new Map([...page.controls.values()].map((control) => [control.param.index, control]));
  for (const update of updates) {
    const control = byIndex.get(update.index);
    if (!control) continue;
    control.label.textContent = update.shownAs;
    for (const input of control.inputs) input.disabled = !update.enabled;
    control.row.classList.toggle('disabled', !update.enabled);
  }
}

function shellWord(text) {
  return /^[A-Za-z0-9_.,:/=+-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

// Links and the command line of the final frame of the current state.
function updateExports() {
  const query = stateQuery('high');
  $('download-preset').href = `/api/preset.json?${query}`;
  $('download-png').href = `/api/render.png?${query}`;
  const words = ['mosset', 'render'];
  for (const [key, value] of new URLSearchParams(query)) {
    if (key === 'layer') words.push('--input', shellWord(page.layer.name));
    else words.push(`--${key}`, shellWord(value));
  }
  words.push('-o', 'frame.png');
  $('command').textContent = words.join(' ');
}

function changed(quality, uiToo = false) {
  const started = performance.now();
  if (uiToo) updateUi();
  const drawn = requestFrame(quality, started);
  if (quality === 'high') updateExports();
  return drawn;
}

function updateScrubber() {
  const loop = number('loop');
  const scrubber = $('scrubber');
  scrubber.max = String(loop > 0 ? loop - 1 : Math.max(1, Math.round(number('fps') * 10)) - 1);
  if (Number(scrubber.value) > Number(scrubber.max)) scrubber.value = scrubber.max;
  $('frame-number').textContent = scrubber.value;
}

// Play: one frame per interval, the next asked for only once the previous
// one is drawn or dropped, so a slow frame never piles up requests.
function play() {
  page.playing = !page.playing;
  $('play').textContent = page.playing ? 'Pause' : 'Play';
  if (!page.playing) return;
  const tick = async () => {
    if (!page.playing) return;
    const scrubber = $('scrubber');
    const next = Number(scrubber.value) + 1;
    scrubber.value = String(next > Number(scrubber.max) ? 0 : next);
    $('frame-number').textContent = scrubber.value;
    // A frame slower than the interval delays the next one instead of being
    // replaced by it before it is drawn.
    const interval = new Promise((resolve) => setTimeout(resolve, 1000 / Math.max(1, number('fps'))));
    await Promise.all([changed('high'), interval]);
    tick();
  };
  tick();
}

function setFrameSize() {
  const width = page.layer ? page.layer.width : number('width');
  const height = page.layer ? page.layer.height : number('height');
  const tiles = $('tiles');
  tiles.style.setProperty('--frame-width', `${width}px`);
  tiles.style.setProperty('--frame-aspect', `${width} / ${height}`);
}

function setTiled(on) {
  const tiles = $('tiles');
  tiles.classList.toggle('tiled', on);
  for (const copy of tiles.querySelectorAll('.copy')) copy.remove();
  if (!on) return;
  const frame = $('frame');
  for (let i = 0; i < 8; ++i) {
    const copy = el('img', { class: 'copy', alt: '', src: frame.src || undefined, draggable: 'false' });
    if (i < 4) tiles.insertBefore(copy, frame); else tiles.append(copy);
  }
}

async function useLayer(file) {
  if (file.size > page.limits.maxUploadBytes) {
    showError(`mosset: ${file.name} is larger than ${page.limits.maxUploadBytes >> 20} MiB`);
    return;
  }
  const response = await fetch('/api/layer', { method: 'POST', body: file });
  if (!response.ok) { showError((await response.text()).trim()); return; }
  const layer = await response.json();
  page.layer = { id: layer.layer, name: file.name, width: layer.width, height: layer.height };
  $('layer-name').textContent = `${file.name}, ${layer.width} \u00d7 ${layer.height}`;
  $('width').disabled = $('height').disabled = true;
  $('layer-reset').disabled = false;
  setFrameSize();
  changed('high');
}

function resetLayer() {
  page.layer = null;
  $('layer-name').textContent = 'The built-in picture. Drop a PNG or JPEG on the image to use it instead.';
  $('width').disabled = $('height').disabled = false;
  $('layer-reset').disabled = true;
  $('layer-file').value = '';
  setFrameSize();
  changed('high');
}

// Dragging on the image moves the point parameter to where the pointer is.
function wirePointDrag() {
  const point = [...page.controls.values()].find((control) => control.param.kind === 'point');
  const frame = $('frame');
  if (!point) return;
  let dragging = false;
  const move = (event, quality) => {
    const box = frame.getBoundingClientRect();
    const width = page.layer ? page.layer.width : number('width');
    const height = page.layer ? page.layer.height : number('height');
    const x = ((event.clientX - box.left) / box.width) * width;
    const y = ((event.clientY - box.top) / box.height) * height;
    point.inputs[0].value = x.toFixed(1);
    point.inputs[1].value = y.toFixed(1);
    changed(quality);
  };
  frame.addEventListener('pointerdown', (event) => { dragging = true; frame.setPointerCapture(event.pointerId); move(event, 'draft'); });
  frame.addEventListener('pointermove', (event) => { if (dragging) move(event, 'draft'); });
  frame.addEventListener('pointerup', (event) => { if (dragging) { dragging = false; move(event, 'high'); } });
}

function wirePage() {
  for (const id of ['width', 'height', 'fps', 'evolution-speed', 'loop']) {
    $(id).addEventListener('change', () => { updateScrubber(); setFrameSize(); changed('high'); });
  }
  $('scrubber').addEventListener('input', () => { updateScrubber(); changed('draft'); });
  $('scrubber').addEventListener('change', () => { updateScrubber(); changed('high'); });
  $('play').addEventListener('click', play);
  $('tile-view').addEventListener('change', (event) => setTiled(event.target.checked));
  $('layer-file').addEventListener('change', (event) => { if (event.target.files[0]) useLayer(event.target.files[0]); });
  $('layer-reset').addEventListener('click', resetLayer);
  $('copy-command').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').textContent);
      $('status').textContent = 'command copied';
    } catch {
      getSelection().selectAllChildren($('command'));  // no clipboard: select it for Ctrl-C
    }
  });
  const stage = $('tiles');
  stage.addEventListener('dragover', (event) => { event.preventDefault(); stage.classList.add('dropping'); });
  stage.addEventListener('dragleave', () => stage.classList.remove('dropping'));
  stage.addEventListener('drop', (event) => {
    event.preventDefault();
    stage.classList.remove('dropping');
    const file = event.dataTransfer.files[0];
    if (file) useLayer(file);
  });
  wirePointDrag();
}

async function start() {
  const [params, options] = await Promise.all([
    fetch('/api/params').then((response) => response.json()),
    fetch('/api/options').then((response) => response.json()),
  ]);
  page.params = params;
  page.options = options.params;
  page.limits = options.limits;
  $('width').max = $('height').max = String(page.limits.maxSide);
  buildPanel();
  wirePage();
  updateScrubber();
  setFrameSize();
  await updateUi();
  changed('high');
  document.body.dataset.ready = 'true';
}

start().catch((error) => showError(`the page could not start: ${error.message}`));
