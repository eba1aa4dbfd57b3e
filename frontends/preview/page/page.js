// The preview page. Its controls are built from what the module registered
// (/api/params) and the render options that set each parameter
// (/api/options); every state is a query in `mosset render` option names,
// so the image, the preset, the PNG, the address and the command line all
// say the same.
//
// The address holds the state's values that differ from the page's
// defaults. Every committed change (a release, a typed value, a choice) is
// one entry of the browser's history, and that history is the undo stack:
// Ctrl+Z is Back and Ctrl+Shift+Z is Forward, within the page's own entries.
// Moving in time (the scrubber, the keys, Play) replaces the current entry
// instead, as a playhead is no edit.
'use strict';

const PAGE_ID = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
const $ = (id) => document.getElementById(id);

// Latencies of drawn frames, from the control change to the image on
// screen; read by the browser test and shown in the status line.
window.mossetLatencies = [];

// The page's own frame settings: their defaults, left out of the address.
const FRAME_FIELDS = ['width', 'height', 'fps', 'evolution-speed', 'loop'];
const THUMBNAIL = { width: 160, height: 90 };

const page = {
  params: [],        // the registry, as /api/params gives it
  options: [],       // parameter options, as /api/options gives them
  limits: {},
  presets: [],       // shipped presets, as /api/presets gives them
  controls: new Map(),  // option name -> {param, option, inputs, row, label, default}
  aliases: new Map(),   // every option name -> its control's main name
  layer: null,       // {id, name, width, height} of a dropped image
  seq: 0,
  srcSeq: 0,         // the newest frame given to the image
  drawnSeq: 0,       // the newest frame on screen
  lastQuery: '',
  shownUrl: null,
  draftRatio: 1,     // horizontal downsampling of drafts: 1, 1/2, 1/4
  playing: false,
  index: 0,          // this entry's place among the page's history entries
  top: 0,            // the newest entry a redo can reach
  committed: '',     // the state of the current history entry
};

function optionName(option) { return option.names[0]; }

// A registered default in option syntax.
function defaultText(param) {
  const value = param.default;
  if (param.kind === 'checkbox') return value ? 'on' : 'off';
  if (param.kind === 'point') return `${value[0]},${value[1]}`;
  if (param.kind === 'popup') return choiceWord(value);
  return String(value);
}

// A choice as the command's option word ("crystals-hq"); any spelling the
// command accepts is matched through normalChoice.
function choiceWord(choice) { return choice.toLowerCase().replace(/\s+/g, '-'); }
function normalChoice(text) { return text.toLowerCase().replace(/[\s_-]+/g, ''); }

function el(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === true) node.setAttribute(key, '');
    else if (value !== false && value !== undefined) node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function shownName(param, option) {
  if (option && option.label) return option.label;
  return param.kind === 'checkbox' ? param.label : param.name;
}

// One control (or a slider and its number box, or two numbers for a point)
// for a parameter; `name` is the render option's name.
function buildControl(param, option) {
  const name = optionName(option);
  const id = `ctl-${name}`;
  const value = defaultText(param);
  const about = option.description ? `${option.description}; ` : '';
  const label = el('label', { for: id, title: `${about}double-click: back to ${value}` }, [shownName(param, option)]);
  const row = el('div', { class: 'row' }, [label]);
  let inputs = [];
  if (param.kind === 'popup') {
    const select = el('select', { id, name });
    param.choices.forEach((choice) => {
      if (choice.startsWith('(-')) return;  // a separator in the menu
      const shown = option.choices?.[choice] ?? choice;
      select.append(el('option', { value: choiceWord(choice), selected: choiceWord(choice) === value }, [shown]));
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
  for (const alias of option.names) page.aliases.set(alias, name);
  wireControl(control);
  label.addEventListener('dblclick', (event) => {
    event.preventDefault();
    setControl(control, control.default);
    changed('high', true);
  });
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

// Sets a control from option text as the command would read it: a popup
// by any spelling of its choice or by menu number, a checkbox by on/off
// and their synonyms.
function setControl(control, text) {
  const [first, second] = control.inputs;
  switch (control.param.kind) {
    case 'popup': {
      const choices = control.param.choices;
      const number = /^\d+$/.test(text) ? Number(text) : 0;
      const choice = number >= 1 && number <= choices.length ? choices[number - 1]
        : choices.find((candidate) => normalChoice(candidate) === normalChoice(text));
      if (choice === undefined || choice.startsWith('(-')) return false;
      first.value = choiceWord(choice);
      return true;
    }
    case 'checkbox': {
      const word = text.toLowerCase();
      if (!['on', 'off', 'true', 'false', 'yes', 'no', '1', '0', ''].includes(word)) return false;
      first.checked = ['on', 'true', 'yes', '1', ''].includes(word);
      return true;
    }
    case 'point': {
      const parts = text.split(',');
      if (parts.length !== 2 || parts.some((part) => part.trim() === '' || !Number.isFinite(Number(part)))) return false;
      first.value = parts[0].trim();
      second.value = parts[1].trim();
      return true;
    }
    default: {
      if (text.trim() === '' || !Number.isFinite(Number(text))) return false;
      second.value = text.trim();
      const number = Number(text);
      if (number >= Number(first.min) && number <= Number(first.max)) first.value = text.trim();
      else first.value = number < Number(first.min) ? first.min : first.max;
      return true;
    }
  }
}

function wireControl(control) {
  const kind = control.param.kind;
  const [first, second] = control.inputs;
  if (kind === 'fixed' || kind === 'integer' || kind === 'angle') {
    // Dragging asks for drafts; letting go (or typing) for the final frame.
    first.addEventListener('input', () => { second.value = first.value; changed('draft'); });
    first.addEventListener('change', () => { second.value = first.value; changed('high', true); });
    second.addEventListener('change', () => {
      if (second.value !== '' && Number(second.value) >= Number(first.min) && Number(second.value) <= Number(first.max)) first.value = second.value;
      changed('high', true);
    });
  } else {
    // The module's UI update follows the pattern and every checkbox.
    for (const input of control.inputs) input.addEventListener('change', () => changed('high', true));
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

// ---- State ------------------------------------------------------------

// The state as the address holds it: every value that differs from the
// page's default, in option names, parameters in registry order.
function addressState() {
  const query = new URLSearchParams();
  for (const [name, control] of page.controls) {
    const value = controlValue(control);
    if (value !== control.default) query.append(name, value);
  }
  for (const id of FRAME_FIELDS) {
    const field = $(id);
    // --loop sets the speed itself.
    if (id === 'evolution-speed' && number('loop') > 0) continue;
    if (field.value !== field.dataset.default) query.append(id, field.value);
  }
  if ($('scrubber').value !== '0') query.append('frames', $('scrubber').value);
  return query.toString();
}

// The state as a render request: the address's parameters and frame, with
// the frame size and time settings every request needs, or the layer.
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

// Sets every control from an address state; what it leaves out takes the
// default. Returns the keys it could not use. With keepFrame the playhead
// stays where it is (undo, Back).
function applyState(text, { keepFrame = false } = {}) {
  const query = new URLSearchParams(text);
  const refused = [];
  for (const control of page.controls.values()) setControl(control, control.default);
  for (const id of FRAME_FIELDS) {
    if (!(page.layer && (id === 'width' || id === 'height'))) $(id).value = $(id).dataset.default;
  }
  if (!keepFrame) $('scrubber').value = '0';
  for (const [key, value] of query) {
    const name = page.aliases.get(key);
    if (name) {
      if (!setControl(page.controls.get(name), value)) refused.push(`${key}=${value}`);
    } else if (FRAME_FIELDS.includes(key)) {
      if (value.trim() === '' || !Number.isFinite(Number(value))) refused.push(`${key}=${value}`);
      // The layer's size is the frame's while a layer is used.
      else if (!(page.layer && (key === 'width' || key === 'height'))) $(key).value = value.trim();
    } else if (key === 'frames') {
      if (!keepFrame) $('scrubber').value = value;
    } else {
      refused.push(key);
    }
  }
  updateScrubber();
  setFrameSize();
  return refused;
}

// Records the state as a new history entry, unless it is the current one.
function commit() {
  const state = addressState();
  if (state === page.committed) return;
  page.committed = state;
  page.index += 1;
  page.top = page.index;
  history.pushState({ mosset: page.index }, '', `?${state}`.replace(/^\?$/, location.pathname));
  sessionStorage.setItem('mosset-top', String(page.top));
  updateHistoryButtons();
}

// The current entry follows the playhead without becoming a step.
function replaceFrame() {
  const state = addressState();
  page.committed = state;
  history.replaceState({ mosset: page.index }, '', `?${state}`.replace(/^\?$/, location.pathname));
}

function updateHistoryButtons() {
  document.querySelector('[name=undo]').disabled = page.index <= 0;
  document.querySelector('[name=redo]').disabled = page.index >= page.top;
  markPreset();
}

function undo() {
  if (dirtyInputUndone()) return;
  if (page.index > 0) history.back();
}

function redo() {
  if (page.index < page.top) history.forward();
}

// A number box typed into but not yet committed: its undo is putting back
// the committed value, so that the box and the image agree again.
function dirtyInputUndone() {
  const active = document.activeElement;
  if (!active || active.tagName !== 'INPUT' || active.type !== 'number') return false;
  const before = addressState();
  if (before === page.committed) return false;
  applyState(page.committed, { keepFrame: true });
  return true;
}

window.addEventListener('popstate', (event) => {
  if (!event.state || typeof event.state.mosset !== 'number') return;
  page.index = event.state.mosset;
  const refused = applyState(location.search.slice(1), { keepFrame: true });
  if (refused.length) showError(`the address holds what the page cannot use: ${refused.join(', ')}`);
  // The entry now says where the playhead is.
  replaceFrame();
  updateHistoryButtons();
  changed('high', true, false);
});

// ---- Frames -----------------------------------------------------------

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
    control.label.textContent = control.option.shownAs?.[update.shownAs] ?? update.shownAs;
    for (const input of control.inputs) input.disabled = !update.enabled;
    control.row.classList.toggle('disabled', !update.enabled);
  }
}

// ---- Commands ---------------------------------------------------------

function shellWord(text) {
  return /^[A-Za-z0-9_.,:/=+@%-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

// The output the command writes and the frames it takes: a PNG is the
// frame on screen; a video or a numbered sequence, every frame of the
// scrubber.
function commandQuery() {
  const output = $('command-output').value.trim() || 'frame.png';
  const query = new URLSearchParams(stateQuery('high'));
  const still = /\.png$/i.test(output) && !/#|%\d*d/.test(output);
  if (!still) query.set('frames', `0-${$('scrubber').max}`);
  return { query, output };
}

function renderCommand(query, output) {
  const words = ['mosset', 'render'];
  for (const [key, value] of query) {
    if (key === 'layer') words.push('--input', shellWord(page.layer.name));
    else words.push(`--${key}`, shellWord(value));
  }
  words.push('-o', shellWord(output));
  return words.join(' ');
}

// mosset.render's keywords are the option names with '_' for '-'.
function pythonCall(query) {
  const args = [];
  let frames = null;
  for (const [key, value] of query) {
    if (key === 'layer') continue;
    const name = key.replace(/-/g, '_');
    const control = page.controls.get(page.aliases.get(key));
    if (key === 'frames') {
      if (value.includes('-')) frames = value; else args.push(`frame=${value}`);
    } else if (control?.param.kind === 'checkbox') {
      args.push(`${name}=${value === 'on' ? 'True' : 'False'}`);
    } else if (control?.param.kind === 'point') {
      args.push(`${name}=(${value.split(',').join(', ')})`);
    } else if (control?.param.kind === 'popup') {
      args.push(`${name}=${JSON.stringify(value)}`);
    } else {
      args.push(`${name}=${value}`);
    }
  }
  const lines = ['import mosset'];
  let call;
  if (page.layer) {
    lines.push(`# layer: ${page.layer.name} as an array of shape (${page.layer.height}, ${page.layer.width}, 4), dtype uint8`);
    call = frames ? `mosset.frames(${[JSON.stringify(frames), 'image=layer', ...args].join(', ')})` : `mosset.filter(${['layer', ...args].join(', ')})`;
  } else {
    call = frames ? `mosset.frames(${[JSON.stringify(frames), ...args].join(', ')})` : `mosset.render(${args.join(', ')})`;
  }
  lines.push(frames ? `for n, image in ${call}:\n    ...` : `image = ${call}`);
  return lines.join('\n');
}

let commandSeq = 0;
async function updateCommand() {
  const host = $('command-host').value;
  const { query, output } = commandQuery();
  const mine = ++commandSeq;
  let text;
  let notes = [];
  if (host === 'render') {
    text = renderCommand(query, output);
  } else if (host === 'python') {
    text = pythonCall(query);
  } else {
    // The server writes it as `mosset command HOST` does; a layer is the
    // image's file name there.
    const hostQuery = new URLSearchParams();
    hostQuery.set('host', host);
    for (const [key, value] of query) {
      if (key !== 'layer') hostQuery.append(key, value);
    }
    if (page.layer) hostQuery.set('input', page.layer.name);
    hostQuery.set('output', output);
    try {
      const response = await fetch(`/api/command?${hostQuery}`);
      const body = (await response.text()).trim();
      if (response.ok) {
        text = body;
        notes = response.headers.get('X-Notes')?.split(' | ') ?? [];
      } else {
        text = '';
        notes = [body.replace(/^mosset: /, `${$('command-host').selectedOptions[0].textContent} cannot: `)];
      }
    } catch (error) {
      text = '';
      notes = [`the preview server does not answer (${error.message})`];
    }
  }
  if (mine !== commandSeq) return;
  $('command').textContent = text;
  $('command-notes').textContent = notes.join('\n');
  $('command-notes').hidden = notes.length === 0;
}

// Links and the command of the final frame of the current state.
function updateExports() {
  const query = stateQuery('high');
  $('download-preset').href = `/api/preset.json?${query}`;
  $('download-png').href = `/api/render.png?${query}`;
  updateCommand();
}

// A change of the state. 'high' changes are committed as a step of the
// history (record) and update the UI and exports; drafts only draw.
function changed(quality, uiToo = false, record = true) {
  const started = performance.now();
  if (uiToo) updateUi();
  const drawn = requestFrame(quality, started);
  if (quality === 'high') {
    if (record) commit();
    updateExports();
    markPreset();
  }
  return drawn;
}

// ---- Time -------------------------------------------------------------

function updateScrubber() {
  const loop = number('loop');
  const scrubber = $('scrubber');
  scrubber.max = String(loop > 0 ? loop - 1 : Math.max(1, Math.round(number('fps') * 10)) - 1);
  if (Number(scrubber.value) > Number(scrubber.max)) scrubber.value = scrubber.max;
  $('frame-number').textContent = scrubber.value;
}

// Moves the playhead; the address follows without a new step.
function goToFrame(frame, quality = 'high') {
  const scrubber = $('scrubber');
  const max = Number(scrubber.max);
  scrubber.value = String(((frame % (max + 1)) + max + 1) % (max + 1));
  $('frame-number').textContent = scrubber.value;
  replaceFrame();
  return changed(quality, false, false);
}

// Play: one frame per interval, the next asked for only once the previous
// one is drawn or dropped, so a slow frame never piles up requests.
function play() {
  page.playing = !page.playing;
  $('play').textContent = page.playing ? 'Pause' : 'Play';
  if (!page.playing) return;
  const tick = async () => {
    if (!page.playing) return;
    // A frame slower than the interval delays the next one instead of being
    // replaced by it before it is drawn.
    const interval = new Promise((resolve) => setTimeout(resolve, 1000 / Math.max(1, number('fps'))));
    await Promise.all([goToFrame(Number($('scrubber').value) + 1), interval]);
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

// ---- Input layer ------------------------------------------------------

const BUILT_IN = 'The built-in picture. Drop a PNG or JPEG on the image to use it instead.';

function layerError(text) {
  $('layer-error').textContent = text;
  $('layer-error').hidden = !text;
}

async function useLayer(file) {
  layerError('');
  if (file.size > page.limits.maxUploadBytes) {
    layerError(`${file.name} was not loaded: it is larger than ${page.limits.maxUploadBytes >> 20} MiB.`);
    return;
  }
  let layer;
  try {
    const response = await fetch('/api/layer', { method: 'POST', body: file });
    if (!response.ok) {
      // The server's message names the option and a stand-in for the file.
      const why = (await response.text()).trim().replace(/^mosset: (--input: )?/, '')
        .replace(/^cannot read image '[^']*': /, '').replace(/\(?the dropped image\)?/g, file.name);
      layerError(`${file.name} was not loaded: ${why}`);
      return;
    }
    layer = await response.json();
  } catch (error) {
    layerError(`${file.name} was not loaded: the preview server does not answer (${error.message}).`);
    return;
  }
  page.layer = { id: layer.layer, name: file.name, width: layer.width, height: layer.height };
  $('layer-name').textContent = `${file.name}, ${layer.width} \u00d7 ${layer.height}`;
  // The frame is the layer's size, and the fields say so.
  $('width').value = String(layer.width);
  $('height').value = String(layer.height);
  $('width').disabled = $('height').disabled = true;
  $('layer-reset').disabled = false;
  setFrameSize();
  changed('high');
}

function resetLayer() {
  page.layer = null;
  $('layer-name').textContent = BUILT_IN;
  layerError('');
  $('width').disabled = $('height').disabled = false;
  $('layer-reset').disabled = true;
  $('layer-file').value = '';
  setFrameSize();
  changed('high');
}

// ---- Presets ----------------------------------------------------------

function presetTitle(name) {
  const words = name.replace(/-/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A thumbnail is the preset on the page's default frame, scaled down: the
// size and offset shrink with the frame, so it shows as many cells.
function thumbnailQuery(preset) {
  const query = new URLSearchParams(preset.query);
  const scale = THUMBNAIL.width / Number($('width').dataset.default);
  const size = page.controls.get('size');
  if (size) {
    const minimum = size.param.valid[0];
    query.set('size', String(Math.max(minimum, Number(query.get('size') ?? size.default) * scale)));
  }
  const offset = page.controls.get('offset');
  if (offset) {
    query.set('offset', (query.get('offset') ?? offset.default).split(',').map((v) => String(Number(v) * scale)).join(','));
  }
  query.set('width', String(THUMBNAIL.width));
  query.set('height', String(THUMBNAIL.height));
  return query.toString();
}

function buildPresets() {
  const list = $('preset-list');
  for (const preset of page.presets) {
    const button = el('button', { type: 'button', name: 'preset', value: preset.name, title: preset.description, 'aria-pressed': 'false', role: 'listitem' }, [
      el('img', { src: `/api/render.png?${thumbnailQuery(preset)}`, alt: '', loading: 'lazy' }),
      el('span', {}, [presetTitle(preset.name)]),
    ]);
    button.addEventListener('click', () => choosePreset(preset));
    list.append(button);
  }
  if (!page.presets.length) $('presets').hidden = true;
}

// The preset's parameter values over the defaults; the frame settings and
// the playhead stay.
function choosePreset(preset) {
  const state = new URLSearchParams(addressState());
  for (const key of [...state.keys()]) {
    if (page.aliases.has(key)) state.delete(key);
  }
  for (const [key, value] of new URLSearchParams(preset.query)) state.append(key, value);
  applyState(state.toString(), { keepFrame: true });
  changed('high', true);
}

// The preset whose values the parameters hold, if any, shows as chosen.
function markPreset() {
  const params = new URLSearchParams();
  for (const [name, control] of page.controls) {
    const value = controlValue(control);
    if (value !== control.default) params.append(name, value);
  }
  params.sort();
  for (const button of document.querySelectorAll('#preset-list button')) {
    const preset = page.presets.find((candidate) => candidate.name === button.value);
    const wanted = new URLSearchParams(preset.query);
    wanted.sort();
    button.setAttribute('aria-pressed', String(wanted.toString() === params.toString()));
  }
}

// ---- Keys and wiring ----------------------------------------------------

// Whether the focused element takes the key itself (typing, a menu, a
// slider's own arrows).
function takesKey(target, key) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName !== 'INPUT') return false;
  if (target.type === 'text' || target.type === 'number') return true;
  if (target.type === 'range') return key !== ' ';
  return false;
}

function wireKeys() {
  document.addEventListener('keydown', (event) => {
    const ctrl = event.ctrlKey || event.metaKey;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    // Undo and redo are the page's everywhere, the inputs' own included, so
    // that no control and the image disagree; the output name is no state
    // and keeps its own.
    if (ctrl && !event.altKey && (key === 'z' || key === 'y') && event.target !== $('command-output')) {
      event.preventDefault();
      if (key === 'y' || event.shiftKey) redo(); else undo();
      return;
    }
    if (ctrl || event.altKey || $('help').open) return;
    if (takesKey(event.target, event.key)) return;
    if (event.key === ' ') {
      event.preventDefault();
      play();
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      event.preventDefault();
      goToFrame(Number($('scrubber').value) + (event.key === 'ArrowLeft' ? -1 : 1));
    } else if (event.key === 'Home') {
      event.preventDefault();
      goToFrame(0);
    } else if (event.key === '?') {
      event.preventDefault();
      $('help').showModal();
    }
  }, true);
}

function reset() {
  applyState('', { keepFrame: false });
  changed('high', true);
}

function wirePage() {
  for (const id of FRAME_FIELDS) {
    $(id).addEventListener('change', () => { updateScrubber(); setFrameSize(); changed('high'); });
  }
  // Labels of the frame fields reset them alone too.
  for (const id of [...FRAME_FIELDS, 'scrubber']) {
    const field = $(id);
    const label = document.querySelector(`label[for="${id}"]`);
    const fallback = field.dataset.default ?? '0';
    label.title = `${label.title ? `${label.title}; ` : ''}double-click: back to ${fallback}`;
    label.addEventListener('dblclick', (event) => {
      event.preventDefault();
      if (field.disabled) return;
      if (id === 'scrubber') { goToFrame(0); return; }
      field.value = fallback;
      updateScrubber();
      setFrameSize();
      changed('high');
    });
  }
  $('scrubber').addEventListener('input', () => { updateScrubber(); replaceFrame(); changed('draft'); });
  $('scrubber').addEventListener('change', () => { updateScrubber(); replaceFrame(); changed('high', false, false); });
  $('play').addEventListener('click', play);
  document.querySelector('[name=undo]').addEventListener('click', undo);
  document.querySelector('[name=redo]').addEventListener('click', redo);
  document.querySelector('[name=reset]').addEventListener('click', reset);
  document.querySelector('[name=help]').addEventListener('click', () => $('help').showModal());
  $('tile-view').addEventListener('change', (event) => setTiled(event.target.checked));
  $('layer-file').addEventListener('change', (event) => { if (event.target.files[0]) useLayer(event.target.files[0]); });
  $('layer-reset').addEventListener('click', resetLayer);
  $('command-host').addEventListener('change', updateCommand);
  $('command-output').addEventListener('input', updateCommand);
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
  wireKeys();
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

async function start() {
  const [params, options, presets] = await Promise.all([
    fetch('/api/params').then((response) => response.json()),
    fetch('/api/options').then((response) => response.json()),
    fetch('/api/presets').then((response) => response.json()),
  ]);
  page.params = params;
  page.options = options.params;
  page.limits = options.limits;
  page.presets = presets;
  $('width').max = $('height').max = String(page.limits.maxSide);
  buildPanel();
  buildPresets();
  wirePage();
  // The address's state, as this entry of the history.
  // A reload or a return keeps its place among the page's entries; a new
  // visit starts them.
  const refused = applyState(location.search.slice(1));
  const returning = typeof history.state?.mosset === 'number';
  page.index = returning ? history.state.mosset : 0;
  page.top = returning ? Math.max(page.index, Number(sessionStorage.getItem('mosset-top') ?? 0)) : 0;
  sessionStorage.setItem('mosset-top', String(page.top));
  replaceFrame();
  updateHistoryButtons();
  await updateUi();
  await changed('high', false, false);
  if (refused.length) showError(`the address holds what the page cannot use: ${refused.join(', ')}`);
  document.body.dataset.ready = 'true';
}

start().catch((error) => showError(`the page could not start: ${error.message}`));
