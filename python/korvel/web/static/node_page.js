// A node's page (#node=ID): who it is, its counters, its values over the window and its
// status history as /api/events tells it.

import { escapeHtml, STATE_TEXT } from "./fleet_table.js";
import { nodeWhy, whyDown } from "./reasons.js";
import { clockTime, dateTime, duration, formatCount, formatRate, formatValue, tagsText } from "./format.js";

const EVENTS_EVERY = 10; // seconds between fetches of the history while nothing changes

export class NodePage {
  constructor(element, chart) {
    this.element = element;
    this.chart = chart;
    this.id = null;
    this.fetched = 0;
    this.seenState = "";
    this.head = element.querySelector(".node-head");
    this.counters = element.querySelector(".node-counters");
    this.events = element.querySelector(".node-events tbody");
    this.note = element.querySelector(".node-events .note");
  }

  open(id) {
    this.id = id;
    this.fetched = 0;
    this.seenState = "";
    this.events.replaceChildren();
    this.note.textContent = "Loading…";
    this.chart.select([id], [id]);
  }

  close() {
    this.id = null;
  }

  update(fleet, now) {
    if (this.id === null) return;
    const node = fleet.nodes.find((n) => n.id === this.id);
    if (!node) {
      this.head.innerHTML = `<h2>No node ${this.id}</h2><p class="muted">The service does not know this node (any more).</p>`;
      this.counters.replaceChildren();
      return;
    }
    document.title = `${node.name || node.node} · Korvel`;
    const state = STATE_TEXT[node.state] ?? node.state;
    const retry = node.state === "down" && node.retry_at ? `; tried again in ${duration(node.retry_at - now)}` : "";
    const head = `<h2>${escapeHtml(node.name || node.node)}</h2>
      <p><span class="badge ${node.state}">${state}</span>
      ${nodeWhy(node) ? `<span class="why">${escapeHtml(nodeWhy(node))}</span>` : ""}
      <span class="muted">since ${clockTime(node.since)}${escapeHtml(retry)}</span></p>
      <p class="muted">${escapeHtml(node.node)} · ${escapeHtml(node.model || "model not known yet")}
      ${node.unique_id ? ` · ${escapeHtml(node.unique_id)}` : ""}${Object.keys(node.tags).length
        ? ` · ${escapeHtml(tagsText(node.tags))}` : ""}</p>
      ${node.state !== "up" && node.why ? `<p class="muted">${escapeHtml(node.why)}</p>` : ""}`;
    if (this.head.rendered !== head) {
      this.head.rendered = head;
      this.head.innerHTML = head;
    }
    const values = fleet.keys.map((key, k) => (node.values[k] === null ? ""
      : `<div><dt>${escapeHtml(key.title)}</dt><dd>${formatValue(node.values[k])} ${escapeHtml(key.unit)}</dd></div>`))
      .join("");
    const counters = `${values}
      <div><dt>Packets</dt><dd>${formatCount(node.packets)}</dd></div>
      <div><dt>Packets/s</dt><dd>${formatRate(node.rate)}</dd></div>
      <div><dt>Bad frames</dt><dd>${formatCount(node.bad_frames)}</dd></div>
      <div><dt>Reconnects</dt><dd>${formatCount(node.reconnects)}</dd></div>
      <div><dt>Last reading</dt><dd>${node.time ? clockTime(node.time) : "none yet"}</dd></div>`;
    if (this.counters.rendered !== counters) {
      this.counters.rendered = counters;
      this.counters.innerHTML = counters;
    }
    const stateNow = `${node.state}@${node.since}`;
    if (stateNow !== this.seenState || now - this.fetched >= EVENTS_EVERY) {
      this.seenState = stateNow;
      this.fetched = now;
      this.fetchEvents(this.id);
    }
  }

  async fetchEvents(id) {
    let body;
    try {
      const reply = await fetch(`/api/events?node=${encodeURIComponent(id)}`, { credentials: "same-origin" });
      if (!reply.ok) {
        if (id === this.id) this.note.textContent = `The history could not be read (${reply.status}).`;
        return;
      }
      body = await reply.json();
    } catch {
      if (id === this.id) this.note.textContent = "The history could not be read.";
      return;
    }
    if (id !== this.id) return;
    const rows = body.events.slice().reverse().map((e) => `<tr class="event ${escapeHtml(e.kind)}">
      <td>${dateTime(e.time)}</td><td><span class="badge ${kindClass(e.kind)}">${escapeHtml(e.kind)}</span></td>
      <td>${e.reason ? `<b>${escapeHtml(whyDown(e.reason, e.text))}</b> ` : ""}${escapeHtml(e.text)}</td></tr>`);
    this.events.innerHTML = rows.join("");
    this.note.textContent = body.events.length ? "Newest first; the last 100 are kept." : "Nothing has happened yet.";
  }
}

function kindClass(kind) {
  return { connected: "up", disconnected: "down", warning: "connecting" }[kind] ?? "";
}
