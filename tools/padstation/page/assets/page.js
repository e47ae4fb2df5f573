// The station's page, and the line's: one or more stations, each a group
// of port tiles, and the last rows of the record. It follows the server
// through server-sent events; it never sends anything but its requests.
"use strict";

const stations = new Map();  // name -> {el, info, tiles: Map(index -> el), data: Map}
const rows = [];
const kRowsShown = 50;
let lastEvent = Date.now();

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function duration(seconds) {
  seconds = Math.max(0, Math.floor(seconds));
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
  return (h ? h + " h " : "") + (h || m ? m + " min " : "") + s + " s";
}

function rate(bytesPerSecond) {
  if (!bytesPerSecond) return "";
  return bytesPerSecond >= 1024 ? (bytesPerSecond / 1024).toFixed(1) + " KiB/s" : Math.round(bytesPerSecond) + " B/s";
}

function stationGroup(name) {
  let s = stations.get(name);
  if (s) return s;
  const group = el("section", "station");
  group.dataset.station = name;
  const head = el("h2");
  head.append(el("span", "name", name), el("span", "counts"), el("span", "time"));
  const grid = el("div", "ports");
  group.append(head, grid);
  // Groups in name order.
  const after = [...stations.keys()].sort().find(n => n > name);
  document.getElementById("stations").insertBefore(group, after ? stations.get(after).el : null);
  s = { el: group, grid, head, info: {}, tiles: new Map(), received: Date.now() };
  stations.set(name, s);
  return s;
}

function showStation(info) {
  const s = stationGroup(info.station);
  if (s.info.generation !== undefined && s.info.generation !== info.generation) {
    s.grid.textContent = "";
    s.tiles.clear();
  }
  s.info = info;
  s.received = Date.now();
  s.el.dataset.started = info.startedUtc || "";
  s.el.classList.toggle("offline", info.online === false);
  if (stations.size === 1) document.getElementById("title").textContent = "padstation " + info.station;
  else document.getElementById("title").textContent = "padstation line";
  showCounts(s);
}

function showCounts(s) {
  let ok = 0, failed = 0, interrupted = 0;
  for (const t of s.tiles.values()) {
    ok += t.port.ok || 0; failed += t.port.failed || 0; interrupted += t.port.interrupted || 0;
  }
  const info = s.info;
  let text = `${s.tiles.size} ports · ok ${ok} · failed ${failed} · interrupted ${interrupted}`;
  const elapsed = info.elapsedSeconds !== undefined ? info.elapsedSeconds + (Date.now() - s.received) / 1000 : undefined;
  if (elapsed) text += ` · ${(3600 * (ok + failed + interrupted) / elapsed).toFixed(1)} boxes/h`;
  s.head.querySelector(".counts").textContent = text;
  let time = "";
  if (info.online === false) time = "offline, last seen " + (info.lastSeenUtc || "?");
  else if (elapsed !== undefined) time = "up " + duration(elapsed);
  s.head.querySelector(".time").textContent = time;
  s.totals = { ok, failed, interrupted };
  showLine();
}

function showLine() {
  if (stations.size < 2) return;
  let ok = 0, failed = 0, interrupted = 0, online = 0;
  for (const s of stations.values()) {
    if (!s.totals) continue;
    ok += s.totals.ok; failed += s.totals.failed; interrupted += s.totals.interrupted;
    if (s.info.online !== false) online++;
  }
  document.getElementById("title").textContent =
    `padstation line · ${online}/${stations.size} stations · ok ${ok} · failed ${failed} · interrupted ${interrupted}`;
}

function tile(s, index) {
  let t = s.tiles.get(index);
  if (t) return t;
  const e = el("div", "tile");
  e.dataset.port = index;
  const top = el("div", "top");
  top.append(el("span", "label"), el("span", "box"));
  const bar = el("div", "bar idle");
  bar.append(el("div"));
  e.append(top, el("div", "sub"), el("div", "phase"), bar, el("div", "rate"), el("div", "wait"),
           el("div", "last"), el("div", "counts"), el("div", "adapter"));
  const next = [...s.tiles.keys()].sort((a, b) => a - b).find(i => i > index);
  s.grid.insertBefore(e, next !== undefined ? s.tiles.get(next).el : null);
  t = { el: e, port: {} };
  s.tiles.set(index, t);
  return t;
}

function showPort(p) {
  const s = stationGroup(p.station);
  const t = tile(s, p.index);
  t.port = p;
  const e = t.el;
  const q = c => e.querySelector("." + c);
  // A device path by its last part (the rest is on the line below).
  q("label").textContent = p.label.includes("/") ? p.label.split("/").pop() : p.label;
  q("label").title = p.label;
  q("box").textContent = p.box ? "box " + p.box : "";
  q("sub").textContent = p.device;
  let phase = p.phase || "";
  if (p.version && p.busy) phase += " · " + p.version + (p.announced ? " (announced " + p.announced + ")" : "");
  if (p.procedure && p.busy && phase.indexOf(p.procedure) < 0) phase += " · " + p.procedure;
  q("phase").textContent = phase;
  const transfer = p.percent >= 0;
  q("bar").classList.toggle("idle", !transfer);
  q("bar").firstChild.style.width = (transfer ? p.percent : 0) + "%";
  q("rate").textContent = transfer ? `${p.percent} % · ${rate(p.bytesPerSecond)}` : "";
  q("wait").textContent = p.waitingFor ? `waits for ${p.waitingFor}, ${duration(p.waitingSeconds)}` : "";
  const last = q("last");
  last.className = "last " + (p.lastResult || "");
  last.textContent = "";
  if (p.lastResult) {
    last.append(el("span", "", "last: " + p.lastResult + (p.lastSeconds ? ` (${Math.round(p.lastSeconds)} s)` : "")));
    for (const w of [p.lastCatalogue, p.lastExplanation, p.lastBoxWords ? "box: " + p.lastBoxWords : ""])
      if (w) last.append(el("span", "words", w));
  }
  q("counts").textContent = `ok ${p.ok} · failed ${p.failed} · interrupted ${p.interrupted}`;
  q("adapter").textContent = p.adapter || "";
  e.className = "tile " + (p.busy ? "busy" : (p.lastResult || ""));
  showCounts(s);
  // Many ports (64 on a 1280x800 screen): smaller tiles, fewer lines.
  let ports = 0;
  for (const st of stations.values()) ports += st.tiles.size;
  document.body.classList.toggle("dense", ports > 32);
}

function showRows() {
  const filter = document.getElementById("filter").value;
  const body = document.getElementById("rows");
  body.textContent = "";
  for (const r of rows.slice().reverse()) {
    if (filter && r.result !== filter) continue;
    const tr = el("tr");
    tr.dataset.result = r.result;
    tr.append(el("td", "", r.endedLocal || r.endedUtc), el("td", "", r.station), el("td", "", r.port),
              el("td", "", String(r.box)), el("td", "", r.bootloader), el("td", r.result, r.result),
              el("td", "", (r.durationMs / 1000).toFixed(1)), el("td", "", r.message));
    body.append(tr);
  }
}

function addRow(r) {
  if (rows.some(x => x.rowId === r.rowId)) return;
  rows.push(r);
  while (rows.length > kRowsShown) rows.shift();
  showRows();
}

function reset() {
  stations.clear();
  document.getElementById("stations").textContent = "";
  rows.length = 0;
  showRows();
}

function connect() {
  const link = document.getElementById("link");
  const source = new EventSource("api/events");
  const on = (name, f) => source.addEventListener(name, ev => { lastEvent = Date.now(); f(JSON.parse(ev.data)); });
  on("reset", reset);
  on("station", showStation);
  on("port", showPort);
  on("row", addRow);
  source.onopen = () => { link.textContent = "live"; link.classList.remove("lost"); };
  // The browser tries again by itself, but not after an answer that was no
  // event stream (a server on its way down): then this page does, every
  // few seconds. The next connection starts with a reset.
  source.onerror = () => {
    link.textContent = "connection lost, retrying…";
    link.classList.add("lost");
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  };
}

document.getElementById("filter").addEventListener("change", showRows);
setInterval(() => { for (const s of stations.values()) showCounts(s); }, 1000);
connect();
