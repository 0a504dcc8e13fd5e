#!/usr/bin/env bash
# Builds the documentation site into site/ (not committed), with every warning an error:
# a broken link, a page missing from the navigation, or an API name the reference cannot
# find fails the build, and so does an example config in docs/examples that does not pass
# `korvel serve --check`. The API reference is read from the stub package in python/; the
# command reference from the korvel command's own parsers (scripts/docs_command_reference.py,
# a MkDocs hook), which import the module, so the package must be installed. MkDocs,
# Material for MkDocs and mkdocstrings come with the `docs` extra (`pip install '.[docs]'`
# in a venv, no root, which also builds and installs the package) or with scripts/setup.sh.
# PYTHON picks the interpreter; by default .venv's, else python3 on PATH (an active venv).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${PYTHON:-}" ]; then
  PY=$PYTHON
elif [ -x .venv/bin/python ]; then
  PY=.venv/bin/python
else
  PY=python3
fi
if ! "$PY" -c 'import mkdocs, material, mkdocstrings_handlers.python, Korvel' >/dev/null 2>&1; then
  echo "docs: $PY lacks mkdocs, mkdocs-material, mkdocstrings[python] or the module Korvel;" >&2
  echo "  install them with: $PY -m pip install '.[docs]'" >&2
  exit 1
fi
# The docs' example configs are what users copy: each must check as it stands (the mistakes
# are printed a line each; what a good one would run is not).
failed=0
for config in docs/examples/*.toml; do
  "$PY" -m korvel serve --check "$config" >/dev/null || failed=1
done
if [ "$failed" -ne 0 ]; then
  echo "docs: the example configs above do not check" >&2
  exit 1
fi
# The theme's notice about its own future, on every build, says nothing about this site.
export NO_MKDOCS_2_WARNING=1
# Not --quiet: it hides the warnings that --strict counts. The module's goodbye line at
# exit is not the build's.
"$PY" -m mkdocs build --strict --site-dir site "$@" 2>&1 \
  | { grep -v -e "^INFO" -e "^Module cleaning up" || true; }
echo "docs: built into site/index.html"
