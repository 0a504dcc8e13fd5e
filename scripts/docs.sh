#!/usr/bin/env bash
# Builds the documentation site into site/ (not committed), with every warning an error:
# a broken link, a page missing from the navigation, or an API name the reference cannot
# find fails the build. The API reference is read from the stub package in python/, so
# the module need not be built. mkdocs and mkdocstrings come with the `docs` extra
# (`pip install '.[docs]'` in a venv, no root) or with scripts/setup.sh.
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
if ! "$PY" -c 'import mkdocs, mkdocstrings_handlers.python' 2>/dev/null; then
  echo "docs: $PY has no mkdocs or mkdocstrings[python]; install them with" >&2
  echo "  $PY -m pip install '.[docs]'" >&2
  exit 1
fi
# Not --quiet: it hides the warnings that --strict counts.
"$PY" -m mkdocs build --strict --site-dir site "$@" 2>&1 | { grep -v "^INFO" || true; }
echo "docs: built into site/index.html"
