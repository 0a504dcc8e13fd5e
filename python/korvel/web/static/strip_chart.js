// A strip chart on a canvas of our own: one panel (one quantity), a trace per node (each a
// ring of min/max columns), the selection's band under them. It draws only when asked by
// the page's animation frame, and only when something changed since it last drew.

import { cssColour } from "./colours.js";
import { clockTime } from "./format.js";
import { TraceRing } from "./ring.js";

const GUTTER_LEFT = 56; // the value axis's labels
const GUTTER_BOTTOM = 20; // the time axis's labels
const GUTTER_TOP = 6;
const GUTTER_RIGHT = 8;

// Steps of the time axis, in seconds, of which the first that leaves room between labels is used.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

function niceStep(span, count) {
  const raw = span / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 2.5, 5, 10]) {
    if (factor * power >= raw) return factor * power;
  }
  return 10 * power;
}

export const GUTTERS = GUTTER_LEFT + GUTTER_RIGHT;

export class StripChart {
  constructor(canvas, { capacity = 4096, onPan = null, onZoom = null, onResize = null, onHover = null } = {}) {
    this.canvas = canvas;
    this.context = canvas.getContext("2d");
    this.capacity = capacity;
    this.traces = new Map(); // trace name -> {ring, colour, band}
    this.start = 0;
    this.end = 1;
    this.dirty = true;
    this.cssWidth = 0;
    this.cssHeight = 0;
    this.onPan = onPan;
    this.onZoom = onZoom;
    this.onHover = onHover;
    this.listen();
    // Its own box, not the page's: a panel widens when another panel goes, say.
    new ResizeObserver(() => {
      if (this.fit() && onResize) onResize();
    }).observe(canvas);
  }

  // Drag pans, the wheel zooms about the time under the pointer: both are handed to the
  // page, which asks the server for the new window.
  listen() {
    let dragging = null;
    this.canvas.addEventListener("pointerdown", (event) => {
      dragging = { x: event.clientX, start: this.start, end: this.end };
      this.canvas.setPointerCapture(event.pointerId);
    });
    this.canvas.addEventListener("pointermove", (event) => {
      if (!dragging && this.onHover) this.onHover(this.readAt(event.offsetX));
      if (!dragging || !this.onPan) return;
      const seconds = ((dragging.x - event.clientX) / this.plotWidth()) * (dragging.end - dragging.start);
      this.onPan(dragging.end + seconds, false);
    });
    const release = (event) => {
      if (!dragging) return;
      if (Math.abs(event.clientX - dragging.x) > 2 && this.onPan) {
        const seconds = ((dragging.x - event.clientX) / this.plotWidth()) * (dragging.end - dragging.start);
        this.onPan(dragging.end + seconds, true);
      }
      dragging = null;
    };
    this.canvas.addEventListener("pointerleave", () => this.onHover && this.onHover(null));
    this.canvas.addEventListener("pointerup", release);
    this.canvas.addEventListener("pointercancel", release);
    this.canvas.addEventListener("wheel", (event) => {
      if (!this.onZoom) return;
      event.preventDefault();
      const x = event.offsetX - GUTTER_LEFT;
      const at = this.start + (Math.max(0, x) / this.plotWidth()) * (this.end - this.start);
      this.onZoom(event.deltaY > 0 ? 1.25 : 0.8, at);
    }, { passive: false });
  }

  // What the traces hold at the column under a point `x` CSS pixels from the canvas's left:
  // {time, x, values: [{name, colour, min, max}]}, or null outside the plot.
  readAt(x) {
    if (x < GUTTER_LEFT || x > GUTTER_LEFT + this.plotWidth()) return null;
    const time = this.start + ((x - GUTTER_LEFT) / this.plotWidth()) * (this.end - this.start);
    const values = [];
    let shown = null;
    for (const [name, { ring, colour, band }] of this.traces) {
      const after = ring.search(time);
      // The column that holds `time`: the last that starts at or before it.
      const index = after < ring.length && ring.times[ring.index(after)] === time ? after : after - 1;
      if (index < 0) continue;
      const at = ring.index(index);
      if (Number.isNaN(ring.mins[at])) continue;
      shown = shown ?? ring.times[at];
      values.push({ name, colour, band, min: ring.mins[at], max: ring.maxs[at] });
    }
    return { time: shown ?? time, x, values };
  }

  plotWidth() {
    return Math.max(1, this.cssWidth - GUTTER_LEFT - GUTTER_RIGHT);
  }

  trace(name, colour, band = false) {
    let trace = this.traces.get(name);
    if (!trace) {
      trace = { ring: new TraceRing(this.capacity), colour, band };
      this.traces.set(name, trace);
    }
    trace.colour = colour;
    return trace;
  }

  // Keeps only the traces named; the others go.
  keep(names) {
    for (const name of [...this.traces.keys()]) {
      if (!names.has(name)) {
        this.traces.delete(name);
        this.dirty = true;
      }
    }
  }

  clear() {
    for (const trace of this.traces.values()) trace.ring.clear();
    this.dirty = true;
  }

  setRange(start, end) {
    if (start !== this.start || end !== this.end) {
      this.start = start;
      this.end = end;
      this.dirty = true;
    }
  }

  // Fits the canvas's pixels to its box (and the screen's pixel ratio); true when they changed.
  fit() {
    const box = this.canvas.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(box.width * ratio);
    const height = Math.round(box.height * ratio);
    this.cssWidth = box.width;
    this.cssHeight = box.height;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.dirty = true;
      return true;
    }
    return false;
  }

  valueRange() {
    let low = Infinity;
    let high = -Infinity;
    for (const { ring } of this.traces.values()) {
      const from = Math.max(0, ring.search(this.start) - 1);
      for (let i = from; i < ring.length; i++) {
        const at = ring.index(i);
        if (ring.times[at] > this.end) break;
        const min = ring.mins[at];
        const max = ring.maxs[at];
        if (min < low) low = min; // NaN compares false: skipped
        if (max > high) high = max;
      }
    }
    if (!(low <= high)) return [0, 1];
    const pad = (high - low) * 0.08 || Math.abs(high) * 0.05 || 0.5;
    return [low - pad, high + pad];
  }

  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    const c = this.context;
    const ratio = this.canvas.width / Math.max(1, this.cssWidth);
    c.setTransform(ratio, 0, 0, ratio, 0, 0);
    c.clearRect(0, 0, this.cssWidth, this.cssHeight);
    const plot = {
      left: GUTTER_LEFT, top: GUTTER_TOP,
      width: this.plotWidth(), height: Math.max(1, this.cssHeight - GUTTER_TOP - GUTTER_BOTTOM),
    };
    const [low, high] = this.valueRange();
    const x = (t) => plot.left + ((t - this.start) / (this.end - this.start)) * plot.width;
    const y = (v) => plot.top + (1 - (v - low) / (high - low)) * plot.height;
    this.drawAxes(c, plot, low, high, x, y);
    c.save();
    c.beginPath();
    c.rect(plot.left, plot.top, plot.width, plot.height);
    c.clip();
    for (const trace of this.traces.values()) {
      if (trace.band) this.drawBand(c, trace, x, y);
    }
    for (const trace of this.traces.values()) {
      if (!trace.band) this.drawLine(c, trace, x, y);
    }
    c.restore();
  }

  drawAxes(c, plot, low, high, x, y) {
    c.font = "11px system-ui, sans-serif";
    c.lineWidth = 1;
    c.strokeStyle = cssColour("--grid");
    c.fillStyle = cssColour("--muted");
    c.textAlign = "right";
    c.textBaseline = "middle";
    const step = niceStep(high - low, Math.max(2, Math.floor(plot.height / 36)));
    const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
    c.beginPath();
    for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
      const py = Math.round(y(v)) + 0.5;
      c.moveTo(plot.left, py);
      c.lineTo(plot.left + plot.width, py);
      c.fillText(v.toFixed(Math.min(decimals, 3)), plot.left - 6, py);
    }
    const span = this.end - this.start;
    const seconds = TIME_STEPS.find((s) => (s / span) * plot.width >= 70) ?? 3600;
    c.textAlign = "center";
    c.textBaseline = "top";
    // Steps of a minute and more fall on the local clock's whole minutes.
    const offset = seconds >= 60 ? new Date(this.start * 1000).getTimezoneOffset() * 60 : 0;
    for (let t = Math.ceil((this.start - offset) / seconds) * seconds + offset; t <= this.end; t += seconds) {
      const px = Math.round(x(t)) + 0.5;
      c.moveTo(px, plot.top);
      c.lineTo(px, plot.top + plot.height);
      const label = clockTime(t, seconds < 60);
      const half = c.measureText(label).width / 2;
      if (px + half <= this.cssWidth && px - half >= 0) c.fillText(label, px, plot.top + plot.height + 4);
    }
    c.stroke();
    c.strokeStyle = cssColour("--axis");
    c.strokeRect(plot.left + 0.5, plot.top + 0.5, plot.width - 1, plot.height - 1);
  }

  // A column's min and max joined by a vertical stroke, each column to the next: at two
  // points a pixel this reads as the line with its noise.
  drawLine(c, { ring, colour }, x, y) {
    c.strokeStyle = colour;
    c.lineWidth = 1.25;
    c.lineJoin = "miter";
    c.beginPath();
    let open = false;
    const from = Math.max(0, ring.search(this.start) - 1);
    for (let i = from; i < ring.length; i++) {
      const at = ring.index(i);
      const min = ring.mins[at];
      const max = ring.maxs[at];
      if (Number.isNaN(min)) {
        open = false; // a gap: no data in that column
        continue;
      }
      const px = x(ring.times[at]);
      if (open) c.lineTo(px, y(max));
      else c.moveTo(px, y(max));
      if (max !== min) c.lineTo(px, y(min));
      open = true;
      if (ring.times[at] > this.end) break;
    }
    c.stroke();
  }

  drawBand(c, { ring, colour }, x, y) {
    c.fillStyle = colour;
    const from = Math.max(0, ring.search(this.start) - 1);
    let run = [];
    const flush = () => {
      if (run.length) {
        c.beginPath();
        c.moveTo(x(run[0][0]), y(run[0][2]));
        for (const [t, , max] of run) c.lineTo(x(t), y(max));
        for (let i = run.length - 1; i >= 0; i--) c.lineTo(x(run[i][0]), y(run[i][1]));
        c.closePath();
        c.fill();
      }
      run = [];
    };
    for (let i = from; i < ring.length; i++) {
      const at = ring.index(i);
      if (Number.isNaN(ring.mins[at])) {
        flush();
        continue;
      }
      run.push([ring.times[at], ring.mins[at], ring.maxs[at]]);
      if (ring.times[at] > this.end) break;
    }
    flush();
  }
}
