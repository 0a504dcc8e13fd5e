#!/usr/bin/env bash
# Builds the documentation site into site/ (not committed), with every warning an error:
# a broken link, a page missing from the navigation, or an API name the reference cannot
# find fails the build. The API reference is read from the stub package in python/, so
# the module need not be built; mkdocs and mkdocstrings come with scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-.venv/bin/python}
# Not --quiet: it hides the warnings that --strict counts.
"$PY" -m mkdocs build --strict --site-dir site "$@" 2>&1 | { grep -v "^INFO" || true; }
echo "docs: built into site/index.html"
