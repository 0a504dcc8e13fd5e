// Trace colours: twelve that stay apart from one another on a light and on a dark
// background, and the grey of the selection's band.

const LIGHT = ["#1f6fd1", "#d1451f", "#2a9d3a", "#9b3fc4", "#c48a00", "#0f9bab",
  "#d4317a", "#6b4f2a", "#5a6ad6", "#7a9a00", "#e0701a", "#555b66"];
const DARK = ["#5aa2ff", "#ff7a52", "#5fd06d", "#c98af0", "#f0c040", "#3fd6e6",
  "#ff6fae", "#c49a6a", "#9aa6ff", "#b8d84a", "#ffa552", "#b8bec8"];

export const TRACE_COLOURS = 12;

export function darkTheme() {
  return window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function traceColour(index) {
  const colours = darkTheme() ? DARK : LIGHT;
  return colours[index % colours.length];
}

// Reads a CSS custom property of the page (the theme's colours live in style.css only).
export function cssColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
