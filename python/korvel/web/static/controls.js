// The bar over a set of charts: the window, pause and back to live.

import { windowText } from "./format.js";

const WINDOWS = [60, 300, 900, 1800, 3600];

export function chartControls(bar, view) {
  bar.insertAdjacentHTML("beforeend", `
    <label class="field">Window <select class="window" aria-label="time window"></select></label>
    <button type="button" class="pause" aria-pressed="false" title="Pause (Space)">Pause</button>
    <button type="button" class="live" title="Follow now" hidden>Live</button>
    <span class="when" aria-live="polite"></span>`);
  const select = bar.querySelector(".window");
  const pause = bar.querySelector(".pause");
  const live = bar.querySelector(".live");
  const when = bar.querySelector(".when");
  select.addEventListener("change", () => view.setWindow(Number(select.value)));
  pause.addEventListener("click", () => view.setPaused(!view.paused));
  live.addEventListener("click", () => view.goLive());
  return function show() {
    const windows = WINDOWS.includes(view.window) ? WINDOWS : [...WINDOWS, view.window].sort((a, b) => a - b);
    const options = windows.map((s) => `<option value="${s}">${windowText(s)}</option>`).join("");
    if (select.innerHTML !== options) select.innerHTML = options;
    select.value = String(view.window);
    pause.setAttribute("aria-pressed", String(view.paused));
    pause.textContent = view.paused ? "Resume" : "Pause";
    live.hidden = view.end === null && !view.paused;
    when.textContent = view.paused ? "paused" : view.end === null ? "live" : "panned back";
    when.dataset.mode = view.paused ? "paused" : view.end === null ? "live" : "back";
  };
}
