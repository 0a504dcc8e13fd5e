// The charts of a selection of nodes: one panel per quantity, a trace per node in focus,
// the selection's band beneath when it holds more than twelve. It tells the server what it
// shows (the view) and takes the points the server sends for it.

import { BAND } from "./frames.js";
import { TRACE_COLOURS, cssColour, traceColour } from "./colours.js";
import { escapeHtml } from "./fleet_table.js";
import { clockTime, formatCount, formatValue } from "./format.js";
import { GUTTERS, StripChart } from "./strip_chart.js";

export const MIN_WINDOW = 60;
export const MAX_WINDOW = 3600;
const MIN_PANEL = 340; // as .panels' grid in style.css
const PANEL_PADDING = 18; // a panel's border and padding, left and right

export class ChartView {
  // `element`: where the panels go; `send(view)`: hands the server a view message;
  // `now()`: the server's clock as the page reckons it; `names(id)`: a node's name.
  constructor(element, { send, now, names, onChange = () => {} }) {
    this.element = element;
    this.send = send;
    this.now = now;
    this.names = names;
    this.onChange = onChange;
    this.panels = new Map(); // key index -> {element, chart, legend}
    this.keys = [];
    this.selection = []; // node ids
    this.focus = []; // node ids drawn each on its own (all of the selection up to twelve)
    this.colours = new Map(); // node id -> colour index
    this.window = 300;
    this.end = null; // null: live
    this.paused = false;
    this.frozenEnd = null; // the right edge while paused
    this.active = false;
    this.sentWidth = 0;
    this.pending = null;
    this.awaitingReplace = false;
    new ResizeObserver(() => this.resized()).observe(element); // before any panel, and the page's width
  }

  setKeys(keys) {
    if (JSON.stringify(keys) === JSON.stringify(this.keys)) return;
    this.keys = keys;
    for (const panel of this.panels.values()) panel.element.remove();
    this.panels.clear();
    this.requestView(); // the traces' key indices changed with the keys
  }

  // Chooses the nodes; `focus` picks which of more than twelve are drawn each on its own.
  select(selection, focus = null) {
    this.selection = [...new Set(selection)];
    const chosen = focus ?? this.focus;
    this.focus = this.selection.length <= TRACE_COLOURS ? this.selection.slice()
      : chosen.filter((id) => this.selection.includes(id)).slice(0, TRACE_COLOURS);
    const kept = new Map();
    const used = new Set();
    for (const id of this.focus) {
      if (this.colours.has(id)) {
        kept.set(id, this.colours.get(id));
        used.add(this.colours.get(id));
      }
    }
    for (const id of this.focus) {
      if (!kept.has(id)) {
        let colour = 0;
        while (used.has(colour)) colour++;
        kept.set(id, colour);
        used.add(colour);
      }
    }
    this.colours = kept;
    this.clearTraces();
    this.requestView();
    this.onChange();
  }

  clearTraces() {
    for (const panel of this.panels.values()) {
      panel.chart.keep(new Set());
      panel.chart.clear();
    }
  }

  // The plot's width in CSS pixels: a panel's, or before there is one, a guess from the
  // panels' box and the smallest width a panel takes (style.css's grid).
  plotWidth() {
    const canvas = this.element.querySelector("canvas");
    if (canvas && canvas.clientWidth) return Math.max(50, Math.round(canvas.clientWidth - GUTTERS));
    const width = this.element.clientWidth || 600;
    const panels = Math.max(1, Math.min(this.keys.length || 1, Math.floor(width / MIN_PANEL)));
    return Math.max(50, Math.round(width / panels - PANEL_PADDING - GUTTERS));
  }

  // Paused, the view names its right edge, so that a window changed while paused is that
  // window's history; the page keeps what it drew while only the pause changed.
  view() {
    return {
      type: "view", nodes: this.selection, focus: this.focus, window: this.window,
      width: this.plotWidth(), end: this.paused ? this.frozenEnd : this.end, paused: this.paused,
    };
  }

  // What a replace frame answers, but for the pause.
  viewKey() {
    const view = this.view();
    return JSON.stringify([view.nodes, view.focus, view.window, view.end, this.sentWidth]);
  }

  // The view goes to the server a moment after the last change, so that a wheel's or a
  // drag's run of changes asks once.
  requestView(delay = 0) {
    if (!this.active) return;
    clearTimeout(this.pending);
    this.pending = setTimeout(() => {
      this.sentWidth = this.plotWidth();
      this.awaitingReplace = true;
      this.send(this.view());
    }, delay);
  }

  activate() {
    this.active = true;
    this.requestView();
  }

  deactivate() {
    this.active = false;
    clearTimeout(this.pending);
  }

  resized() {
    if (this.active && Math.abs(this.plotWidth() - this.sentWidth) > 8) this.requestView(200);
  }

  setWindow(seconds, anchor = null) {
    const window = Math.round(Math.max(MIN_WINDOW, Math.min(MAX_WINDOW, seconds)));
    if (window === this.window) return;
    // Zoomed about a time, that time stays where it was; live, the right edge stays now.
    const about = (edge) => Math.min(this.now(), anchor + ((edge - anchor) * window) / this.window);
    if (anchor !== null && this.paused) this.frozenEnd = about(this.frozenEnd);
    else if (anchor !== null && this.end !== null) this.end = about(this.end);
    this.window = window;
    this.requestView(150);
    this.onChange();
  }

  setPaused(paused) {
    if (paused === this.paused) return;
    this.paused = paused;
    this.frozenEnd = paused ? this.rightEdge() : null;
    this.pausedKey = paused ? this.viewKey() : null;
    this.requestView();
    this.onChange();
  }

  // Back to following now, running.
  goLive() {
    this.end = null;
    this.paused = false;
    this.frozenEnd = null;
    this.requestView();
    this.onChange();
  }

  // A drag: the window's new right edge; `done` at its release, which asks the server.
  panTo(end, done) {
    const now = this.now();
    this.paused = false;
    this.frozenEnd = null;
    const edge = Math.min(end, now);
    if (!done) {
      for (const panel of this.panels.values()) panel.chart.setRange(edge - this.window, edge);
      this.dragEnd = edge;
      return;
    }
    this.dragEnd = null;
    this.end = end >= now - 1 ? null : edge;
    this.requestView();
    this.onChange();
  }

  rightEdge() {
    if (this.dragEnd) return this.dragEnd;
    if (this.paused && this.frozenEnd !== null) return this.frozenEnd;
    if (this.end !== null) return this.end;
    return this.now();
  }

  panel(key) {
    let panel = this.panels.get(key);
    if (panel) return panel;
    const info = this.keys[key] ?? { title: `value ${key}`, unit: "" };
    const element = document.createElement("figure");
    element.className = "panel";
    element.dataset.key = info.key ?? String(key);
    element.innerHTML = `<figcaption><span class="title">${escapeHtml(info.title)}</span>
      <span class="unit">${escapeHtml(info.unit)}</span></figcaption>
      <div class="plot"><canvas role="img" aria-label="${escapeHtml(info.title)} over time"></canvas>
      <div class="cursor" hidden></div><div class="readout" hidden></div></div><div class="legend"></div>`;
    // Panels keep the order of the keys.
    const after = [...this.panels.keys()].filter((k) => k > key).sort((a, b) => a - b)[0];
    this.element.insertBefore(element, after === undefined ? null : this.panels.get(after).element);
    const chart = new StripChart(element.querySelector("canvas"), {
      onPan: (end, done) => this.panTo(end, done),
      onZoom: (factor, at) => this.setWindow(this.window * factor, at),
      onResize: () => this.resized(),
      onHover: (read) => this.showReadout(panel, read, info.unit),
    });
    panel = { element, chart, legend: element.querySelector(".legend"), names: "",
      cursor: element.querySelector(".cursor"), readout: element.querySelector(".readout") };
    this.panels.set(key, panel);
    chart.fit();
    return panel;
  }

  // Under the pointer: a line at its column and each trace's value there, the greatest first.
  showReadout(panel, read, unit) {
    const { cursor, readout } = panel;
    if (!read || !read.values.length) {
      cursor.hidden = true;
      readout.hidden = true;
      return;
    }
    const value = (v) => (v.min === v.max ? formatValue(v.min) : `${formatValue(v.min)} – ${formatValue(v.max)}`);
    const rows = read.values.slice().sort((a, b) => b.max - a.max).map((v) => `<div><i class="swatch${
      v.band ? " band" : ""}" style="${v.band ? "" : `background:${v.colour}`}"></i>${
      escapeHtml(v.band ? "all" : this.names(Number(v.name)))} <b>${value(v)}</b></div>`).join("");
    readout.innerHTML = `<div class="at">${clockTime(read.time)} <span class="muted">${escapeHtml(unit)}</span></div>${rows}`;
    cursor.hidden = false;
    readout.hidden = false;
    cursor.style.left = `${read.x}px`;
    // On the side of the pointer with room for it.
    const left = read.x > panel.chart.cssWidth / 2;
    readout.style.left = left ? "" : `${read.x + 12}px`;
    readout.style.right = left ? `${panel.chart.cssWidth - read.x + 12}px` : "";
  }

  // A points frame: a replace drops what the panels held; an append carries them on.
  take(frame) {
    if (!this.active) return;
    // Until the answer to the view last sent comes, the append frames follow the view before.
    if (this.awaitingReplace && !frame.replace) return;
    if (frame.replace) this.awaitingReplace = false;
    if (!frame.replace && (this.paused || this.end !== null)) return; // a frame sent before the view changed
    if (frame.replace && this.paused && this.viewKey() === this.pausedKey) return; // the pause's own answer
    if (frame.replace) this.clearTraces();
    const column = this.window / Math.max(1, this.sentWidth || this.plotWidth());
    const seen = new Map(); // key -> names of its traces
    for (const trace of frame.traces) {
      const panel = this.panel(trace.key);
      const band = trace.node === BAND;
      const name = band ? "band" : String(trace.node);
      const colour = band ? cssColour("--band") : traceColour(this.colours.get(trace.node) ?? 0);
      const { ring } = panel.chart.trace(name, colour, band);
      for (let i = 0; i < trace.times.length; i++) {
        ring.push(frame.base + trace.times[i], trace.mins[i], trace.maxs[i], column / 4);
      }
      if (!seen.has(trace.key)) seen.set(trace.key, new Set());
      seen.get(trace.key).add(name);
      // An append frame is drawn when the window moves on by a column (see frame()), not
      // at once: the column still filling changes by less than a pixel meanwhile.
      if (frame.replace || this.end !== null) panel.chart.dirty = true;
    }
    if (frame.replace) {
      for (const [key, panel] of this.panels) {
        panel.chart.keep(seen.get(key) ?? new Set());
        if (!seen.has(key)) { // a quantity none of the nodes has in this window
          panel.element.remove();
          this.panels.delete(key);
        }
      }
    }
    this.legends();
  }

  legends() {
    for (const [, panel] of this.panels) {
      const names = [...panel.chart.traces.keys()];
      const items = names.map((name) => {
        if (name === "band") {
          return `<span class="item"><i class="swatch band"></i>all ${formatCount(this.selection.length)} (least to greatest)</span>`;
        }
        const id = Number(name);
        const colour = traceColour(this.colours.get(id) ?? 0);
        return `<span class="item"><i class="swatch" style="background:${colour}"></i>${escapeHtml(this.names(id))}</span>`;
      }).join("");
      if (items !== panel.names) {
        panel.names = items;
        panel.legend.innerHTML = items;
      }
    }
  }

  // Once per animation frame: moves the window's edge and draws the panels that changed.
  // Live, the edge moves a whole column (a pixel) at a time, so a panel is drawn once a
  // column rather than at every frame of data: for a 5-minute window about once a second.
  frame() {
    if (!this.active) return;
    let end = this.rightEdge();
    if (this.end === null && !this.paused && this.dragEnd == null) {
      const column = this.window / Math.max(1, this.sentWidth || this.plotWidth());
      end = Math.floor(end / column) * column;
    }
    for (const panel of this.panels.values()) {
      if (this.dragEnd == null) panel.chart.setRange(end - this.window, end);
      panel.chart.draw();
    }
  }

  // The theme changed: every trace takes its colour again.
  recolour() {
    for (const panel of this.panels.values()) {
      for (const [name, trace] of panel.chart.traces) {
        trace.colour = name === "band" ? cssColour("--band") : traceColour(this.colours.get(Number(name)) ?? 0);
      }
      panel.chart.dirty = true;
    }
    this.legends();
  }
}
