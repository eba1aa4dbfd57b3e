// The preview page in Debian's chromium, driven headless by playwright-core
// as a user drives it (clicks, typing, keys): controls from the module with
// the names people read, UI updates, the image of exactly the state set
// (pixels and bytes equal to `mosset render`), the address as the state
// (a second page, Back and Forward), undo and redo by keys, Reset, the
// keys, the shipped presets, every host's command equal to `mosset
// command`, the input layer, the layout at 1280 x 800 and at 600 px, and
// the latency from a slider change to the image on screen (printed, not
// asserted).
//
//   node preview_page.test.mjs       with MOSSET_BINARY set; optional:
//   MOSSET_PREVIEW_ALL_KINDS=1       latency of every pattern kind, not two
//   MOSSET_PREVIEW_SCREENSHOTS=DIR   where the screenshots go (default: here)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

const mosset = process.env.MOSSET_BINARY;
assert.ok(mosset, 'MOSSET_BINARY names the mosset command');
const screenshots = process.env.MOSSET_PREVIEW_SCREENSHOTS ?? process.cwd();

function onPath(name) {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    try {
      const path = join(folder, name);
      execFileSync('test', ['-x', path]);
      return path;
    } catch { /* not here */ }
  }
  return null;
}

const scratch = mkdtempSync(join(tmpdir(), 'mosset-preview-'));
const checks = [];
function pass(what) { checks.push(what); console.log(`ok - ${what}`); }

// The server, on a free port; its first line names the address.
function startServer() {
  const server = spawn(mosset, ['preview', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const found = text.match(/http:\/\/[^\s]+\//);
      if (found) resolve(found[0]);
    });
    server.on('exit', (code) => reject(new Error(`mosset preview ended with ${code} before listening`)));
  });
  return { server, address };
}

function percentile(sorted, fraction) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1)];
}

// Render options of a page query as `mosset render` arguments.
function renderArgs(query) {
  const args = [];
  for (const [key, value] of new URLSearchParams(query)) args.push(`--${key}`, value);
  return args;
}

// Shell words as the page quotes them: bare, or in single quotes with '\''.
function shellWords(text) {
  return text.match(/'(?:[^']|'\\'')*'|\S+/g)
    .map((word) => (word.startsWith("'") ? word.slice(1, -1).replace(/'\\''/g, "'") : word));
}

const frameQuery = (page) => page.$eval('#frame', (frame) => frame.dataset.query);
const addressQuery = (page) => new URLSearchParams(new URL(page.url()).search);

// Waits until the drawn frame's query passes `test` (a URLSearchParams
// predicate run in the page).
async function waitForFrame(page, test) {
  await page.waitForFunction(`(() => {
    const frame = document.getElementById('frame');
    return frame.complete && frame.dataset.query !== undefined &&
      (${test})(new URLSearchParams(frame.dataset.query));
  })()`);
}

// Every control's value, by name, as a user sees the panel.
const panelValues = (page) => page.$$eval('#controls [name], #scrubber', (inputs) =>
  inputs.filter((input) => input.type !== 'file' && input.tagName !== 'BUTTON')
    .map((input) => `${input.name}=${input.type === 'checkbox' ? input.checked : input.value}`));

// The shown frame's pixels and its PNG download against a PNG file.
async function compareWithPng(page, file) {
  return page.evaluate(async (expectedBase64) => {
    const frame = document.getElementById('frame');
    const download = document.getElementById('download-png').href;
    const shown = new Uint8Array(await (await fetch(download)).arrayBuffer());
    const reference = Uint8Array.from(atob(expectedBase64), (c) => c.charCodeAt(0));
    const pixels = async (image) => {
      await image.decode();
      const canvas = new OffscreenCanvas(image.naturalWidth, image.naturalHeight);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, canvas.width, canvas.height).data;
    };
    const referenceImage = new Image();
    referenceImage.src = URL.createObjectURL(new Blob([reference], { type: 'image/png' }));
    const a = await pixels(frame);
    const b = await pixels(referenceImage);
    let differing = 0;
    for (let i = 0; i < Math.max(a.length, b.length); ++i) if (a[i] !== b[i]) ++differing;
    const sameBytes = shown.length === reference.length && shown.every((byte, i) => byte === reference[i]);
    return { width: frame.naturalWidth, height: frame.naturalHeight, sameLength: a.length === b.length, differing, sameBytes };
  }, readFileSync(file).toString('base64'));
}

async function openPage(browser, url, consoleErrors) {
  const page = await browser.newPage();
  page.on('console', (message) => {
    // The refused upload is one on purpose.
    const refusedUpload = message.location().url.endsWith('/api/layer');
    if (message.type() === 'error' && !refusedUpload) consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForFunction(() => document.getElementById('frame').dataset.query !== undefined);
  return page;
}

// Labels that show less than their text.
const cutLabels = (page) => page.$$eval('label, legend, #preset-list span, button', (nodes) => nodes
  .filter((node) => node.offsetParent !== null && node.closest('dialog') === null)
  .filter((node) => node.scrollWidth > node.clientWidth + 1 || node.scrollHeight > node.clientHeight + 1 ||
    getComputedStyle(node).textOverflow === 'ellipsis')
  .map((node) => node.textContent.trim()));

const { server, address } = startServer();
let browser;
try {
  const url = await address;
  const executablePath = onPath('chromium') ?? onPath('chromium-browser');
  assert.ok(executablePath, 'chromium is on PATH (scripts/install-deps.sh test)');
  browser = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath,
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  const consoleErrors = [];
  for (const blank of browser.pages()) await blank.close();
  const page = await openPage(browser, url, consoleErrors);
  pass('the page loads and draws its first frame');

  // Controls come from the registry; every parameter option has one.
  const names = await page.$$eval('#params [name]', (inputs) => [...new Set(inputs.map((input) => input.name))]);
  for (const name of ['pattern', 'invert', 'contrast', 'overflow', 'disperse', 'size', 'offset', 'tiling',
    'cells-horizontal', 'cells-vertical', 'evolution', 'cycle-evolution', 'cycle', 'seed']) {
    assert.ok(names.includes(name), `a control named ${name} (have ${names})`);
  }
  assert.deepEqual(await page.$eval('input[type=range][name=size]', (s) => [s.min, s.max]), ['10', '500']);
  assert.deepEqual(await page.$eval('input[type=number][name=size]', (s) => [s.min, s.max]), ['2', '2000']);
  pass('one control per parameter option, sliders with the slider range, boxes with the valid range');

  // The names people read, whole.
  const labelOf = (name) => page.$eval(`#ctl-${name}`, (input) => input.labels[0].textContent);
  assert.equal(await labelOf('pattern'), 'Pattern');
  assert.equal(await labelOf('contrast'), 'Contrast');
  assert.equal(await labelOf('invert'), 'Invert');
  assert.match(await labelOf('cycle'), /^Cycle \(revolutions\)$/);
  assert.deepEqual(await cutLabels(page), [], 'labels cut off at 1280 x 800');
  pass('labels are the names people read, none cut off');

  // The contextual slider takes the name the module gives it.
  await page.selectOption('select[name=pattern]', 'Plates');
  const sharpness = page.getByLabel('Sharpness', { exact: true });
  await sharpness.waitFor();
  assert.equal(await sharpness.getAttribute('type'), 'range');
  assert.equal(await sharpness.getAttribute('name'), 'contrast');
  pass('Plates: the contextual slider is labelled Sharpness');

  const cellInputs = page.locator('[name=cells-horizontal], [name=cells-vertical]');
  for (const input of await cellInputs.all()) assert.ok(await input.isDisabled(), 'cell counts start disabled');
  await page.check('input[name=tiling]');
  await page.waitForFunction(() => [...document.querySelectorAll('[name=cells-horizontal], [name=cells-vertical]')]
    .every((input) => !input.disabled));
  pass('tiling on: Cells Horizontal and Vertical are enabled');

  // Size as a slider is let go: the final frame of exactly that state.
  await page.$eval('input[type=range][name=size]', (slider) => {
    slider.value = '85.5';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    slider.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await waitForFrame(page, `(q) => q.get('size') === '85.5' && q.get('pattern') === 'plates' &&
    q.get('tiling') === 'on' && !q.has('quality')`);
  const query = await frameQuery(page);
  execFileSync(mosset, ['render', '-q', ...renderArgs(query), '-o', join(scratch, 'expected.png')]);
  assert.deepEqual(await compareWithPng(page, join(scratch, 'expected.png')),
    { width: 960, height: 540, sameLength: true, differing: 0, sameBytes: true },
    `the shown frame of ${query} against mosset render`);
  pass(`the image of ${query} has the pixels of mosset render, its PNG download the bytes`);

  // The address holds what differs from the page's defaults, in option names.
  assert.equal(addressQuery(page).toString(), 'pattern=plates&size=85.5&tiling=on');
  const second = await openPage(browser, page.url(), consoleErrors);
  await waitForFrame(second, `(q) => q.get('size') === '85.5'`);
  assert.deepEqual(await panelValues(second), await panelValues(page));
  assert.equal(await frameQuery(second), query);
  assert.equal(await second.getByLabel('Sharpness', { exact: true }).getAttribute('name'), 'contrast');
  await second.close();
  pass('the address opened in a second page restores every control and the frame');

  // Back and Forward step through the changes.
  await page.goBack();
  await waitForFrame(page, `(q) => !q.has('size') && q.get('tiling') === 'on'`);
  assert.equal(await page.inputValue('input[type=number][name=size]'), '60');
  await page.goBack();
  await waitForFrame(page, `(q) => !q.has('tiling') && q.get('pattern') === 'plates'`);
  assert.ok(!(await page.isChecked('input[name=tiling]')));
  await page.goForward();
  await page.goForward();
  await waitForFrame(page, `(q) => q.get('size') === '85.5' && q.get('tiling') === 'on'`);
  pass('Back and Forward step through the changes');

  // Undo and redo by keys, from anywhere on the page; a drag is one step.
  const sizeBox = page.locator('input[type=number][name=size]');
  await sizeBox.fill('120');
  await sizeBox.press('Enter');
  await waitForFrame(page, `(q) => q.get('size') === '120'`);
  const slider = page.locator('input[type=range][name=contrast]');
  const box = await slider.boundingBox();
  await page.mouse.move(box.x + 4, box.y + box.height / 2);
  await page.mouse.down();
  for (let step = 1; step <= 5; ++step) await page.mouse.move(box.x + box.width * step / 10, box.y + box.height / 2);
  await page.mouse.up();
  await waitForFrame(page, `(q) => q.has('contrast') && !q.has('quality')`);
  const dragged = addressQuery(page).get('contrast');
  await page.keyboard.press('Control+z');
  await waitForFrame(page, `(q) => !q.has('contrast') && q.get('size') === '120'`);
  await page.keyboard.press('Control+z');
  await waitForFrame(page, `(q) => q.get('size') === '85.5'`);
  assert.equal(await sizeBox.inputValue(), '85.5');
  await page.keyboard.press('Control+Shift+z');
  await waitForFrame(page, `(q) => q.get('size') === '120'`);
  await page.keyboard.press('Control+y');
  await waitForFrame(page, `(q) => q.get('contrast') === '${dragged}'`);
  assert.equal(addressQuery(page).get('contrast'), dragged);
  // A value typed but not entered is what Ctrl+Z takes back, in the box too.
  await sizeBox.fill('300');
  await sizeBox.press('Control+z');
  assert.equal(await sizeBox.inputValue(), '120');
  await sizeBox.press('Tab');
  await page.waitForTimeout(100);
  assert.equal(new URLSearchParams(await frameQuery(page)).get('size'), '120');
  pass('Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y undo and redo, a drag as one step, a typed value too');

  // Reset: one control by a double-click on its label, then everything.
  await page.dblclick('label[for="ctl-size"]');
  await waitForFrame(page, `(q) => !q.has('size') && q.get('pattern') === 'plates'`);
  await page.click('[name=reset]');
  await waitForFrame(page, `(q) => !q.has('pattern') && !q.has('contrast') && !q.has('tiling')`);
  assert.equal(addressQuery(page).toString(), '');
  assert.equal(await page.inputValue('select[name=pattern]'), 'bubbles');
  await page.getByLabel('Contrast', { exact: true }).waitFor();
  await page.keyboard.press('Control+z');
  await waitForFrame(page, `(q) => q.get('pattern') === 'plates' && q.get('tiling') === 'on'`);
  pass('a label double-clicked resets its control, Reset every control, and both undo');

  // Keys: Space plays and pauses, Left and Right step, Home goes to 0; ?
  // lists them.
  await page.click('h1');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await waitForFrame(page, `(q) => q.get('frames') === '2'`);
  await page.keyboard.press('ArrowLeft');
  await waitForFrame(page, `(q) => q.get('frames') === '1'`);
  assert.equal(await page.inputValue('[name=frame]'), '1');
  await page.keyboard.press('Space');
  await waitForFrame(page, `(q) => Number(q.get('frames')) >= 4`);
  await page.keyboard.press('Space');
  assert.equal(await page.textContent('#play'), 'Play');
  const stopped = await page.inputValue('[name=frame]');
  await page.waitForTimeout(200);
  assert.equal(await page.inputValue('[name=frame]'), stopped, 'Space paused');
  assert.equal(addressQuery(page).get('frames'), stopped, 'the address follows the playhead');
  await page.keyboard.press('Home');
  await waitForFrame(page, `(q) => !q.has('frames')`);
  await page.keyboard.press('?');
  assert.ok(await page.isVisible('#help'));
  assert.match(await page.textContent('#help'), /Space[\s\S]*Home[\s\S]*Ctrl/);
  await page.keyboard.press('Escape');
  assert.ok(!(await page.isVisible('#help')));
  pass('Space plays and pauses, Left and Right step a frame, Home goes to 0, ? lists the keys');

  // Shipped presets, with thumbnails: choosing one is `--preset NAME`.
  const shipped = execFileSync(mosset, ['presets']).toString().trim().split('\n').map((line) => line.split(' ')[0]);
  const offered = await page.$$eval('[name=preset]', (buttons) => buttons.map((button) => button.value));
  assert.deepEqual(offered, shipped);
  assert.ok(offered.length >= 8, `${offered.length} presets`);
  await page.waitForFunction(() => [...document.querySelectorAll('#preset-list img')]
    .every((image) => image.complete && image.naturalWidth === 160));
  await page.click('[name=preset][value=honeycomb]');
  await waitForFrame(page, `(q) => q.get('pattern') === 'pillow' && !q.has('tiling')`);
  assert.equal(await page.getAttribute('[name=preset][value=honeycomb]', 'aria-pressed'), 'true');
  execFileSync(mosset, ['render', '-q', '--preset', 'honeycomb', '--width', '960', '--height', '540',
    '--evolution-speed', '90', '-o', join(scratch, 'honeycomb.png')]);
  assert.equal((await compareWithPng(page, join(scratch, 'honeycomb.png'))).sameBytes, true);
  pass(`${offered.length} shipped presets offered with thumbnails; honeycomb is mosset render --preset honeycomb`);

  // Every host's command; ffmpeg, melt and gst as `mosset command` prints them.
  await page.selectOption('select[name=pattern]', 'Crystals HQ');
  await page.locator('input[type=number][name=size]').fill('37.5');
  await page.locator('input[type=number][name=size]').press('Enter');
  await waitForFrame(page, `(q) => q.get('size') === '37.5'`);
  const state = new URLSearchParams(await frameQuery(page));
  const words = shellWords(await page.textContent('#command'));
  assert.deepEqual(words.slice(0, 2), ['mosset', 'render']);
  assert.deepEqual(words.slice(-2), ['-o', 'frame.png']);
  execFileSync(mosset, [...words.slice(1, -2), '-q', '-o', join(scratch, 'command.png')]);
  execFileSync(mosset, ['render', '-q', ...renderArgs(state.toString()), '-o', join(scratch, 'state.png')]);
  assert.ok(readFileSync(join(scratch, 'command.png')).equals(readFileSync(join(scratch, 'state.png'))), words.join(' '));
  for (const [host, output] of [['ffmpeg', 'clip.mp4'], ['melt', 'frame.png'], ['gst', 'frames_####.png']]) {
    await page.selectOption('[name=host]', host);
    await page.fill('[name=output]', output);
    const args = renderArgs(state.toString());
    if (!/\.png$/.test(output) || output.includes('#')) {
      args.splice(args.indexOf('--frames') >= 0 ? args.indexOf('--frames') : args.length, 2);
      args.push('--frames', `0-${await page.getAttribute('[name=frame]', 'max')}`);
    }
    const expected = execFileSync(mosset, ['command', host, ...args, '-o', output]).toString().trim();
    await page.waitForFunction((text) => document.getElementById('command').textContent === text, expected);
  }
  await page.selectOption('[name=host]', 'python');
  await page.fill('[name=output]', 'frame.png');
  const python = await page.textContent('#command');
  assert.match(python, /^import mosset\nimage = mosset\.render\(/);
  assert.match(python, /\(pattern="crystals-hq", .*size=37\.5, /);
  assert.match(python, /width=960, height=540/);
  if (process.env.MOSSET_PYTHON_PATH) {
    // The call renders the frame's pixels.
    const script = `${python}\nimport sys\nsys.stdout.buffer.write(image.tobytes())\n`;
    const rgba = execFileSync('/usr/bin/python3', ['-c', script],
      { env: { ...process.env, PYTHONPATH: process.env.MOSSET_PYTHON_PATH }, maxBuffer: 1 << 26 });
    const differing = await page.evaluate(async ({ png, pixels }) => {
      const bytes = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const image = new Image();
      image.src = URL.createObjectURL(new Blob([bytes(png)], { type: 'image/png' }));
      await image.decode();
      const canvas = new OffscreenCanvas(image.naturalWidth, image.naturalHeight);
      canvas.getContext('2d').drawImage(image, 0, 0);
      const expected = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      const got = bytes(pixels);
      if (got.length !== expected.length) return `${got.length} bytes, not ${expected.length}`;
      return expected.reduce((count, byte, i) => count + (byte !== got[i]), 0);
    }, { png: readFileSync(join(scratch, 'state.png')).toString('base64'), pixels: rgba.toString('base64') });
    assert.equal(differing, 0, 'the Python call renders the frame');
  } else {
    console.log('skip - the Python call run: no MOSSET_PYTHON_PATH');
  }
  await page.selectOption('[name=host]', 'render');
  pass('the command for mosset render renders the frame; ffmpeg, melt and gst are mosset command\'s; the Python call');

  // An image chosen (or dropped) becomes the input layer, as --input; the
  // fields follow its size and its name is shown. A failed one says why.
  await page.click('[name=reset]');
  execFileSync(mosset, ['render', '-q', '--pattern', 'tubular', '--width', '200', '--height', '120',
    '-o', join(scratch, 'layer.png')]);
  await page.setInputFiles('#layer-file', join(scratch, 'layer.png'));
  await waitForFrame(page, `(q) => q.has('layer')`);
  const layerQuery = new URLSearchParams(await frameQuery(page));
  layerQuery.delete('layer');
  execFileSync(mosset, ['render', '-q', ...renderArgs(layerQuery.toString()), '--input', join(scratch, 'layer.png'),
    '-o', join(scratch, 'with-layer.png')]);
  const layerCheck = await compareWithPng(page, join(scratch, 'with-layer.png'));
  assert.equal(layerCheck.width, 200);
  assert.ok(layerCheck.sameBytes, 'the frame on the chosen layer is mosset render --input');
  assert.match(await page.textContent('#command'), / --input layer\.png /);
  assert.deepEqual([await page.inputValue('#width'), await page.inputValue('#height')], ['200', '120']);
  assert.match(await page.textContent('#layer-name'), /layer\.png, 200 × 120/);
  writeFileSync(join(scratch, 'notes.png'), 'not an image');
  await page.setInputFiles('#layer-file', join(scratch, 'notes.png'));
  await page.waitForSelector('#layer-error:not([hidden])');
  const why = await page.textContent('#layer-error');
  assert.match(why, /^notes\.png was not loaded: \S.{8,}/);
  assert.doesNotMatch(why, /dropped image|mosset:/);
  await page.click('#layer-reset');
  await waitForFrame(page, `(q) => !q.has('layer') && q.get('width') === '200'`);
  await page.dblclick('label[for=width]');
  await page.dblclick('label[for=height]');
  await waitForFrame(page, `(q) => q.get('width') === '960' && q.get('height') === '540'`);
  pass(`a chosen image is the input layer, Width and Height follow it, its name is shown; a bad one: "${why}"`);

  // 1280 x 800: the export within reach, nothing cut off.
  await page.click('[name=preset][value=stained-glass]');
  await waitForFrame(page, `(q) => q.get('pattern') === 'crystallize-hq'`);
  for (const selector of ['#copy-command', '#download-png', '#download-preset', '#export']) {
    const where = await page.locator(selector).boundingBox();
    assert.ok(where && where.y >= 0 && where.y + where.height <= 800 && where.x + where.width <= 1280,
      `${selector} in view at 1280 x 800: ${JSON.stringify(where)}`);
  }
  await page.waitForTimeout(200);
  await page.screenshot({ path: join(screenshots, 'preview-1280.png') });
  pass('at 1280 x 800 the toolbar and the export block are in view');

  // 600 px: the controls stack under the image, which keeps the page's width.
  await page.setViewportSize({ width: 600, height: 900 });
  await page.waitForTimeout(100);
  const narrow = await page.evaluate(() => {
    const frame = document.getElementById('frame').getBoundingClientRect();
    const controls = document.getElementById('controls').getBoundingClientRect();
    return { frame: frame.width, controlsTop: controls.top, frameBottom: frame.bottom,
      page: document.documentElement.clientWidth, scrollWidth: document.documentElement.scrollWidth };
  });
  assert.ok(narrow.frame >= narrow.page - 40, `the image is ${narrow.frame} px wide on a ${narrow.page} px page`);
  assert.ok(narrow.controlsTop >= narrow.frameBottom, 'the controls are under the image');
  assert.ok(narrow.scrollWidth <= narrow.page, 'nothing is wider than the page');
  assert.deepEqual(await cutLabels(page), [], 'labels cut off at 600 px');
  await page.screenshot({ path: join(screenshots, 'preview-600.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 800 });
  pass(`at 600 px the image is ${Math.round(narrow.frame)} px wide and the controls stack under it`);

  // The tiling view shows nine copies while it plays.
  await page.click('[name=reset]');
  await page.check('#tile-view');
  assert.equal(await page.locator('#tiles img').count(), 9);
  await page.click('#play');
  await waitForFrame(page, `(q) => Number(q.get('frames')) >= 4`);
  await page.click('#play');
  await page.uncheck('#tile-view');
  pass('play in the 3 x 3 tiling view');

  // Latency: a slider let go (final frame) and dragged (draft), per kind.
  const kinds = process.env.MOSSET_PREVIEW_ALL_KINDS
    ? await page.$$eval('select[name=pattern] option', (options) => options.map((option) => option.value))
    : ['bubbles', 'tubular'];
  const samples = Number(process.env.MOSSET_PREVIEW_SAMPLES ?? 20);
  for (const kind of kinds) {
    await page.selectOption('select[name=pattern]', kind);
    for (const quality of ['high', 'draft']) {
      const times = [];
      for (let i = 0; i < samples; ++i) {
        const size = (40 + i * 1.5 + (quality === 'draft' ? 0.25 : 0)).toFixed(2);
        const ms = await page.evaluate(async ({ size, quality }) => {
          const slider = document.querySelector('input[type=range][name=size]');
          const frame = document.getElementById('frame');
          const count = window.mossetLatencies.length;
          slider.value = size;
          slider.dispatchEvent(new Event('input', { bubbles: true }));
          if (quality === 'high') slider.dispatchEvent(new Event('change', { bubbles: true }));
          const want = String(Number(slider.value));
          for (;;) {
            await new Promise(requestAnimationFrame);
            const query = new URLSearchParams(frame.dataset.query);
            const latest = window.mossetLatencies.at(-1);
            if (window.mossetLatencies.length > count && query.get('size') === want &&
                (query.get('quality') ?? 'high') === quality && latest.quality === quality) return latest;
          }
        }, { size, quality });
        times.push(ms.ms);
        if (process.env.MOSSET_PREVIEW_DEBUG) console.log(JSON.stringify(ms));
      }
      times.sort((a, b) => a - b);
      console.log(`latency ${kind} ${quality} 960x540: median ${percentile(times, 0.5).toFixed(1)} ms, ` +
        `95th percentile ${percentile(times, 0.95).toFixed(1)} ms (${samples} changes)`);
    }
  }

  assert.deepEqual(consoleErrors, [], 'no console errors');
  pass('no console errors');
} finally {
  if (browser) await browser.close();
  const ended = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  server.kill('SIGINT');
  const { code } = await ended;
  rmSync(scratch, { recursive: true, force: true });
  assert.equal(code, 0, 'mosset preview ends with status 0 on Ctrl-C');
}
console.log(`${checks.length} checks passed`);
