/*
 * Holds the page's style sheet and its browser script as string constants. The script runs once,
 * at load, so the elements it looks up by id and the JSON block "config-data" must already stand
 * in the page. One half hides records and steps by text, kind and problem mark. The other walks
 * the steps in order, carrying each function's last given space forward by key, so a step without
 * a space shows the earlier one. Steps are chosen by position from 0. The first filter pass and
 * drawing come before the link's hash is applied, and data-ready is set last.
 */
#include "render/page_assets.h"

namespace ferro::sim {

// The script relies on class names here: "hidden" works through the display rules for steps and
// records, and the byte table's cells take "changed" or "written", never both, so the order of
// those two rules doesn't matter. The legend repeats their colours and must be changed with them.
// The pre-wrap rules keep the line breaks in a record's or pop-up's text, which would otherwise
// run together. A pop-up's buttons are styled spans, a picture of buttons rather than controls.
// The raw string ends at its own css delimiter, so quotes and brackets inside need no escapes.
const char kPageStyle[] = R"css(
body { font-family: sans-serif; margin: 0 auto; max-width: 80rem; padding: 0 1rem 4rem; color: #222; }
header { position: sticky; top: 0; background: #fff; border-bottom: 1px solid #ccc; padding: .5rem 0; z-index: 2; }
h1 { font-size: 1.4rem; margin: .3rem 0; }
h2 { font-size: 1.2rem; margin-top: 2rem; border-bottom: 1px solid #ddd; }
h3 { font-size: 1rem; margin: 0 0 .3rem; font-family: monospace; }
nav a { margin-right: 1rem; }
.verdict { font-family: monospace; margin: .2rem 0; }
#filters { display: flex; flex-wrap: wrap; gap: .4rem 1rem; align-items: center; margin: .5rem 0 1rem; }
#filters input[type=search] { min-width: 20rem; }
.kind-choice { font-family: monospace; font-size: .9rem; }
.step { border: 1px solid #ddd; border-radius: 4px; padding: .5rem .7rem; margin: .6rem 0; }
.step.hidden, .record.hidden { display: none; }
.records { list-style: none; margin: 0; padding: 0; }
.record { display: flex; font-family: monospace; font-size: .85rem; white-space: pre-wrap; padding: 1px 0; }
.record .kind { flex: 0 0 6rem; color: #555; }
.record .text { flex: 1; }
.record.problem { background: #fde2e2; }
.record.problem .kind { color: #a00; font-weight: bold; }
.empty { color: #888; font-style: italic; margin: 0; }
.step-links { font-size: .85rem; margin: .3rem 0 0; }
figure { margin: .5rem 0; overflow-x: auto; }
figcaption { font-size: .9rem; color: #444; }
figure svg { max-width: 100%; height: auto; }
pre.summary { font-size: .85rem; background: #f7f7f7; padding: .5rem; overflow-x: auto; }
.note { color: #a60; }
.space { margin: .8rem 0 1.2rem; }
.space h4 { font-family: monospace; font-size: .9rem; margin: 0 0 .2rem; }
.space table { border-collapse: collapse; font-family: monospace; font-size: .8rem; }
.space td, .space th { padding: 0 .25rem; text-align: center; }
.space th { color: #888; font-weight: normal; }
.space td.changed { background: #ffd54f; font-weight: bold; }
.space td.written { background: #e3f0ff; }
.space td.header-byte { color: #000; }
.space td.device-byte { color: #777; }
.legend span { padding: 0 .4rem; font-family: monospace; }
.legend .changed { background: #ffd54f; font-weight: bold; }
.legend .written { background: #e3f0ff; }
.gone { font-family: monospace; font-size: .9rem; color: #a00; }
.popup { display: inline-block; min-width: 22rem; max-width: 36rem; margin: .5rem 0; border: 2px solid;
         border-color: #fff #404040 #404040 #fff; background: #d4d0c8; font-family: Tahoma, sans-serif;
         font-size: .85rem; box-shadow: 1px 1px 0 #000; }
.popup .caption { background: linear-gradient(to right, #0a246a, #a6caf0); color: #fff; font-weight: bold;
                  padding: 2px 4px; display: flex; justify-content: space-between; }
.popup .caption .close { background: #d4d0c8; color: #000; border: 1px solid; border-color: #fff #404040 #404040 #fff;
                         font-size: .7rem; padding: 0 4px; }
.popup .body { display: flex; gap: .8rem; padding: .8rem .8rem .3rem; }
.popup .icon { flex: 0 0 2rem; height: 2rem; border-radius: 50%; color: #fff; font-weight: bold; font-size: 1.3rem;
               display: flex; align-items: center; justify-content: center; }
.popup .icon.error { background: #d00; }
.popup .icon.warning { background: #e8b000; border-radius: 0; clip-path: polygon(50% 0, 100% 100%, 0 100%); color: #000; }
.popup .icon.information { background: #2050d0; }
.popup .icon.question { background: #2050d0; }
.popup .message { white-space: pre-wrap; }
.popup .buttons { display: flex; justify-content: center; gap: .5rem; padding: .4rem 0 .7rem; }
.popup .buttons span { min-width: 5rem; text-align: center; border: 1px solid; border-color: #fff #404040 #404040 #fff;
                       padding: 2px 0; }
.popup-when { font-size: .85rem; color: #444; margin: 0; }
)css";

// Filters the steps' records, and draws the configuration spaces of the chosen step from the
// data block: each function's bytes as the step left them, the changed ones marked.
const char kPageScript[] = R"js(
(function () {
  'use strict';
  const text = document.getElementById('filter-text');
  const problemsOnly = document.getElementById('filter-problems');
  const kinds = Array.from(document.querySelectorAll('.kind-choice input'));
  const count = document.getElementById('filter-count');
  const steps = Array.from(document.querySelectorAll('.step'));

  function applyFilter() {
    const wanted = text.value.trim().toLowerCase();
    const shownKinds = new Set(kinds.filter(k => k.checked).map(k => k.value));
    let records = 0, total = 0;
    for (const step of steps) {
      const heading = step.querySelector('h3').textContent.toLowerCase();
      let shown = 0;
      for (const record of step.querySelectorAll('.record')) {
        ++total;
        const ok = shownKinds.has(record.dataset.kind) &&
                   (!problemsOnly.checked || record.classList.contains('problem')) &&
                   (wanted === '' || record.textContent.toLowerCase().includes(wanted) || heading.includes(wanted));
        record.classList.toggle('hidden', !ok);
        if (ok) ++shown;
      }
      const filtering = wanted !== '' || problemsOnly.checked || shownKinds.size !== kinds.length;
      step.classList.toggle('hidden', filtering && shown === 0 && !(wanted !== '' && heading.includes(wanted)));
      records += shown;
    }
    count.textContent = records + ' of ' + total + ' records shown';
  }
  text.addEventListener('input', applyFilter);
  problemsOnly.addEventListener('change', applyFilter);
  for (const k of kinds) k.addEventListener('change', applyFilter);
  document.getElementById('filter-all').addEventListener('click', function () {
    for (const k of kinds) k.checked = true;
    applyFilter();
  });
  document.getElementById('filter-none').addEventListener('click', function () {
    for (const k of kinds) k.checked = false;
    applyFilter();
  });

  const data = JSON.parse(document.getElementById('config-data').textContent);
  const select = document.getElementById('config-step');
  const changedOnly = document.getElementById('config-changed-only');
  const view = document.getElementById('config-view');

  // Each function's space as every step left it: a step gives a space only when it changed.
  const spacesAfter = [];
  const latest = new Map();
  data.steps.forEach(function (step, i) {
    const here = new Map();
    for (const f of step.functions) {
      if (f.space !== undefined) latest.set(f.key, f.space);
      here.set(f.key, latest.get(f.key));
    }
    spacesAfter[i] = here;
    const option = document.createElement('option');
    option.value = String(i);
    option.textContent = step.heading;
    select.appendChild(option);
  });

  function hex2(n) { return n.toString(16).padStart(2, '0'); }

  function registerName(header, offset) {
    const names = data.layouts[String(header)] || data.layouts['0'];
    return offset < names.length ? (names[offset] || 'reserved') : 'device-specific';
  }

  function drawSpace(step, i, f) {
    const space = spacesAfter[i].get(f.key);
    const box = document.createElement('div');
    box.className = 'space';
    box.dataset.key = f.key;
    const title = document.createElement('h4');
    title.textContent = (f.bdf || '(not reachable)') + '  ' + f.label + (f.appeared ? '  (appeared in this step)' : '') +
                        (f.changed.length ? '  ' + f.changed.length + ' bytes changed' : '');
    box.appendChild(title);
    if (!space) { view.appendChild(box); return; }
    const changed = new Set(f.changed), written = new Set(f.written);
    const before = f.appeared ? f.power_on : (i > 0 ? spacesAfter[i - 1].get(f.key) : null);
    const table = document.createElement('table');
    const head = table.insertRow();
    head.appendChild(document.createElement('th'));
    for (let c = 0; c < 16; ++c) {
      const th = document.createElement('th');
      th.textContent = c.toString(16);
      head.appendChild(th);
    }
    for (let row = 0; row < 16; ++row) {
      const tr = table.insertRow();
      const th = document.createElement('th');
      th.textContent = hex2(row * 16);
      tr.appendChild(th);
      for (let c = 0; c < 16; ++c) {
        const offset = row * 16 + c;
        const td = tr.insertCell();
        const value = space.substr(offset * 2, 2);
        td.textContent = value;
        td.className = offset < 64 ? 'header-byte' : 'device-byte';
        let tip = '0x' + hex2(offset) + ' ' + registerName(f.header, offset) + ': 0x' + value;
        if (changed.has(offset)) {
          td.classList.add('changed');
          if (before) tip += ' (was 0x' + before.substr(offset * 2, 2) + ')';
        } else if (written.has(offset)) {
          td.classList.add('written');
          tip += ' (written, unchanged)';
        }
        td.title = tip;
      }
    }
    box.appendChild(table);
    view.appendChild(box);
  }

  function drawStep() {
    view.textContent = '';
    const i = Number(select.value);
    const step = data.steps[i];
    if (!step) return;
    let drawn = 0;
    for (const f of step.functions) {
      if (changedOnly.checked && !f.changed.length && !f.appeared && !f.written.length) continue;
      drawSpace(step, i, f);
      ++drawn;
    }
    for (const g of step.gone) {
      const p = document.createElement('p');
      p.className = 'gone';
      p.textContent = (g.bdf || '(not reachable)') + '  ' + g.label + ' left the machine in this step.';
      view.appendChild(p);
      ++drawn;
    }
    if (!drawn) {
      const p = document.createElement('p');
      p.className = 'empty';
      p.textContent = 'No function\'s configuration space was written in this step.';
      view.appendChild(p);
    }
  }
  select.addEventListener('change', drawStep);
  changedOnly.addEventListener('change', drawStep);

  // A link can say what to show: #config-N the configuration spaces after step N,
  // #filter=TEXT the records containing TEXT, #problems the problems only.
  function fromHash() {
    const config = /^#config-(\d+)$/.exec(location.hash);
    if (config && data.steps[Number(config[1])]) {
      select.value = config[1];
      drawStep();
      document.getElementById('config').scrollIntoView();
    }
    const filter = /^#filter=(.*)$/.exec(location.hash);
    if (filter) {
      text.value = decodeURIComponent(filter[1]);
      applyFilter();
    }
    if (location.hash === '#problems') {
      problemsOnly.checked = true;
      applyFilter();
    }
  }
  window.addEventListener('hashchange', fromHash);

  applyFilter();
  if (data.steps.length) {
    select.value = '0';
    drawStep();
  }
  fromHash();
  document.body.dataset.ready = 'yes';
})();
)js";

}  // namespace ferro::sim
