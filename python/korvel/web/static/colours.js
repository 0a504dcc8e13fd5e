// Trace colours: twelve that stay apart from one another on a light and on a dark
// background, and the grey of the selection's band.

const LIGHT = ["#1f6fd1", "#d1451f", "#2a9d3a", "#9b3fc4", "#c48a00", "#0f9bab",
  "#d4317a", "#6b4f2a", "#5a6ad6", "#7a9a00", "#e0701a", "#555b66"];
const DARK = ["#5aa2ff", "#ff7a52", "#5fd06d", "#c98af0", "#f0c040", "#3fd6e6",
  "#ff6fae", "#c49a6a", "#9aa6ff", "#b8d84a", "#ffa552", "#b8bec8"];

export const TRACE_COLOURS = 12;

const DARK_SCHEME = window.matchMedia("(prefers-color-scheme: dark)");

// The theme's colours as style.css sets them, read once per theme: reading a computed style
// while the page is being changed would make the browser lay it out again there and then.
let known = null;

export function forgetTheme() {
  known = null;
}

export function onThemeChange(callback) {
  DARK_SCHEME.addEventListener("change", () => {
    forgetTheme();
    callback();
  });
}

export function traceColour(index) {
  const colours = DARK_SCHEME.matches ? DARK : LIGHT;
  return colours[index % colours.length];
}

// A CSS custom property of the page (the theme's colours live in style.css only).
export function cssColour(name) {
  if (!known) known = new Map();
  if (!known.has(name)) known.set(name, getComputedStyle(document.documentElement).getPropertyValue(name).trim());
  return known.get(name);
}
