// Outputs and health: each output's state and what it holds, and the fleet's queue.

import { escapeHtml } from "./fleet_table.js";
import { formatBytes, formatCount } from "./format.js";

export function renderOutputs(element, fleet) {
  const rows = fleet.outputs.map((o) => `<tr data-output="${escapeHtml(o.name)}">
      <th scope="row">${escapeHtml(o.name)}</th><td>${escapeHtml(o.kind)}</td>
      <td class="state"><span class="badge ${o.up ? "up" : "down"}">${o.up ? "ok" : "failing"}</span>
        ${o.problem ? `<span class="why">${escapeHtml(o.problem)}</span>` : ""}</td>
      <td class="num">${formatCount(o.taken)}</td><td class="num">${formatCount(o.sent)}</td>
      <td class="num">${formatCount(o.failed)}</td><td class="num">${formatCount(o.buffered)}</td>
      <td class="num">${formatCount(o.spooled)}</td><td class="num">${formatBytes(o.spool_bytes)}</td>
      <td class="num">${formatCount(o.dropped)}</td></tr>`).join("");
  const q = fleet.queue;
  const part = (used, of) => (of ? Math.min(100, (100 * used) / of) : 0);
  const html = `
    <h2>Outputs</h2>
    ${fleet.outputs.length ? `<div class="wide"><table class="plain">
      <thead><tr><th scope="col">Output</th><th scope="col">Kind</th><th scope="col">State</th>
      <th scope="col" class="num">Taken</th><th scope="col" class="num">Sent</th>
      <th scope="col" class="num">Failed</th><th scope="col" class="num">Buffered</th>
      <th scope="col" class="num">Spooled</th><th scope="col" class="num">Spool size</th>
      <th scope="col" class="num">Dropped</th></tr></thead>
      <tbody>${rows}</tbody></table></div>`
    : `<p class="muted">No outputs: this service only watches its nodes.</p>`}
    <h2>The fleet's queue</h2>
    <dl class="counters">
      <div><dt>Events waiting</dt><dd>${formatCount(q.queued)} of ${formatCount(q.queue_size)}</dd>
        <meter min="0" max="100" value="${part(q.queued, q.queue_size)}"></meter></div>
      <div><dt>Bytes waiting</dt><dd>${formatBytes(q.queued_bytes)} of ${formatBytes(q.queue_bytes)}</dd>
        <meter min="0" max="100" value="${part(q.queued_bytes, q.queue_bytes)}"></meter></div>
      <div><dt>Nodes</dt><dd>${formatCount(fleet.nodes.length)}</dd></div>
      <div><dt>Streaming</dt><dd>${formatCount(fleet.counts.streaming)}</dd></div>
    </dl>`;
  if (element.rendered !== html) {
    element.rendered = html;
    element.innerHTML = html;
  }
}
