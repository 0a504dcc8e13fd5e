#!/usr/bin/env bash
# Checks the hand-written stubs (python/Korvel-stubs) against the installed Korvel module
# with mypy's stubtest: every name, class, member and type the stubs declare must be there,
# and nothing the module has may be missing. What stubtest cannot see is in
# scripts/stubtest_allowlist.txt. Disjoint bases (PEP 800) are not checked: marking them
# needs a decorator older type checkers do not know.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
PYTHON=${PYTHON:-$root/.venv/bin/python}
# From outside the tree, so only the installed module and stubs answer.
cd /tmp
"$PYTHON" -m mypy.stubtest Korvel --ignore-disjoint-bases --allowlist "$root/scripts/stubtest_allowlist.txt"
