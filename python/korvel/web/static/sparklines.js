// The last minute of every node's values, a bucket a second: filled once from the
// server's sparkline frame, then carried on by each fleet message's latest values.

export const BUCKETS = 60;

export class Sparklines {
  constructor() {
    this.nodes = new Map(); // node id -> {values: Float32Array(keys * BUCKETS), second}
    this.keys = 0;
  }

  reset(keys) {
    this.nodes.clear();
    this.keys = keys;
  }

  // A sparkline frame: every node's minute as the server's history holds it.
  load(frame) {
    if (frame.keys !== this.keys || frame.buckets !== BUCKETS) this.reset(frame.keys);
    const last = Math.floor(frame.base) + frame.buckets - 1;
    for (const [id, values] of frame.nodes) {
      const copy = new Float32Array(frame.keys * BUCKETS);
      copy.set(values.subarray(0, copy.length));
      this.nodes.set(id, { values: copy, second: last });
    }
  }

  // A fleet message: each node's latest values go into the bucket of the message's second.
  extend(fleet) {
    if (fleet.keys.length !== this.keys) this.reset(fleet.keys.length);
    const now = Math.floor(fleet.time);
    for (const node of fleet.nodes) {
      let line = this.nodes.get(node.id);
      if (!line) {
        line = { values: new Float32Array(this.keys * BUCKETS).fill(NaN), second: now };
        this.nodes.set(node.id, line);
      }
      const shift = Math.min(BUCKETS, now - line.second);
      if (shift > 0) {
        for (let k = 0; k < this.keys; k++) {
          const row = line.values.subarray(k * BUCKETS, (k + 1) * BUCKETS);
          row.copyWithin(0, shift);
          row.fill(NaN, BUCKETS - shift);
        }
        line.second = now;
      }
      if (node.state === "up") {
        node.values.forEach((value, k) => {
          if (value !== null) line.values[k * BUCKETS + BUCKETS - 1] = value;
        });
      }
    }
  }

  // A node's minute of one key, oldest first (NaN: none), or null when it has none at all.
  of(id, key) {
    const line = this.nodes.get(id);
    if (!line) return null;
    const row = line.values.subarray(key * BUCKETS, (key + 1) * BUCKETS);
    return row.some((v) => !Number.isNaN(v)) ? row : null;
  }
}

// Draws a minute into a small canvas of `width` x `height` CSS pixels (given, not measured:
// measuring while the table is being filled would lay it out again for every cell): the
// line scaled to its own range, gaps left open.
export function drawSparkline(canvas, values, colour, width, height) {
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const c = canvas.getContext("2d");
  c.setTransform(ratio, 0, 0, ratio, 0, 0);
  c.clearRect(0, 0, width, height);
  if (!values) return;
  let low = Infinity;
  let high = -Infinity;
  for (const v of values) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  if (!(low <= high)) return;
  const span = high - low || 1;
  c.strokeStyle = colour;
  c.lineWidth = 1.2;
  c.beginPath();
  let open = false;
  values.forEach((v, i) => {
    if (Number.isNaN(v)) {
      open = false;
      return;
    }
    const x = (i / (values.length - 1)) * (width - 2) + 1;
    const y = height - 2 - ((v - low) / span) * (height - 4);
    if (open) c.lineTo(x, y);
    else c.moveTo(x, y);
    open = true;
  });
  c.stroke();
}
