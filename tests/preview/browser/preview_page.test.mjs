// The preview page in Debian's chromium, driven headless by playwright-core:
// controls from the module, UI updates, the image of exactly the state set
// (pixels and bytes equal to `mosset render`), play, and the latency from a
// slider change to the image on screen (printed, not asserted).
//
//   node preview_page.test.mjs       with MOSSET_BINARY set; optional:
//   MOSSET_PREVIEW_ALL_KINDS=1       latency of every pattern kind, not two
//   MOSSET_PREVIEW_SCREENSHOT=FILE   a PNG of the page, for docs/preview.md
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { chromium } from 'playwright-core';

const mosset = process.env.MOSSET_BINARY;
assert.ok(mosset, 'MOSSET_BINARY names the mosset command');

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
    viewport: { width: 1440, height: 860 },
  });
  const page = browser.pages()[0] ?? await browser.newPage();
  const consoleErrors = [];
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));

  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForFunction(() => document.getElementById('frame').dataset.query !== undefined);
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
  await page.waitForFunction(() => {
    const query = new URLSearchParams(document.getElementById('frame').dataset.query);
    return query.get('size') === '85.5' && query.get('pattern') === 'Plates' && query.get('tiling') === 'on' &&
      !query.has('quality') && document.getElementById('frame').complete;
  });
  const query = await page.$eval('#frame', (frame) => frame.dataset.query);
  execFileSync(mosset, ['render', '-q', ...renderArgs(query), '-o', join(scratch, 'expected.png')]);
  const expected = readFileSync(join(scratch, 'expected.png'));
  const comparison = await page.evaluate(async (expectedBase64) => {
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
  }, expected.toString('base64'));
  assert.deepEqual(comparison, { width: 960, height: 540, sameLength: true, differing: 0, sameBytes: true },
    `the shown frame of ${query} against mosset render`);
  pass(`the image of ${query} has the pixels of mosset render, its PNG download the bytes`);

  // The command the page offers renders that very frame.
  const words = (await page.textContent('#command')).match(/'(?:[^']|'\\'')*'|\S+/g)
    .map((word) => (word.startsWith("'") ? word.slice(1, -1).replace(/'\\''/g, "'") : word));
  assert.deepEqual(words.slice(0, 2), ['mosset', 'render']);
  assert.deepEqual(words.slice(-2), ['-o', 'frame.png']);
  execFileSync(mosset, [...words.slice(1, -2), '-q', '-o', join(scratch, 'command.png')]);
  assert.ok(readFileSync(join(scratch, 'command.png')).equals(expected), words.join(' '));
  pass('the offered command line renders the same PNG');

  // An image chosen (or dropped) becomes the input layer, as --input.
  execFileSync(mosset, ['render', '-q', '--pattern', 'tubular', '--width', '200', '--height', '120',
    '-o', join(scratch, 'layer.png')]);
  await page.setInputFiles('#layer-file', join(scratch, 'layer.png'));
  await page.waitForFunction(() => new URLSearchParams(document.getElementById('frame').dataset.query).has('layer'));
  const layerQuery = new URLSearchParams(await page.$eval('#frame', (frame) => frame.dataset.query));
  layerQuery.delete('layer');
  execFileSync(mosset, ['render', '-q', ...renderArgs(layerQuery.toString()), '--input', join(scratch, 'layer.png'),
    '-o', join(scratch, 'with-layer.png')]);
  const layerCheck = await page.evaluate(async (expectedBase64) => {
    const download = await (await fetch(document.getElementById('download-png').href)).arrayBuffer();
    const reference = Uint8Array.from(atob(expectedBase64), (c) => c.charCodeAt(0));
    const shown = new Uint8Array(download);
    return { width: document.getElementById('frame').naturalWidth,
      sameBytes: shown.length === reference.length && shown.every((byte, i) => byte === reference[i]),
      command: document.getElementById('command').textContent };
  }, readFileSync(join(scratch, 'with-layer.png')).toString('base64'));
  assert.equal(layerCheck.width, 200);
  assert.ok(layerCheck.sameBytes, 'the frame on the chosen layer is mosset render --input');
  assert.match(layerCheck.command, / --input layer\.png /);
  await page.click('#layer-reset');
  await page.waitForFunction(() => !new URLSearchParams(document.getElementById('frame').dataset.query).has('layer'));
  pass('a chosen image is the input layer, as --input');

  // Play: the scrubber advances and each drawn frame is its frame number.
  await page.check('#tile-view');
  assert.equal(await page.locator('#tiles img').count(), 9);
  await page.click('#play');
  await page.waitForFunction(() => Number(new URLSearchParams(document.getElementById('frame').dataset.query).get('frames')) >= 4);
  await page.click('#play');
  const played = await page.$eval('#frame', (frame) => new URLSearchParams(frame.dataset.query).get('frames'));
  assert.ok(Number(await page.textContent('#frame-number')) >= Number(played));
  pass(`play draws frames 1 to ${played} in the 3 x 3 tiling view`);

  if (process.env.MOSSET_PREVIEW_SCREENSHOT) {
    await page.waitForTimeout(300);
    await page.screenshot({ path: process.env.MOSSET_PREVIEW_SCREENSHOT, fullPage: true });
  }
  await page.uncheck('#tile-view');
  await page.uncheck('input[name=tiling]');

  // Latency: a slider let go (final frame) and dragged (draft), per kind.
  const kinds = process.env.MOSSET_PREVIEW_ALL_KINDS
    ? await page.$$eval('select[name=pattern] option', (options) => options.map((option) => option.value))
    : ['Bubbles', 'Tubular'];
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
