// The dashboard: one WebSocket to the service, the fleet message once a second into the
// counts, the down list, the table and the open page; the binary frames into the charts.

import { onThemeChange } from "./colours.js";
import { chartControls } from "./controls.js";
import { ChartView } from "./charts.js";
import { FleetTable, escapeHtml } from "./fleet_table.js";
import { POINTS, SPARKLINES, decodeFrame } from "./frames.js";
import { duration, formatCount } from "./format.js";
import { NodePage } from "./node_page.js";
import { renderOutputs } from "./outputs.js";
import { nodeWhy } from "./reasons.js";
import { Sparklines } from "./sparklines.js";

const FIRST_CHARTED = 10; // nodes charted at the first visit
const FOCUS_OF_MANY = 3; // nodes drawn on their own over a band when a tag or filter charts many
const DOWN_SHOWN = 6;
const STORE = "korvel.dashboard.chart"; // what was charted last, by address (handles change)
const RECONNECT = [500, 1000, 2000, 5000, 10000];

const $ = (selector) => document.querySelector(selector);

class Dashboard {
  constructor() {
    this.fleet = null;
    this.fleetMessages = 0; // how many came: a test waits on it
    this.byId = new Map();
    this.offset = 0; // the server's clock minus ours, in seconds
    this.sparklines = new Sparklines();
    this.socket = null;
    this.failures = 0;
    this.restored = false;
    this.view = "fleet";

    const common = { send: (view) => this.send(view), now: () => this.now(), names: (id) => this.name(id) };
    this.fleetChart = new ChartView($("#fleet-panels"), { ...common, onChange: () => this.chartChanged() });
    this.nodeChart = new ChartView($("#node-panels"), { ...common, onChange: () => this.showNodeControls() });
    this.showFleetControls = chartControls($("#fleet-chart-bar"), this.fleetChart);
    this.showNodeControls = chartControls($("#node-chart-bar"), this.nodeChart);
    this.table = new FleetTable($("#table"), {
      onOpen: (id) => { location.hash = `node=${id}`; },
      onChart: (id, on) => this.chartOne(id, on),
      isCharted: (id) => this.fleetChart.selection.includes(id),
    });
    this.nodePage = new NodePage($("#node-view"), this.nodeChart);

    $("#filter").addEventListener("input", (event) => {
      this.table.setFilter(event.target.value);
      this.showShown();
    });
    $("#counts").addEventListener("click", (event) => {
      const button = event.target.closest("[data-filter]");
      if (!button) return;
      location.hash = "";
      this.setFilter(button.dataset.filter);
    });
    $("#filter").addEventListener("keydown", (event) => {
      if (event.key === "ArrowDown") {
        event.preventDefault();
        this.table.focus(); // from the filter straight to its rows
      }
    });
    $("#by-tag").addEventListener("change", (event) => this.chartTag(event.target.value));
    $("#chart-filtered").addEventListener("click", () => this.chartMany(this.table.rows.map((n) => n.id)));
    $("#help-button").addEventListener("click", () => $("#help").showModal());
    window.addEventListener("hashchange", () => this.route());
    document.addEventListener("keydown", (event) => this.key(event));
    onThemeChange(() => {
      this.fleetChart.recolour();
      this.nodeChart.recolour();
      this.table.repaint();
    });
    this.route();
    this.connect();
    const loop = () => {
      this.activeChart().frame();
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }

  now() {
    return Date.now() / 1000 + this.offset;
  }

  name(id) {
    const node = this.byId.get(id);
    return node ? node.name || node.node : `node ${id}`;
  }

  activeChart() {
    return this.view === "node" ? this.nodeChart : this.fleetChart;
  }

  // --- The socket ---

  connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    this.showLink("connecting", "connecting…");
    socket.addEventListener("open", () => {
      this.failures = 0;
      this.showLink("live", "live");
      this.activeChart().requestView();
    });
    socket.addEventListener("message", (event) => {
      if (typeof event.data === "string") this.takeFleet(JSON.parse(event.data));
      else this.takeFrame(event.data);
    });
    socket.addEventListener("close", () => this.lost(socket));
  }

  async lost(socket) {
    if (socket !== this.socket) return;
    this.socket = null;
    const wait = RECONNECT[Math.min(this.failures, RECONNECT.length - 1)];
    this.failures++;
    this.showLink("lost", `connection lost: trying again in ${Math.round(wait / 1000) || 1} s`);
    // A session that ended (the service restarted) sends the browser back to sign in.
    try {
      const reply = await fetch("/api/nodes", { method: "HEAD", credentials: "same-origin" });
      if (reply.status === 401) {
        location.replace("/");
        return;
      }
    } catch {
      // the service is away: try again below
    }
    setTimeout(() => this.connect(), wait);
  }

  send(message) {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  showLink(state, text) {
    const link = $("#link");
    link.dataset.state = state;
    link.textContent = text;
  }

  takeFrame(buffer) {
    const frame = decodeFrame(buffer);
    if (!frame) return;
    if (frame.kind === SPARKLINES) {
      this.sparklines.load(frame);
      this.table.repaint();
    } else if (frame.kind === POINTS) {
      this.activeChart().take(frame);
    }
  }

  // --- The fleet message ---

  takeFleet(fleet) {
    if (fleet.type !== "fleet") return;
    this.fleet = fleet;
    this.fleetMessages++;
    this.offset = fleet.time - Date.now() / 1000;
    this.byId = new Map(fleet.nodes.map((node) => [node.id, node]));
    this.sparklines.extend(fleet);
    this.fleetChart.setKeys(fleet.keys);
    this.nodeChart.setKeys(fleet.keys);
    this.table.setKeys(fleet.keys);
    if (!this.restored) this.restore();
    this.showCounts(fleet);
    this.showDown(fleet);
    this.showTags(fleet);
    this.table.update(fleet.nodes, this.sparklines);
    this.showShown();
    if (this.view === "outputs") renderOutputs($("#outputs-view"), fleet);
    if (this.view === "node") this.nodePage.update(fleet, this.now());
    this.fleetChart.legends();
    this.nodeChart.legends();
  }

  showCounts(fleet) {
    const c = fleet.counts;
    // Each count is a button that filters the table to the nodes in that state.
    const html = [["up", "streaming", c.streaming], ["connecting", "connecting", c.connecting], ["down", "down", c.down]]
      .map(([state, word, n]) => `<button type="button" class="count ${state}" data-filter="${word}"
        title="show the nodes ${word}"><b>${formatCount(n)}</b> ${word}</button>`).join("");
    const counts = $("#counts");
    if (counts.rendered !== html) {
      counts.rendered = html;
      counts.innerHTML = html;
    }
  }

  showDown(fleet) {
    const down = fleet.nodes.filter((node) => node.state === "down");
    const element = $("#down");
    element.hidden = down.length === 0;
    if (!down.length) return;
    const now = this.now();
    const items = down.slice(0, DOWN_SHOWN).map((node) => {
      const next = node.retry_at === null ? "" : node.retry_at <= now ? "trying again now"
        : `next try in ${duration(node.retry_at - now)}`;
      return `<li data-node="${escapeHtml(node.node)}"><a href="#node=${node.id}">${escapeHtml(node.name || node.node)}</a>
        <span class="why" title="${escapeHtml(node.why)}">${escapeHtml(nodeWhy(node) || "down")}</span>
        <span class="muted">for ${duration(now - node.since)}${next ? ` · ${next}` : ""}</span></li>`;
    }).join("\n");
    const more = down.length > DOWN_SHOWN
      ? `<li><button type="button" class="link-button" data-filter="down">and ${down.length - DOWN_SHOWN} more</button></li>` : "";
    const html = `<h2>Down</h2><ul>${items}${more}</ul>`;
    if (element.rendered !== html) {
      element.rendered = html;
      element.innerHTML = html;
      const button = element.querySelector("[data-filter]");
      if (button) button.addEventListener("click", () => this.setFilter("down"));
    }
  }

  showTags(fleet) {
    const tags = new Set();
    for (const node of fleet.nodes) for (const [k, v] of Object.entries(node.tags)) tags.add(`${k}=${v}`);
    const options = `<option value="">—</option>${[...tags].sort().map((t) =>
      `<option>${escapeHtml(t)}</option>`).join("")}`;
    const select = $("#by-tag");
    if (select.rendered !== options) {
      select.rendered = options;
      select.innerHTML = options;
    }
    select.closest(".field").hidden = tags.size === 0;
  }

  showShown() {
    if (!this.fleet) return;
    const shown = this.table.rows.length;
    const all = this.fleet.nodes.length;
    $("#shown").textContent = shown === all ? `${formatCount(all)} nodes` : `${formatCount(shown)} of ${formatCount(all)} nodes`;
    const button = $("#chart-filtered");
    button.textContent = `Chart the ${shown === all ? "" : "filtered "}${formatCount(shown)}`;
    button.disabled = shown === 0;
    const none = $("#no-rows");
    none.hidden = shown > 0;
    none.textContent = all === 0 ? "The service has no nodes." : "No node matches the filter.";
  }

  setFilter(text) {
    $("#filter").value = text;
    this.table.setFilter(text);
    this.showShown();
  }

  // --- What is charted ---

  restore() {
    this.restored = true;
    let stored = null;
    try {
      stored = JSON.parse(localStorage.getItem(STORE) || "null");
    } catch {
      stored = null;
    }
    const byAddress = new Map(this.fleet.nodes.map((node) => [node.node, node.id]));
    const ids = (addresses) => (addresses || []).map((a) => byAddress.get(a)).filter((id) => id !== undefined);
    if (stored && typeof stored.window === "number") this.fleetChart.window = stored.window;
    const selection = stored ? ids(stored.nodes) : [];
    if (selection.length) this.fleetChart.select(selection, ids(stored.focus));
    else this.fleetChart.select(this.fleet.nodes.slice(0, FIRST_CHARTED).map((node) => node.id));
    if (this.view === "fleet") this.fleetChart.activate();
  }

  chartOne(id, on) {
    const chart = this.fleetChart;
    const selection = chart.selection.filter((other) => other !== id);
    const focus = chart.focus.filter((other) => other !== id);
    if (on) {
      selection.push(id);
      focus.push(id);
    }
    chart.select(selection, focus.slice(-12));
  }

  chartMany(ids) {
    this.fleetChart.select(ids, ids.slice(0, FOCUS_OF_MANY));
  }

  chartTag(tag) {
    if (!tag || !this.fleet) return;
    const [key, ...rest] = tag.split("=");
    const value = rest.join("=");
    this.chartMany(this.fleet.nodes.filter((node) => node.tags[key] === value).map((node) => node.id));
    $("#by-tag").value = "";
  }

  chartChanged() {
    const chart = this.fleetChart;
    this.showFleetControls();
    const n = chart.selection.length;
    $("#charted").textContent = n === 0 ? "Nothing charted"
      : n <= 12 ? `Charting ${formatCount(n)} node${n === 1 ? "" : "s"}`
        : `Charting ${formatCount(n)} nodes: their band, ${chart.focus.length} drawn over it`;
    $("#no-chart").hidden = n > 0;
    $("#fleet-panels").hidden = n === 0;
    this.table.repaint();
    if (!this.fleet) return;
    const address = (id) => this.byId.get(id)?.node;
    try {
      localStorage.setItem(STORE, JSON.stringify({
        nodes: chart.selection.map(address).filter(Boolean),
        focus: chart.focus.map(address).filter(Boolean),
        window: chart.window,
      }));
    } catch {
      // storage full or refused: the choice lasts this visit only
    }
  }

  // --- Pages ---

  route() {
    const hash = location.hash.replace(/^#/, "");
    const node = /^node=(\d+)$/.exec(hash);
    const view = node ? "node" : hash === "outputs" ? "outputs" : "fleet";
    this.view = view;
    $("#fleet-view").hidden = view !== "fleet";
    $("#node-view").hidden = view !== "node";
    $("#outputs-view").hidden = view !== "outputs";
    for (const link of document.querySelectorAll("nav a")) {
      link.toggleAttribute("aria-current", link.dataset.view === view);
    }
    document.title = view === "outputs" ? "Outputs · Korvel" : "Korvel";
    if (view === "node") {
      this.fleetChart.deactivate();
      this.nodeChart.window = this.fleetChart.window;
      this.nodeChart.activate();
      this.nodePage.open(Number(node[1]));
      this.showNodeControls();
      if (this.fleet) this.nodePage.update(this.fleet, this.now());
    } else {
      this.nodePage.close();
      this.nodeChart.deactivate();
      if (view === "fleet") {
        if (this.restored) this.fleetChart.activate();
        this.table.paint();
      } else {
        this.fleetChart.deactivate();
        if (this.fleet) renderOutputs($("#outputs-view"), this.fleet);
      }
    }
    if (view !== "fleet") window.scrollTo(0, 0);
  }

  key(event) {
    const target = event.target;
    const typing = target.matches("input, textarea, select, [contenteditable]");
    if (event.key === "Escape") {
      if (target.id === "filter" && target.value) this.setFilter("");
      else if (this.view !== "fleet") location.hash = "";
      else if (typing) target.blur();
      return;
    }
    if (typing || event.ctrlKey || event.metaKey || event.altKey) return;
    const chart = this.activeChart();
    const keys = {
      "/": () => {
        if (this.view !== "fleet") location.hash = "";
        $("#filter").focus();
      },
      " ": () => chart.setPaused(!chart.paused),
      "-": () => chart.setWindow(chart.window * 2),
      "+": () => chart.setWindow(chart.window / 2),
      "=": () => chart.setWindow(chart.window / 2),
      l: () => chart.goLive(),
      "[": () => chart.panTo(chart.rightEdge() - chart.window / 4, true),
      "]": () => chart.panTo(chart.rightEdge() + chart.window / 4, true),
      f: () => { location.hash = ""; },
      o: () => { location.hash = "outputs"; },
      "?": () => $("#help").showModal(),
    };
    // Space keeps its own meaning on a button, a box or a link.
    if (event.key === " " && target.matches("button, a, input, summary")) return;
    const action = keys[event.key];
    if (action) {
      event.preventDefault();
      action();
    }
  }
}

export const dashboard = new Dashboard();
window.korvelDashboard = dashboard; // for a look from the browser's console
