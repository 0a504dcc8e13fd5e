#!/usr/bin/env bash
# Looks at the built site as a reader's browser shows it, at 1280x2000 in headless Chromium:
# - a screenshot of every page into build/docs-shots/NAME.png, for a person to look at;
# - a check that no table or code block is wider than the text column (a table cut off at
#   the right, a command line that needs a scroll bar), which fails with the page, the
#   section and the start of what is too wide.
# Usage: scripts/docs_shots.sh [--check]
#   --check: the width check only, no screenshots (what scripts/test.sh runs).
# Builds the site first with scripts/docs.sh (same PYTHON). Needs chromium (apt-get
# install chromium; scripts/setup.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
shots=1
if [ "${1:-}" = "--check" ]; then shots=0; fi

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "docs_shots: no chromium on PATH; install it with: apt-get install chromium" >&2
  exit 1
fi
bash scripts/docs.sh

out=build/docs-shots
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
# --no-sandbox: the sandbox refuses to start as root, as CI runs. A profile of our own, so
# that runs never share (or lock) one.
run_browser() {
  "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$work/profile" \
    --window-size=1280,2000 "$@" 2>/dev/null
}

# What the page reports: one line per table or code block that sticks out of the column
# or scrolls sideways, between two markers dump-dom lets us find.
check_script='<script>
addEventListener("load", () => {
  const column = document.querySelector(".md-content__inner") || document.body;
  const right = column.getBoundingClientRect().right + 1;
  const found = [];
  const where = (el) => {
    let h = el;
    while (h && !/^H[1-6]$/.test(h.tagName)) h = h.previousElementSibling || h.parentElement;
    return h ? h.textContent.replace(/[¶#]$/, "").trim() : "(top)";
  };
  const boxes = [...column.querySelectorAll("table")].map((t) => [t, t.closest(".md-typeset__scrollwrap") || t]);
  boxes.push(...[...column.querySelectorAll("pre > code")].map((c) => [c, c]));
  for (const [el, scroller] of boxes) {
    const wide = el.getBoundingClientRect().right > right || scroller.scrollWidth > scroller.clientWidth + 1;
    if (wide) found.push(`${el.tagName === "TABLE" ? "table" : "code"} in "${where(el.closest("table, pre"))}": ` +
                         el.textContent.trim().replace(/\s+/g, " ").slice(0, 70));
  }
  const report = document.createElement("pre");
  report.textContent = ["KORVEL-WIDTH" + "-BEGIN", ...found, "KORVEL-WIDTH" + "-END"].join("\n");
  document.body.append(report);
});
</script>'

failed=0
pages=$(cd site && find . -name index.html -not -path './search/*' | sed 's|^\./||' | sort)
for page in $pages; do
  name=$(dirname "$page"); [ "$name" = . ] && name=index
  if [ "$shots" -eq 1 ]; then
    run_browser --screenshot="$PWD/$out/$name.png" "file://$PWD/site/$page" >/dev/null
  fi
  # A copy beside the page (so its links to the theme's files still resolve) with the check
  # added at the end, where the browser moves it into the body.
  probe="site/$(dirname "$page")/.width-check.html"
  { cat "site/$page"; printf '%s\n' "$check_script"; } > "$probe"
  dom=$(run_browser --virtual-time-budget=5000 --dump-dom "file://$PWD/$probe")
  rm -f "$probe"
  if ! grep -q 'KORVEL-WIDTH-END' <<< "$dom"; then
    failed=1
    echo "docs_shots: $name: the width check did not run (no report in the page)" >&2
    continue
  fi
  report=$(sed -n '/KORVEL-WIDTH-BEGIN/,/KORVEL-WIDTH-END/p' <<< "$dom" | sed '1d;$d')
  if [ -n "$report" ]; then
    failed=1
    echo "docs_shots: $name: too wide for the column:" >&2
    sed 's/^/  /' <<< "$report" >&2
  fi
done
if [ "$shots" -eq 1 ]; then echo "docs_shots: screenshots in $out/"; fi
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "docs_shots: every table and code block fits its column"
