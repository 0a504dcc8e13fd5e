// A trace's points in a ring: each point is a column of the chart (its start time, the
// least and the greatest value in it). Old points fall off the front as new ones come.

export class TraceRing {
  constructor(capacity) {
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.mins = new Float32Array(capacity);
    this.maxs = new Float32Array(capacity);
    this.first = 0; // index of the oldest point
    this.length = 0;
  }

  clear() {
    this.first = 0;
    this.length = 0;
  }

  index(i) {
    return (this.first + i) % this.capacity;
  }

  lastTime() {
    return this.length ? this.times[this.index(this.length - 1)] : -Infinity;
  }

  // Appends a point; one at the last point's time (within `same` seconds) replaces it:
  // that column was still filling when it was sent before.
  push(time, min, max, same = 1e-3) {
    if (this.length && Math.abs(time - this.lastTime()) <= same) {
      const at = this.index(this.length - 1);
      this.mins[at] = min;
      this.maxs[at] = max;
      return;
    }
    if (time < this.lastTime()) return; // older than what the ring holds: out of order, dropped
    let at;
    if (this.length < this.capacity) {
      at = this.index(this.length);
      this.length++;
    } else {
      at = this.first;
      this.first = (this.first + 1) % this.capacity;
    }
    this.times[at] = time;
    this.mins[at] = min;
    this.maxs[at] = max;
  }

  // The first index (0..length) whose time is at or after `time`.
  search(time) {
    let low = 0;
    let high = this.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (this.times[this.index(middle)] < time) low = middle + 1;
      else high = middle;
    }
    return low;
  }
}
