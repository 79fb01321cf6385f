#include "app/serve/StationPage.h"

#include <initializer_list>

namespace {

// The document in pieces: some compilers take no single literal longer than
// 16 KiB. ASCII only: the signs are entities in the markup and escapes in the
// script.

constexpr const char PAGE_HEAD[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light">
<title>Brimload station</title>
<link rel="icon" href="data:,">
)page";

// Opens the style element that PAGE_STYLE_TILES closes, and defines the colour variables both use.
// The hidden rule needs its !important: the banners set display: flex, which would otherwise beat
// the browser's own rule for the hidden attribute, and the script's Show relies on that attribute.
// Each state has a border style as well as a colour, the same in the counts and on the tiles:
// solid for upgraded, double for failed, dotted for interrupted, dashed for under way. The
// data-state values of the connection must match the keys of CONNECTION in the script. minmax(0,
// 1fr) lets the tiles' column shrink below its content, so that a long name cannot push the side
// panel out.
constexpr const char PAGE_STYLE[] = R"page(<style>
:root {
  --bg: #eef1f5; --panel: #ffffff; --ink: #17202b; --muted: #566273; --line: #d3dae4;
  --run: #1d5fbf; --run-bg: #f5f8fd;
  --ok: #17743a; --ok-bg: #e8f6ed;
  --fail: #c22020; --fail-bg: #fdeceb;
  --int: #9a5b00; --int-bg: #fff5de; --int-mark: #f0b429;
  --mono: ui-monospace, "DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace;
}
* { box-sizing: border-box; }
[hidden] { display: none !important; }
html { font-size: 15px; }
body {
  margin: 0; background: var(--bg); color: var(--ink);
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
  line-height: 1.35;
}
h1, h2 { margin: 0; font-weight: 650; }
h2 { font-size: 1rem; text-transform: uppercase; letter-spacing: .06em; color: var(--muted); margin-bottom: 8px; }

.bar {
  display: flex; align-items: center; justify-content: space-between; gap: 12px; flex-wrap: wrap;
  background: #1c2733; color: #fff; padding: 8px 16px;
}
.bar h1 { font-size: 1.35rem; }
.bar-title { display: flex; align-items: baseline; gap: 14px; flex-wrap: wrap; min-width: 0; }
.station-info { color: #c5d0dc; font-size: .95rem; }
.bar-tools { display: flex; align-items: center; gap: 10px; }
#sound {
  font: inherit; font-size: .9rem; color: #fff; background: transparent; cursor: pointer;
  border: 1px solid #7b8a9c; border-radius: 6px; padding: 5px 10px;
}
#sound[aria-pressed="true"] { background: #fff; color: #1c2733; border-color: #fff; font-weight: 650; }
#sound:focus-visible { outline: 3px solid #8cb8ff; outline-offset: 2px; }
.sound-hint { font-weight: 400; }
#connection {
  display: inline-flex; align-items: center; gap: 6px; border-radius: 999px; padding: 4px 12px;
  font-weight: 650; font-size: .95rem; border: 2px solid transparent; white-space: nowrap;
}
#connection[data-state="connecting"] { background: #33414f; color: #fff; border-style: dotted; border-color: #9aa8b8; }
#connection[data-state="live"] { background: #1e8a46; color: #fff; border-style: solid; border-color: #6fd39a; }
#connection[data-state="reconnecting"] { background: var(--int-mark); color: #2b1d00; border-style: dashed; border-color: #2b1d00; }
#connection[data-state="ended"] { background: #dfe4ea; color: #1c2733; border-style: double; border-width: 4px; border-color: #1c2733; }

.banner {
  display: flex; gap: 10px; align-items: center; margin: 12px 16px 0; padding: 10px 14px; border-radius: 8px;
  font-weight: 650; font-size: 1.05rem;
}
#stopping {
  color: #2b1d00; border: 3px solid #2b1d00;
  background: repeating-linear-gradient(135deg, #ffd666 0 14px, #ffe59e 14px 28px);
}
#notice { background: #fff; border: 2px dashed var(--muted); color: var(--ink); font-weight: 500; }
#notice[data-state="ended"] { border-style: double; border-width: 4px; }
.banner-symbol { font-size: 1.3rem; }

.counts {
  display: grid; grid-template-columns: repeat(auto-fit, minmax(135px, 1fr)); gap: 12px; padding: 12px 16px 0;
}
.count {
  background: var(--panel); border: 1px solid var(--line); border-left: 8px solid var(--muted);
  border-radius: 8px; padding: 6px 14px 8px;
}
.count-label { display: block; font-size: .85rem; font-weight: 650; text-transform: uppercase; letter-spacing: .05em; color: var(--muted); }
.count-value { display: block; font-size: 2.6rem; font-weight: 700; line-height: 1.1; font-variant-numeric: tabular-nums; }
.count-of { font-size: 1.3rem; font-weight: 600; color: var(--muted); }
.count-upgraded { border-left: 8px solid var(--ok); }
.count-upgraded .count-value { color: var(--ok); }
.count-failed { border-left: 8px double var(--fail); }
.count-failed .count-value { color: var(--fail); }
.count-interrupted { border-left: 8px dotted var(--int); }
.count-interrupted .count-value { color: var(--int); }
.count-underway { border-left: 8px dashed var(--run); }
.count-underway .count-value { color: var(--run); }
.count-done { border-left: 8px solid #1c2733; }

.layout {
  display: grid; grid-template-columns: minmax(0, 1fr) 380px; gap: 16px; padding: 14px 16px 20px; align-items: start;
}
.tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(215px, 1fr)); gap: 12px; }
.empty { color: var(--muted); background: var(--panel); border: 1px dashed var(--line); border-radius: 8px; padding: 18px; margin: 0; }
)page";

// Continues the style element and ends it together with the head. A plain tile has the look of one
// under way, and data-state, set by DrawTile, overrides it. A failed tile has a thicker border and
// less padding so that its content stays put: 6 + 7 pixels at the top equal the 4 + 9 of the
// others, and 6 + 9 at the sides equal 4 + 11. margin-top: auto pushes the to-do to the foot of a
// tile stretched by taller neighbours. The 600 pixel rules must stay after the 1100 pixel ones:
// both apply on a narrow screen, and of equal selectors the later wins.
constexpr const char PAGE_STYLE_TILES[] = R"page(
.tile {
  display: flex; flex-direction: column; gap: 5px; min-width: 0;
  background: var(--run-bg); border: 4px dashed var(--run); border-radius: 10px; padding: 9px 11px 10px;
}
.tile[data-state="upgraded"] { background: var(--ok-bg); border-style: solid; border-color: var(--ok); }
.tile[data-state="failed"] { background: var(--fail-bg); border: 6px double var(--fail); padding: 7px 9px 8px; }
.tile[data-state="interrupted"] { background: var(--int-bg); border-style: dotted; border-color: var(--int); }
.tile.silent { border-color: var(--int); }
.tile-head { display: flex; flex-direction: column; align-items: flex-start; gap: 4px; }
.tile-state {
  display: inline-flex; gap: 5px; align-items: center; font-weight: 750; font-size: .92rem; letter-spacing: .03em;
  padding: 2px 8px; border-radius: 5px; color: var(--run); background: #fff; border: 1px solid var(--run); white-space: nowrap;
}
.tile[data-state="upgraded"] .tile-state { background: var(--ok); border-color: var(--ok); color: #fff; }
.tile[data-state="failed"] .tile-state { background: var(--fail); border-color: var(--fail); color: #fff; }
.tile[data-state="interrupted"] .tile-state { background: var(--int-mark); border-color: #2b1d00; color: #2b1d00; }
.tile-symbol { font-size: 1.05rem; line-height: 1; }
.tile-port { font-family: var(--mono); font-size: .85rem; color: var(--muted); white-space: nowrap; overflow: hidden; text-overflow: ellipsis; max-width: 100%; }
.tile-who { display: flex; flex-wrap: wrap; align-items: baseline; gap: 2px 10px; }
.tile-name { font-size: 1.15rem; font-weight: 700; overflow-wrap: anywhere; }
.tile-serial { color: var(--muted); font-size: .9rem; font-variant-numeric: tabular-nums; }
.tile-phase { font-size: .9rem; color: var(--muted); }
.progress { display: flex; align-items: center; gap: 8px; }
.progress-track {
  flex: 1; height: 14px; background: #dfe5ed; border: 1px solid #b9c4d2; border-radius: 7px; overflow: hidden;
}
/* No transition: at ten states a second it kept every bar in layout and
   paint all the time, a large share of a browser's CPU. */
.progress-fill {
  height: 100%; width: 0; background-color: var(--run);
  background-image: repeating-linear-gradient(135deg, rgba(255,255,255,.28) 0 6px, transparent 6px 12px);
}
.tile[data-state="upgraded"] .progress-fill { background-color: var(--ok); background-image: none; }
.tile[data-state="failed"] .progress-fill { background-color: var(--fail); background-image: none; }
.tile[data-state="interrupted"] .progress-fill { background-color: var(--int); background-image: none; }
.progress-percent { min-width: 3.2em; text-align: right; font-weight: 700; font-size: 1.05rem; font-variant-numeric: tabular-nums; }
.tile-figures { display: flex; flex-wrap: wrap; gap: 2px 12px; font-size: .9rem; color: var(--muted); font-variant-numeric: tabular-nums; }
.tile-silent { font-weight: 700; color: #2b1d00; background: var(--int-mark); border-radius: 5px; padding: 2px 8px; align-self: flex-start; }
.tile-note { font-size: .9rem; font-weight: 600; color: var(--int); }
.tile-brief { font-weight: 700; }
.tile[data-state="failed"] .tile-brief { color: var(--fail); }
.tile-reason {
  font-size: .85rem; color: var(--muted); overflow-wrap: anywhere;
  display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 3; line-clamp: 3; overflow: hidden;
}
.tile-todo {
  margin-top: auto; align-self: flex-start; font-weight: 700; font-size: 1rem;
  border: 2px solid currentColor; border-radius: 6px; padding: 2px 10px; background: #fff;
}
.tile-unplugged { font-size: .85rem; color: var(--muted); font-style: italic; }

.side { display: flex; flex-direction: column; gap: 14px; min-width: 0; }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 12px 14px; min-width: 0; }
.facts { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 4px 12px; margin: 0; }
.facts dt { color: var(--muted); font-size: .9rem; }
.facts dd { margin: 0; overflow-wrap: anywhere; }
.hash {
  display: block; font-family: var(--mono); font-size: .85rem; word-break: break-all; user-select: all;
  background: #f2f5f8; border: 1px solid var(--line); border-radius: 5px; padding: 3px 6px;
}
table { width: 100%; border-collapse: collapse; font-size: .9rem; }
th { text-align: left; color: var(--muted); font-weight: 600; font-size: .8rem; text-transform: uppercase; letter-spacing: .04em;
     border-bottom: 1px solid var(--line); padding: 4px 6px 4px 0; }
td { padding: 5px 6px 5px 0; border-bottom: 1px solid #eaeef3; vertical-align: top; overflow-wrap: anywhere; }
tbody tr:last-child td { border-bottom: none; }
.images { margin-top: 10px; }
.images .hash { font-size: .75rem; }
.image-name, .image-size { white-space: nowrap; font-variant-numeric: tabular-nums; }
.history { list-style: none; margin: 0; padding: 0; }
.history-row {
  display: grid; grid-template-columns: 4.6em minmax(0, 1fr) auto; gap: 0 10px; align-items: baseline;
  padding: 6px 0; border-bottom: 1px solid #eaeef3; font-size: .92rem;
}
.history-row:last-child { border-bottom: none; }
.history-time { font-variant-numeric: tabular-nums; color: var(--muted); }
.history-terminal { font-weight: 600; overflow-wrap: anywhere; }
.history-reason { grid-column: 2 / -1; font-size: .85rem; color: var(--muted); overflow-wrap: anywhere; }
.outcome { font-weight: 700; white-space: nowrap; }
.records-link { margin: 10px 0 0; font-size: .85rem; color: var(--muted); }
.records-link a { color: var(--run); }
.outcome[data-outcome="upgraded"] { color: var(--ok); }
.outcome[data-outcome="failed"] { color: var(--fail); }
.outcome[data-outcome="interrupted"] { color: var(--int); }

@media (max-width: 1100px) {
  .layout { grid-template-columns: minmax(0, 1fr); }
  .side { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); }
}
@media (max-width: 600px) {
  html { font-size: 14px; }
  .count-value { font-size: 2rem; }
  .side { display: flex; }
}
</style>
</head>
)page";

constexpr const char PAGE_BODY[] = R"page(<body data-connection="connecting">
<header class="bar">
  <div class="bar-title">
    <h1>Brimload station <span id="station-name"></span></h1>
    <span id="station" class="station-info"></span>
  </div>
  <div class="bar-tools">
    <button id="sound" type="button" aria-pressed="false" data-sound="off"
            title="A short beep when a terminal fails (this browser remembers the choice)">
      <span class="sound-text">&#x266A; Sound on failure: off</span><span class="sound-hint"></span>
    </button>
    <div id="connection" data-state="connecting" role="status" aria-live="polite">
      <span class="connection-symbol" aria-hidden="true">&#x2026;</span><span class="connection-text">connecting&#x2026;</span>
    </div>
  </div>
</header>

<div id="stopping" class="banner" role="alert" hidden>
  <span class="banner-symbol" aria-hidden="true">&#x25A0;</span><span id="stopping-text"></span>
</div>
<div id="notice" class="banner" data-state="" hidden>
  <span class="banner-symbol" aria-hidden="true"></span><span class="notice-text"></span>
</div>
<noscript><p class="banner">This page needs JavaScript. The station's state is also at /api/state.</p></noscript>

<section class="counts" aria-label="Counts">
  <div class="count count-upgraded"><span class="count-label">&#x2713; Upgraded</span><span id="count-upgraded" class="count-value">0</span></div>
  <div class="count count-failed"><span class="count-label">&#x2717; Failed</span><span id="count-failed" class="count-value">0</span></div>
  <div class="count count-interrupted"><span class="count-label">&#x25A0; Interrupted</span><span id="count-interrupted" class="count-value">0</span></div>
  <div class="count count-underway"><span class="count-label">&#x2026; Under way</span><span id="count-underway" class="count-value">0</span></div>
  <div class="count count-done"><span class="count-label">Done</span><span class="count-value"><span id="count-done">0</span> <span class="count-of">of <span id="count-total">0</span></span></span></div>
</section>

<div class="layout">
  <main>
    <h2>Terminals</h2>
    <div id="tiles" class="tiles" aria-live="off"></div>
    <p id="tiles-empty" class="empty">No terminal yet: plug one in and its upgrade shows here.</p>
  </main>
  <aside class="side">
    <section id="firmware" class="panel" aria-label="Firmware">
      <h2>Firmware</h2>
      <dl class="facts">
        <dt>File</dt><dd id="firmware-name"></dd>
        <dt>Size</dt><dd id="firmware-size"></dd>
        <dt>SHA-256</dt><dd><code id="firmware-sha256" class="hash"></code></dd>
        <dt>Package</dt><dd id="firmware-package"></dd>
      </dl>
      <table id="firmware-images" class="images" hidden>
        <thead><tr><th>Image</th><th>Size</th><th>SHA-256</th></tr></thead>
        <tbody></tbody>
      </table>
    </section>
    <section class="panel" aria-label="Recent upgrades">
      <h2>Recent upgrades</h2>
      <ol id="history" class="history"></ol>
      <p id="history-empty" class="empty">No upgrade has finished yet.</p>
      <p class="records-link">Every record of the station, as JSON: <a href="api/records?limit=1000">api/records</a></p>
    </section>
  </aside>
</div>
)page";

// Opens the function that PAGE_SCRIPT_CONNECTION closes, so the three script pieces share one
// scope. Tiles are kept by port; a second slot on the same port gets its id added to the key, and
// tiles absent from the state are removed. Tiles already in place are not moved: with A, B, C on
// the page and A, C, B wanted, A matches, C is put before B, and B then matches. Percentages round
// down, so 199 of 200 shows 99%, and are capped at 100; without a total the bar is hidden unless
// the terminal is upgraded. Clock turns 3725 seconds into 1:02:05.
constexpr const char PAGE_SCRIPT_VIEW[] = R"page(<script>
(() => {
'use strict';

// Each state's sign: a symbol and a word, so that colour is never the only one.
const UNDER_WAY = new Set(['opening', 'time_stamp', 'firmware']);
const STATE_SIGN = {
  opening: ['\u2026', 'UNDER WAY'],
  time_stamp: ['\u2026', 'UNDER WAY'],
  firmware: ['\u2026', 'UNDER WAY'],
  upgraded: ['\u2713', 'UPGRADED'],
  failed: ['\u2717', 'FAILED'],
  interrupted: ['\u25A0', 'INTERRUPTED'],
};
const PHASE = {
  opening: 'opening the terminal',
  time_stamp: 'sending the time stamp',
  firmware: 'sending the firmware',
};
// A record's outcome: symbol, word, and the family its colour comes from.
const OUTCOME = {
  success: ['\u2713', 'upgraded', 'upgraded'],
  failed: ['\u2717', 'failed', 'failed'],
  open_failed: ['\u2717', 'not opened', 'failed'],
  interrupted: ['\u25A0', 'interrupted', 'interrupted'],
};

const byId = (strId) => document.getElementById(strId);
// Text from the state goes into the page as text only, never as markup.
function Make(strTag, strClass, strText) {
  const node = document.createElement(strTag);
  if (strClass) node.className = strClass;
  if (strText !== undefined) node.textContent = strText;
  return node;
}
function SetText(node, value) {
  const strText = value == null ? '' : String(value);
  if (node.textContent !== strText) node.textContent = strText;
}
function Show(node, bVisible) {
  if (node.hidden === bVisible) node.hidden = !bVisible;
}
const Str = (value) => (typeof value === 'string' ? value : value == null ? '' : String(value));
const Num = (value) => (typeof value === 'number' && isFinite(value) ? value : null);

function Kib(nBytes) {
  return nBytes < 1048576 ? (nBytes / 1024).toFixed(1) + ' KiB' : (nBytes / 1048576).toFixed(2) + ' MiB';
}
function Clock(nSeconds) {
  const n = Math.max(0, Math.round(nSeconds));
  const nHours = Math.floor(n / 3600), nMinutes = Math.floor((n % 3600) / 60), nRest = n % 60;
  const strMinutes = nHours ? nHours + ':' + String(nMinutes).padStart(2, '0') : String(nMinutes);
  return strMinutes + ':' + String(nRest).padStart(2, '0');
}
// The station's own clock time of a timestamp ("2026-12-18T12:01:02+01:00").
function TimeOf(strIso) {
  const match = /T(\d\d:\d\d:\d\d)/.exec(Str(strIso));
  return match ? match[1] : Str(strIso);
}

// ---- the tiles, one per slot, kept by port so that a redraw moves nothing
const tilesNode = byId('tiles');
const tiles = new Map();

function MakeTile(strKey) {
  const tile = Make('div', 'tile');
  const parts = {};
  const Add = (parent, strTag, strName) => {
    const node = Make(strTag, 'tile-' + strName);
    parent.append(node);
    parts[strName] = node;
    return node;
  };
  const head = Add(tile, 'div', 'head');
  const badge = Add(head, 'span', 'state');
  Add(badge, 'span', 'symbol').setAttribute('aria-hidden', 'true');
  badge.append(' ');
  Add(badge, 'span', 'word');
  Add(head, 'span', 'port');
  const who = Add(tile, 'div', 'who');
  Add(who, 'span', 'name');
  Add(who, 'span', 'serial');
  Add(tile, 'div', 'phase');
  const progress = Make('div', 'progress');
  progress.setAttribute('role', 'progressbar');
  progress.setAttribute('aria-valuemin', '0');
  progress.setAttribute('aria-valuemax', '100');
  const track = Make('div', 'progress-track');
  parts.fill = Make('div', 'progress-fill');
  parts.percent = Make('span', 'progress-percent');
  track.append(parts.fill);
  progress.append(track, parts.percent);
  tile.append(progress);
  parts.progress = progress;
  const figures = Add(tile, 'div', 'figures');
  Add(figures, 'span', 'rate');
  Add(figures, 'span', 'left');
  Add(figures, 'span', 'resends');
  Add(tile, 'div', 'silent');
  Add(tile, 'div', 'note');
  const end = Add(tile, 'div', 'end');
  Add(end, 'div', 'brief');
  Add(end, 'div', 'reason');
  Add(tile, 'div', 'unplugged');
  Add(tile, 'div', 'todo');
  return { strKey, tile, parts };
}

function IsFinished(slot) {
  return typeof slot.finished === 'boolean' ? slot.finished : !UNDER_WAY.has(Str(slot.state));
}

function DrawTile(entry, slot) {
  const { tile, parts } = entry;
  const strState = Str(slot.state);
  const bFinished = IsFinished(slot);
  const bUnderWay = !bFinished;
  const sign = STATE_SIGN[strState] || ['?', strState.toUpperCase()];
  tile.dataset.port = Str(slot.port);
  tile.dataset.id = Str(slot.id);
  tile.dataset.serial = Str(slot.serial);
  tile.dataset.state = strState;
  tile.dataset.finished = String(bFinished);
  tile.dataset.unplugged = String(slot.unplugged === true);
  SetText(parts.symbol, sign[0]);
  SetText(parts.word, sign[1]);
  SetText(parts.port, slot.port);

  const strName = Str(slot.name), strSerial = Str(slot.serial);
  SetText(parts.name, strName || strSerial || (bUnderWay ? 'identifying\u2026' : 'unknown terminal'));
  SetText(parts.serial, strSerial && strName ? 'serial ' + strSerial : '');

  SetText(parts.phase, bUnderWay ? PHASE[strState] || strState : '');
  Show(parts.phase, bUnderWay);

  const nDone = Num(slot.done) || 0, nTotal = Num(slot.total) || 0;
  let nPercent = null;
  if (strState === 'upgraded') nPercent = 100;
  else if (nTotal > 0) nPercent = Math.min(100, Math.floor((nDone * 100) / nTotal));
  parts.fill.style.width = (nPercent || 0) + '%';
  SetText(parts.percent, nPercent == null ? '' : nPercent + '%');
  if (nPercent == null) parts.progress.removeAttribute('aria-valuenow');
  else parts.progress.setAttribute('aria-valuenow', String(nPercent));
  Show(parts.progress, nPercent != null);

  const nSilent = Num(slot.silent_seconds);
  const bSilent = bUnderWay && nSilent != null;
  tile.classList.toggle('silent', bSilent);
  const nRate = Num(slot.rate), nLeft = Num(slot.seconds_left), nResends = Num(slot.resends) || 0;
  SetText(parts.rate, nRate == null ? '' : Kib(nRate) + '/s');
  SetText(parts.left, nLeft == null ? '' : Clock(nLeft) + ' left');
  SetText(parts.resends, nResends > 0 ? nResends + (nResends === 1 ? ' resend' : ' resends') : '');
  Show(parts.rate, !bSilent);
  Show(parts.left, !bSilent);
  Show(parts.figures, bUnderWay && strState !== 'opening');
  SetText(parts.silent, bSilent ? '\u26A0 not answering for ' + nSilent + ' s' : '');
  Show(parts.silent, bSilent);
  SetText(parts.note, slot.note);
  Show(parts.note, Str(slot.note) !== '');

  const strBrief = bFinished ? Str(slot.brief) : '';
  const strReason = bFinished ? Str(slot.reason) : '';
  SetText(parts.brief, strBrief || strReason);
  SetText(parts.reason, strBrief && strReason !== strBrief ? strReason : '');
  // Long reasons are cut to a few lines on the tile: the whole one on hovering, and in the history.
  if (parts.reason.title !== parts.reason.textContent) parts.reason.title = parts.reason.textContent;
  Show(parts.brief, parts.brief.textContent !== '');
  Show(parts.reason, parts.reason.textContent !== '');
  Show(parts.end, strBrief !== '' || strReason !== '');
  SetText(parts.unplugged, bFinished && slot.unplugged === true ? 'terminal unplugged' : '');
  Show(parts.unplugged, parts.unplugged.textContent !== '');
  const strTodo = bFinished ? Str(slot.todo) : '';
  SetText(parts.todo, strTodo ? '\u2192 ' + strTodo : '');
  Show(parts.todo, strTodo !== '');
}

function DrawTiles(slots) {
  const seen = new Set();
  const order = [];
  for (const slot of slots) {
    if (!slot || typeof slot !== 'object') continue;
    let strKey = Str(slot.port);
    // One tile per port; should a port come twice, the attempt tells them apart.
    if (seen.has(strKey)) strKey += '#' + Str(slot.id);
    seen.add(strKey);
    let entry = tiles.get(strKey);
    if (!entry) {
      entry = MakeTile(strKey);
      tiles.set(strKey, entry);
    }
    DrawTile(entry, slot);
    order.push(entry.tile);
  }
  for (const [strKey, entry] of tiles) {
    if (!seen.has(strKey)) {
      entry.tile.remove();
      tiles.delete(strKey);
    }
  }
  let expected = tilesNode.firstElementChild;
  for (const tile of order) {
    if (tile === expected) expected = expected.nextElementSibling;
    else tilesNode.insertBefore(tile, expected);
  }
  Show(byId('tiles-empty'), order.length === 0);
  return order.length;
}
)page";

constexpr const char PAGE_SCRIPT_STATE[] = R"page(
// ---- the counts, the firmware, the history, the station
function DrawCounts(state, slots, nTiles) {
  const counts = state.counts && typeof state.counts === 'object' ? state.counts : {};
  SetText(byId('count-upgraded'), Num(counts.upgraded) || 0);
  SetText(byId('count-failed'), Num(counts.failed) || 0);
  SetText(byId('count-interrupted'), Num(counts.interrupted) || 0);
  SetText(byId('count-underway'), Num(counts.under_way) || 0);
  const nDone = slots.filter((slot) => slot && typeof slot === 'object' && IsFinished(slot)).length;
  SetText(byId('count-done'), nDone);
  SetText(byId('count-total'), nTiles);
  return nDone;
}

let strImagesDrawn = null;
function DrawFirmware(firmware) {
  const fw = firmware && typeof firmware === 'object' ? firmware : {};
  const nSize = Num(fw.size);
  SetText(byId('firmware-name'), fw.name);
  SetText(byId('firmware-size'), nSize == null ? '' : nSize.toLocaleString('en-US') + ' bytes (' + Kib(nSize) + ')');
  SetText(byId('firmware-sha256'), fw.sha256);
  const images = Array.isArray(fw.images) ? fw.images : [];
  SetText(byId('firmware-package'), fw.package === true ? 'yes, ' + images.length + (images.length === 1 ? ' image' : ' images') : 'no');
  const strImages = JSON.stringify(images);
  if (strImages === strImagesDrawn) return;
  strImagesDrawn = strImages;
  const table = byId('firmware-images');
  const body = table.tBodies[0];
  const rows = [];
  for (const image of images) {
    if (!image || typeof image !== 'object') continue;
    const row = Make('tr', 'image-row');
    const nImageSize = Num(image.size);
    const hash = Make('code', 'hash', Str(image.sha256));
    const cellHash = Make('td');
    cellHash.append(hash);
    row.append(Make('td', 'image-name', Str(image.name)),
               Make('td', 'image-size', nImageSize == null ? '' : nImageSize.toLocaleString('en-US')), cellHash);
    rows.push(row);
  }
  body.replaceChildren(...rows);
  Show(table, rows.length > 0);
}

let strHistoryDrawn = null;
function DrawHistory(history) {
  const records = Array.isArray(history) ? history : [];
  const strHistory = JSON.stringify(records);
  if (strHistory === strHistoryDrawn) return;
  strHistoryDrawn = strHistory;
  const rows = [];
  for (const record of records) {
    if (!record || typeof record !== 'object') continue;
    const strOutcome = Str(record.outcome);
    const outcome = OUTCOME[strOutcome] || ['?', strOutcome, ''];
    const row = Make('li', 'history-row');
    row.dataset.id = Str(record.id);
    row.dataset.outcome = strOutcome;
    const cellTime = Make('span', 'history-time', TimeOf(record.time));
    cellTime.title = Str(record.time);
    const strName = Str(record.name), strSerial = Str(record.serial);
    const cellTerminal = Make('span', 'history-terminal', strName || strSerial || '\u2014');
    if (strName && strSerial) cellTerminal.title = 'serial ' + strSerial;
    const cellOutcome = Make('span', 'history-outcome outcome', outcome[0] + ' ' + outcome[1]);
    cellOutcome.dataset.outcome = outcome[2];
    row.append(cellTime, cellTerminal, cellOutcome);
    if (Str(record.reason)) row.append(Make('span', 'history-reason', Str(record.reason)));
    rows.push(row);
  }
  byId('history').replaceChildren(...rows);
  Show(byId('history-empty'), rows.length === 0);
}

function DrawStation(state, nDone, nTiles) {
  const station = state.station && typeof state.station === 'object' ? state.station : {};
  const parts = [];
  if (Str(station.mode)) parts.push(Str(station.mode) + ' station');
  if (Str(station.host)) parts.push('on ' + Str(station.host));
  if (Str(station.version)) parts.push('Brimload ' + Str(station.version));
  if (Str(station.started)) parts.push('started ' + TimeOf(station.started));
  SetText(byId('station-name'), Str(station.name));
  const info = byId('station');
  SetText(info, parts.join(' \u00B7 '));
  info.title = Str(station.started);
  let strTitle = nDone + ' of ' + nTiles + ' done';
  const nFailed = slotsFailed;
  if (nFailed > 0) strTitle = '\u2717 ' + nFailed + ' failed \u00B7 ' + strTitle;
  // The station's name (the host's unless named), which tells a plant's tabs apart.
  const strName = Str(station.name) || Str(station.host);
  document.title = strTitle + ' \u2014 Brimload station' + (strName ? ' ' + strName : '');

  const bStopping = state.stopping === true;
  const footer = Array.isArray(state.footer) ? state.footer.map(Str).filter((str) => str !== '') : [];
  SetText(byId('stopping-text'), footer.length ? footer.join(' \u00B7 ')
                                               : 'Stopping: no new terminals; those under way finish.');
  Show(byId('stopping'), bStopping);
}

// ---- a beep when a terminal newly fails, if switched on here
const SOUND_KEY = 'brimload-station-sound';
const soundButton = byId('sound');
let bSound = false;
try { bSound = window.localStorage.getItem(SOUND_KEY) === 'on'; } catch (e) { bSound = false; }
let audio = null;

function DrawSound() {
  soundButton.setAttribute('aria-pressed', String(bSound));
  soundButton.dataset.sound = bSound ? 'on' : 'off';
  SetText(soundButton.querySelector('.sound-text'), '\u266A Sound on failure: ' + (bSound ? 'on' : 'off'));
  // Browsers play nothing before a click on the page.
  const bBlocked = bSound && (!audio || audio.state !== 'running');
  SetText(soundButton.querySelector('.sound-hint'), bBlocked ? ' (click the page to allow)' : '');
}
function WakeAudio() {
  if (!bSound) return Promise.resolve();
  const AudioContextClass = window.AudioContext || window.webkitAudioContext;
  if (!AudioContextClass) return Promise.resolve();
  if (!audio) {
    audio = new AudioContextClass();
    audio.addEventListener('statechange', DrawSound);
  }
  return audio.state === 'suspended' ? audio.resume().catch(() => {}) : Promise.resolve();
}
function Beep() {
  if (!bSound || !audio || audio.state !== 'running') return;
  const tNow = audio.currentTime;
  [[880, 0], [587, 0.2]].forEach(([nHertz, tAt]) => {
    const oscillator = audio.createOscillator();
    const gain = audio.createGain();
    oscillator.type = 'square';
    oscillator.frequency.value = nHertz;
    gain.gain.setValueAtTime(0.0001, tNow + tAt);
    gain.gain.exponentialRampToValueAtTime(0.25, tNow + tAt + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, tNow + tAt + 0.18);
    oscillator.connect(gain).connect(audio.destination);
    oscillator.start(tNow + tAt);
    oscillator.stop(tNow + tAt + 0.19);
  });
}
soundButton.addEventListener('click', () => {
  bSound = !bSound;
  try { window.localStorage.setItem(SOUND_KEY, bSound ? 'on' : 'off'); } catch (e) { /* kept for this visit */ }
  DrawSound();
  // The beep to be heard on a failure, once, as it is switched on.
  WakeAudio().then(() => { DrawSound(); Beep(); });
});
for (const strEvent of ['pointerdown', 'keydown']) document.addEventListener(strEvent, () => { WakeAudio().then(DrawSound); });

// Failures seen, by station and attempt: those already failed when the page
// opens make no sound, nor do those seen again after a reconnect.
const failuresSeen = new Set();
let bPrimed = false;
let slotsFailed = 0;
function NoticeFailures(state, slots) {
  const strStation = Str(state.station && state.station.started);
  let bNew = false;
  slotsFailed = 0;
  for (const slot of slots) {
    if (!slot || slot.state !== 'failed') continue;
    ++slotsFailed;
    const strKey = strStation + '|' + Str(slot.id) + '|' + Str(slot.port);
    if (failuresSeen.has(strKey)) continue;
    failuresSeen.add(strKey);
    bNew = true;
  }
  if (bNew && bPrimed) Beep();
  bPrimed = true;
}
)page";

// An event that does not parse is ignored and the page stays as it was. An error while drawing is
// caught, so the connection sign is still brought up to date. bEnded is set only when running is
// exactly false; a stream error after that keeps "station ended" on show instead of
// "reconnecting", until a later state says otherwise. The time in the notice is the browser's
// clock when the last state arrived, not the station's. Connect closes the old stream before
// opening another, and clearing the timer first leaves at most one retry pending. DrawSound runs
// before Connect so that the button shows the stored choice from the start.
constexpr const char PAGE_SCRIPT_CONNECTION[] = R"page(
// ---- the connection: live, reconnecting, or the station ended
const CONNECTION = {
  connecting: ['\u2026', 'connecting\u2026'],
  live: ['\u25CF', 'live'],
  reconnecting: ['\u21BB', 'reconnecting\u2026'],
  ended: ['\u25A0', 'station ended'],
};
const connectionNode = byId('connection');
const noticeNode = byId('notice');
let tLastState = null;

function SetConnection(strState) {
  const sign = CONNECTION[strState];
  connectionNode.dataset.state = strState;
  document.body.dataset.connection = strState;
  SetText(connectionNode.querySelector('.connection-symbol'), sign[0]);
  SetText(connectionNode.querySelector('.connection-text'), sign[1]);
  const Two = (n) => String(n).padStart(2, '0');
  const strAsOf = tLastState ? ' The board shows the state at ' + Two(tLastState.getHours()) + ':' +
      Two(tLastState.getMinutes()) + ':' + Two(tLastState.getSeconds()) + '.' : '';
  let strNotice = '';
  if (strState === 'reconnecting') strNotice = 'No connection to the station: reconnecting\u2026' + strAsOf;
  if (strState === 'ended') strNotice = 'The station has ended. This page reconnects by itself when a station starts again.' + strAsOf;
  noticeNode.dataset.state = strState;
  SetText(noticeNode.querySelector('.banner-symbol'), strNotice ? sign[0] : '');
  SetText(noticeNode.querySelector('.notice-text'), strNotice);
  Show(noticeNode, strNotice !== '');
}

function Draw(state) {
  const slots = Array.isArray(state.slots) ? state.slots : [];
  const nTiles = DrawTiles(slots);
  const nDone = DrawCounts(state, slots, nTiles);
  NoticeFailures(state, slots);
  DrawFirmware(state.firmware);
  DrawHistory(state.history);
  DrawStation(state, nDone, nTiles);
}

let source = null;
let bEnded = false;
let retryTimer = 0;
function OnState(event) {
  let state;
  try { state = JSON.parse(event.data); } catch (e) { return; }
  if (!state || typeof state !== 'object') return;
  tLastState = new Date();
  bEnded = state.running === false;
  try { Draw(state); } catch (e) { console.error(e); }
  SetConnection(bEnded ? 'ended' : 'live');
}
function Connect() {
  if (source) source.close();
  source = new EventSource('events');
  source.addEventListener('state', OnState);
  source.addEventListener('error', () => {
    if (!bEnded) SetConnection('reconnecting');
    // The browser retries by itself after a lost connection, but gives up on
    // an answer that is not a stream (a proxy's error page): then anew.
    if (source.readyState === EventSource.CLOSED) {
      clearTimeout(retryTimer);
      retryTimer = setTimeout(Connect, 2000);
    }
  });
}

DrawSound();
Connect();
})();
</script>
</body>
</html>
)page";

}  // namespace

// Returns a reference to a string that lives until the program's static objects are destroyed, so
// a caller may send it without copying. The text is the same for every request: whatever changes
// reaches the page later through the event stream, and a change to the markup or script needs a
// new build of the program.
const std::string& StationPageHtml() {
  // Built on the first call, not at program start. The language makes threads that arrive
  // meanwhile wait until the string is complete, so no lock is needed here. Should an append run
  // out of memory, the exception reaches the caller, the string counts as not built, and the next
  // call starts over. Once built it is const, so threads can read it at the same time.
  static const std::string strPage = [] {
    std::string str;
    // The order is that of the document and cannot be changed freely: the style element, the body
    // and the script's outer function each begin in one piece and end in a later one, and the
    // script looks up nodes of PAGE_BODY as it starts. A new piece reaches the page only if it is
    // listed here. Each piece is appended as a C string, up to its first zero byte, so none may
    // contain one.
    for (const char* psz : {PAGE_HEAD, PAGE_STYLE, PAGE_STYLE_TILES, PAGE_BODY, PAGE_SCRIPT_VIEW, PAGE_SCRIPT_STATE,
                            PAGE_SCRIPT_CONNECTION})
      str.append(psz);
    return str;
  }();
  return strPage;
}
