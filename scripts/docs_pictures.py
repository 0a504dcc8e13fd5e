"""The documentation's pictures, drawn at build time from their Graphviz sources: a MkDocs
hook (``hooks:`` in mkdocs.yml) that puts ``pictures/NAME.svg`` in the site for each
``docs/pictures/NAME.dot``; nothing is written into docs/. A source that does not draw fails
the build with dot's message. Needs Graphviz's ``dot`` (``apt-get install graphviz``;
scripts/setup.sh installs it).

Drawn at each build rather than kept beside their sources: the source is then the only
file to edit and cannot be out of step with a drawing, and no check has to compare SVG
bytes, which differ between Graphviz versions for the same picture.

Run by itself it writes the drawings into a directory, for a look without building the
site: ``python scripts/docs_pictures.py OUTDIR``.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

SOURCES = Path(__file__).resolve().parent.parent / "docs" / "pictures"


def draw(source: Path) -> str:
    """The SVG that dot draws from `source`; SystemExit with dot's message when it cannot."""
    dot = shutil.which("dot")
    if dot is None:
        raise SystemExit(f"docs: drawing {source.name} needs Graphviz's dot: apt-get install graphviz")
    result = subprocess.run([dot, "-Tsvg", str(source)], capture_output=True, text=True, check=False, timeout=60)
    if result.returncode != 0 or result.stderr.strip():
        raise SystemExit(f"docs: dot could not draw {source}: {result.stderr.strip() or result.returncode}")
    return result.stdout


def on_files(files: Any, config: Any) -> Any:
    """MkDocs hook: each pictures/*.dot of the docs becomes pictures/*.svg in the site."""
    from mkdocs.structure.files import File

    for file in [f for f in files if f.src_uri.startswith("pictures/") and f.src_uri.endswith(".dot")]:
        files.remove(file)
        files.append(File.generated(config, file.src_uri.removesuffix(".dot") + ".svg",
                                    content=draw(Path(file.abs_src_path))))
    return files


if __name__ == "__main__":
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    for source in sorted(SOURCES.glob("*.dot")):
        (out / f"{source.stem}.svg").write_text(draw(source))
        print(out / f"{source.stem}.svg")
