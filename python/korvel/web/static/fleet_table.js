// Every node on one table that draws only the rows in sight: a pool of row elements is
// moved and refilled as the table scrolls, so a thousand nodes cost what thirty do.
// Filter over name, address, tags, model, identifier and state; sort by any column.

import { cssColour } from "./colours.js";
import { formatCount, formatRate, formatValue, tagsText } from "./format.js";
import { nodeWhy } from "./reasons.js";
import { drawSparkline } from "./sparklines.js";

export const ROW_HEIGHT = 34; // as .tr's height in style.css
const SPARK_WIDTH = 44; // as .spark's size in style.css
const SPARK_HEIGHT = 18;
const OVERSCAN = 6;
const STATE_RANK = { down: 0, connecting: 1, up: 2 };
export const STATE_TEXT = { up: "streaming", connecting: "connecting", down: "down" };

const byText = (a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "base" });
const byNumber = (a, b) => (a ?? -Infinity) - (b ?? -Infinity);

function columnsOf(keys) {
  return [
    { id: "chart", label: "", title: "Charted", width: "32px" },
    { id: "name", label: "Name", width: "minmax(120px, 1.3fr)", text: (n) => n.name || n.node },
    { id: "tags", label: "Tags", width: "minmax(90px, 1fr)", text: (n) => tagsText(n.tags) },
    { id: "state", label: "State", width: "minmax(150px, 1fr)",
      compare: (a, b) => STATE_RANK[a.state] - STATE_RANK[b.state] || byText(nodeWhy(a), nodeWhy(b)) },
    { id: "model", label: "Model", width: "84px", text: (n) => n.model },
    { id: "unique_id", label: "Identifier", width: "148px", text: (n) => n.unique_id ?? "" },
    ...keys.map((key, k) => ({
      id: `value${k}`, key: k, label: key.title, unit: key.unit, width: "118px", numeric: true,
      number: (n) => (n.state === "up" ? n.values[k] : null),
    })),
    { id: "rate", label: "Packets/s", width: "78px", numeric: true, number: (n) => n.rate },
    { id: "bad_frames", label: "Bad frames", width: "64px", numeric: true, number: (n) => n.bad_frames },
    { id: "reconnects", label: "Reconnects", width: "92px", numeric: true, number: (n) => n.reconnects },
  ];
}

function comparer(column) {
  if (column.compare) return column.compare;
  if (column.number) return (a, b) => byNumber(column.number(a), column.number(b));
  return (a, b) => byText(column.text(a), column.text(b));
}

// What the filter box looks through, in lower case.
function haystack(node) {
  return [node.name, node.node, tagsText(node.tags), node.model, node.unique_id ?? "", STATE_TEXT[node.state],
    nodeWhy(node)].join(" ").toLowerCase();
}

export function matches(node, filter) {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const text = haystack(node);
  return words.every((word) => text.includes(word));
}

export class FleetTable {
  // `scroll`: the scrolling box; `onOpen(id)`: a row was opened; `onChart(id, on)`: its box ticked.
  constructor(scroll, { onOpen, onChart, isCharted }) {
    this.scroll = scroll;
    this.onOpen = onOpen;
    this.onChart = onChart;
    this.isCharted = isCharted;
    this.head = scroll.querySelector(".thead");
    this.body = scroll.querySelector(".tbody");
    this.keys = [];
    this.columns = [];
    this.nodes = [];
    this.rows = []; // the nodes shown, filtered and sorted
    this.filter = "";
    this.sort = null; // {id, descending}
    this.pool = [];
    this.active = 0; // the row that has the keyboard
    this.version = 0; // bumped when what the rows show changed
    this.painting = false;
    this.sparklines = null;
    scroll.addEventListener("scroll", () => this.schedulePaint(), { passive: true });
    new ResizeObserver(() => this.schedulePaint()).observe(scroll);
    this.body.addEventListener("keydown", (event) => this.key(event));
  }

  setKeys(keys) {
    if (JSON.stringify(keys) === JSON.stringify(this.keys)) return;
    this.keys = keys;
    this.columns = columnsOf(keys);
    const template = this.columns.map((c) => c.width).join(" ");
    this.scroll.style.setProperty("--columns", template);
    // Head and rows get the same width, so that their fractions of it are the same columns.
    const least = this.columns.reduce((sum, c) => sum + parseFloat(/(\d+)px/.exec(c.width)[1]), 0);
    this.scroll.style.setProperty("--table-width", `${least}px`);
    this.buildHead();
    this.body.replaceChildren();
    this.pool = [];
    this.version++;
  }

  buildHead() {
    this.head.replaceChildren(...this.columns.map((column) => {
      const cell = document.createElement("div");
      cell.className = `th${column.numeric ? " num" : ""}`;
      cell.setAttribute("role", "columnheader");
      if (column.id === "chart") {
        cell.title = column.title;
        cell.innerHTML = '<svg viewBox="0 0 18 14" aria-hidden="true"><polyline points="1,12 6,6 10,9 17,2"/></svg>';
        return cell;
      }
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.column = column.id;
      button.innerHTML = column.unit !== undefined
        ? `${escapeHtml(column.label)} <span class="unit">${escapeHtml(column.unit)}</span>` : escapeHtml(column.label);
      button.addEventListener("click", () => this.sortBy(column.id));
      cell.append(button);
      return cell;
    }));
    this.markSort();
  }

  markSort() {
    for (const button of this.head.querySelectorAll("button")) {
      const sorted = this.sort && this.sort.id === button.dataset.column;
      button.parentElement.setAttribute("aria-sort",
        sorted ? (this.sort.descending ? "descending" : "ascending") : "none");
      button.dataset.sorted = sorted ? (this.sort.descending ? "down" : "up") : "";
    }
  }

  // Ascending on the first click, descending on the second, the config's order on the third.
  sortBy(id) {
    if (!this.sort || this.sort.id !== id) this.sort = { id, descending: false };
    else if (!this.sort.descending) this.sort.descending = true;
    else this.sort = null;
    this.markSort();
    this.refresh();
  }

  setFilter(text) {
    this.filter = text;
    this.scroll.scrollTop = 0;
    this.active = 0;
    this.refresh();
  }

  update(nodes, sparklines) {
    this.nodes = nodes;
    this.sparklines = sparklines;
    this.refresh();
  }

  refresh() {
    let rows = this.filter.trim() ? this.nodes.filter((node) => matches(node, this.filter)) : this.nodes;
    if (this.sort) {
      const column = this.columns.find((c) => c.id === this.sort.id);
      if (column) {
        const compare = comparer(column);
        const order = new Map(this.nodes.map((node, i) => [node.id, i]));
        const sign = this.sort.descending ? -1 : 1;
        rows = rows.slice().sort((a, b) => sign * compare(a, b) || order.get(a.id) - order.get(b.id));
      }
    }
    this.rows = rows;
    this.active = Math.min(this.active, Math.max(0, rows.length - 1));
    this.body.style.height = `${rows.length * ROW_HEIGHT}px`;
    this.body.setAttribute("aria-rowcount", String(rows.length));
    this.version++;
    this.paint();
  }

  schedulePaint() {
    if (this.painting) return;
    this.painting = true;
    requestAnimationFrame(() => {
      this.painting = false;
      this.paint();
    });
  }

  makeRow() {
    const row = document.createElement("div");
    row.className = "tr";
    row.setAttribute("role", "row");
    row.tabIndex = -1;
    const cells = {};
    for (const column of this.columns) {
      const cell = document.createElement("div");
      cell.className = `td td-${column.id}${column.numeric ? " num" : ""}`;
      cell.setAttribute("role", "cell");
      if (column.id === "chart") {
        const box = document.createElement("input");
        box.type = "checkbox";
        box.tabIndex = -1;
        box.setAttribute("aria-label", "chart this node");
        box.addEventListener("change", () => this.onChart(row.nodeId, box.checked));
        cell.append(box);
        cells.chart = box;
      } else if (column.id === "name") {
        const link = document.createElement("a");
        link.tabIndex = -1;
        cell.append(link);
        cells.name = link;
      } else if (column.key !== undefined) {
        const value = document.createElement("span");
        value.className = "value";
        const spark = document.createElement("canvas");
        spark.className = "spark";
        cell.append(spark, value);
        cells[column.id] = { value, spark };
      } else {
        cells[column.id] = cell;
      }
      row.append(cell);
    }
    row.addEventListener("focus", () => {
      this.active = row.index;
    });
    row.addEventListener("dblclick", () => this.onOpen(row.nodeId));
    row.cells_ = cells;
    this.body.append(row);
    return row;
  }

  // Row k of the table is always pool row k % pool size: a scroll by one row refills one
  // element, and a row is filled again only when it shows another node or the data changed.
  paint() {
    if (!this.columns.length) return;
    const height = this.scroll.clientHeight || 600;
    const first = Math.max(0, Math.floor(this.scroll.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const count = Math.ceil(height / ROW_HEIGHT) + 2 * OVERSCAN;
    if (this.pool.length < count) {
      while (this.pool.length < count) this.pool.push(this.makeRow());
      for (const row of this.pool) row.index = -1; // the mapping changed: every row afresh
    }
    const last = Math.min(this.rows.length, first + count);
    const had = document.activeElement;
    const inUse = new Set();
    for (let index = first; index < last; index++) {
      const row = this.pool[index % this.pool.length];
      inUse.add(row);
      if (row.index !== index) {
        row.index = index;
        row.style.transform = `translateY(${index * ROW_HEIGHT}px)`;
        row.setAttribute("aria-rowindex", String(index + 1));
        row.version = -1;
      }
      if (row.hidden) row.hidden = false;
      const active = index === this.active ? 0 : -1;
      if (row.tabIndex !== active) row.tabIndex = active;
      if (row.version !== this.version) {
        row.version = this.version;
        this.fill(row, this.rows[index]);
      }
    }
    for (const row of this.pool) {
      if (!inUse.has(row) && !row.hidden) {
        row.hidden = true;
        row.index = -1;
        row.nodeId = null;
      }
    }
    // A row that had the keyboard and now shows another node hands it to the row showing the active one.
    if (had && had.classList && had.classList.contains("tr") && had.index !== this.active) this.focusActive();
    if (!this.pool.some((row) => !row.hidden && row.tabIndex === 0)) {
      const shown = this.pool.find((row) => !row.hidden);
      if (shown) shown.tabIndex = 0; // the table stays reachable by Tab
    }
  }

  // Fills every row in sight again (the theme changed, the charted nodes changed).
  repaint() {
    this.version++;
    this.paint();
  }

  fill(row, node) {
    const cells = row.cells_;
    row.nodeId = node.id;
    row.dataset.state = node.state;
    cells.chart.checked = this.isCharted(node.id);
    setText(cells.name, node.name || node.node);
    const href = `#node=${node.id}`;
    if (row.href !== href) {
      row.href = href;
      cells.name.href = href;
      cells.name.title = node.node;
    }
    const tags = tagsText(node.tags);
    if (cells.tags.textContent !== tags) {
      cells.tags.textContent = tags;
      cells.tags.title = tags; // the cell may be too narrow for them all
    }
    const state = STATE_TEXT[node.state] ?? node.state;
    const why = nodeWhy(node);
    const html = `<span class="badge ${node.state}">${state}</span>${why ? ` <span class="why">${escapeHtml(why)}</span>` : ""}`;
    if (row.stateHtml !== html) {
      row.stateHtml = html;
      cells.state.innerHTML = html;
      cells.state.title = node.state === "up" ? "" : node.why;
    }
    setText(cells.model, node.model);
    setText(cells.unique_id, node.unique_id ?? "");
    const colour = cssColour("--spark");
    this.keys.forEach((key, k) => {
      const cell = cells[`value${k}`];
      const value = node.state === "up" ? node.values[k] : null;
      setText(cell.value, value === null ? "" : formatValue(value)); // the unit is in the column's head
      const line = this.sparklines ? this.sparklines.of(node.id, k) : null;
      if (cell.spark.hidden !== !line) cell.spark.hidden = !line;
      if (line) drawSparkline(cell.spark, line, colour, SPARK_WIDTH, SPARK_HEIGHT);
    });
    setText(cells.rate, formatRate(node.rate));
    setText(cells.bad_frames, formatCount(node.bad_frames));
    setText(cells.reconnects, formatCount(node.reconnects));
  }

  focusActive() {
    const row = this.pool.find((r) => r.index === this.active);
    if (row) row.focus({ preventScroll: true });
  }

  // Brings a row into sight and gives it the keyboard.
  moveTo(index) {
    if (!this.rows.length) return;
    this.active = Math.max(0, Math.min(this.rows.length - 1, index));
    const top = this.active * ROW_HEIGHT;
    const headHeight = this.head.offsetHeight;
    const view = this.scroll.clientHeight - headHeight;
    if (top < this.scroll.scrollTop) this.scroll.scrollTop = top;
    else if (top + ROW_HEIGHT > this.scroll.scrollTop + view) this.scroll.scrollTop = top + ROW_HEIGHT - view;
    this.paint();
    this.focusActive();
  }

  focus() {
    this.moveTo(this.active);
  }

  key(event) {
    const page = Math.max(1, Math.floor(this.scroll.clientHeight / ROW_HEIGHT) - 2);
    const moves = {
      ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page,
      Home: -Infinity, End: Infinity,
    };
    if (event.key in moves) {
      event.preventDefault();
      const step = moves[event.key];
      this.moveTo(Number.isFinite(step) ? this.active + step : step > 0 ? this.rows.length - 1 : 0);
    } else if (event.key === "Enter") {
      const node = this.rows[this.active];
      if (node) this.onOpen(node.id);
    } else if (event.key === "c" || event.key === "x") {
      const node = this.rows[this.active];
      if (node) this.onChart(node.id, !this.isCharted(node.id));
    }
  }
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
