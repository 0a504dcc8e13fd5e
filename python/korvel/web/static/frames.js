// The server's binary frames, decoded into plain objects. Every field is little-endian and
// 4-byte aligned, so the arrays are views on the frame's own buffer, not copies.

export const POINTS = 1;
export const SPARKLINES = 2;
export const BAND = 0xffffffff; // the node id of a trace that is the whole selection's min/max band
const REPLACE = 1;

// {kind: 1, replace, base, traces: [{node, key, times, mins, maxs}]}: times are seconds after base.
function decodePoints(view, buffer) {
  const flags = view.getUint8(1);
  const count = view.getUint16(2, true);
  const base = view.getFloat64(8, true);
  const traces = [];
  let at = 16;
  for (let i = 0; i < count; i++) {
    const node = view.getUint32(at, true);
    const key = view.getUint16(at + 4, true);
    const n = view.getUint32(at + 8, true);
    at += 12;
    const times = new Float32Array(buffer, at, n);
    const mins = new Float32Array(buffer, at + 4 * n, n);
    const maxs = new Float32Array(buffer, at + 8 * n, n);
    at += 12 * n;
    traces.push({ node, key, times, mins, maxs });
  }
  return { kind: POINTS, replace: (flags & REPLACE) !== 0, base, traces };
}

// {kind: 2, base, buckets, keys, nodes: Map id -> Float32Array(keys * buckets), key after key}.
function decodeSparklines(view, buffer) {
  const keys = view.getUint16(2, true);
  const count = view.getUint32(4, true);
  const base = view.getFloat64(8, true);
  const buckets = view.getUint32(16, true);
  const nodes = new Map();
  let at = 24;
  for (let i = 0; i < count; i++) {
    const id = view.getUint32(at, true);
    nodes.set(id, new Float32Array(buffer, at + 4, keys * buckets));
    at += 4 + 4 * keys * buckets;
  }
  return { kind: SPARKLINES, base, buckets, keys, nodes };
}

// A frame as an object, or null for a kind this page does not know (a newer server's).
export function decodeFrame(buffer) {
  const view = new DataView(buffer);
  switch (view.getUint8(0)) {
    case POINTS: return decodePoints(view, buffer);
    case SPARKLINES: return decodeSparklines(view, buffer);
    default: return null;
  }
}
