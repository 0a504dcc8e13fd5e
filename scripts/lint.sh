#!/usr/bin/env bash
# The style checks, cheap enough to run first: clang-format over the C++ sources and
# ruff over the Python. Styles: .clang-format and [tool.ruff] in pyproject.toml.
set -euo pipefail
cd "$(dirname "$0")/.."
RUFF=${RUFF:-.venv/bin/ruff}
[ -x "$RUFF" ] || RUFF=ruff

mapfile -t sources < <(git ls-files -- src include python tools tests/cpp bench fuzz examples |
  grep -E '\.(cpp|hpp|h|cc)$')
clang-format --dry-run --Werror "${sources[@]}"
"$RUFF" check --quiet python tests bench examples scripts
echo "lint: clang-format (${#sources[@]} files) and ruff clean"
