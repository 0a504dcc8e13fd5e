"""The fenced code blocks of README.md and docs/*.md, for tests/python/test_docs.py (which
runs the Python and shell blocks) and scripts/check_cpp_package.sh (which compiles and runs
the C++ ones: ``python doc_blocks.py cpp OUTDIR PORT`` writes them as programs).

Which blocks run, by their fence's language:

- ``python``: run as a program of its own, so it imports what it uses;
- ``sh``: run by bash (``set -eo pipefail``), with ``korvel`` and ``korvel-node-sim`` on PATH;
- ``cpp``: compiled against the installed C++ package and run (check_cpp_package.sh);
- any other language (``text`` for output and pictures, ``console``, ``ini``, ``cmake``...):
  shown, never run. A block without a language is an error: say what it is.

A block in a language that runs is left out when the line before its fence is an HTML
comment ``<!-- not run: why -->`` (readers of the site do not see it); say why, e.g. it
installs, builds, or needs a broker or a machine the tests do not have.

The documents' addresses are examples: 127.0.0.1 (or 10.0.0.7) with the ports 5000-5003 and
4000-4003. Before a block runs, each of these ports is replaced by the port of a running
simulated node (5000 and 4000 by the first, 5001 and 4001 by the second, ...), and 10.0.0.7
by 127.0.0.1.
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LANGUAGES = {"python": "python", "py": "python", "sh": "sh", "bash": "sh", "shell": "sh", "cpp": "cpp", "c++": "cpp"}
DOCUMENTED_PORTS = ((5000, 5001, 5002, 5003), (4000, 4001, 4002, 4003))
NODES = len(DOCUMENTED_PORTS[0])  # simulated nodes a block may need

FENCE = re.compile(r"^(?P<indent>\s*)(?P<fence>```+|~~~+)\s*(?P<lang>[^\s`]*)")
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(?P<why>\S.*?)\s*-->\s*$")


@dataclass(frozen=True)
class Block:
    path: Path
    line: int  # of the opening fence, from 1
    language: str  # as written after the fence
    code: str
    not_run: str | None  # why, from <!-- not run: why -->

    @property
    def kind(self) -> str | None:
        """python, sh or cpp for a block that runs; None for one that is only shown."""
        return LANGUAGES.get(self.language) if self.not_run is None else None

    @property
    def name(self) -> str:
        return f"{self.path.relative_to(REPO)}:{self.line}"


def documents() -> list[Path]:
    return [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


def blocks(path: Path) -> list[Block]:
    """Every fenced block of a Markdown file, in order."""
    found: list[Block] = []
    lines = path.read_text(encoding="utf-8").splitlines()
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence = len(opening["indent"]), opening["fence"]
        before = next((line for line in reversed(lines[:index]) if line.strip()), "")
        marker = NOT_RUN.match(before)
        end = index + 1
        while end < len(lines) and not lines[end].strip().startswith(fence):
            end += 1
        code = "\n".join(line[indent:] for line in lines[index + 1:end]) + "\n"
        found.append(Block(path, index + 1, opening["lang"].lower(), code, marker["why"] if marker else None))
        index = end + 1
    return found


def all_blocks() -> list[Block]:
    return [block for path in documents() for block in blocks(path)]


def with_nodes(code: str, ports: list[int]) -> str:
    """The block with its example addresses replaced by the running nodes' (see above)."""
    real = {str(example): str(port) for documented in DOCUMENTED_PORTS
            for example, port in zip(documented, ports, strict=False)}
    code = re.sub(r"\b(" + "|".join(real) + r")\b", lambda match: real[match[1]], code)
    return code.replace("10.0.0.7", "127.0.0.1")


# --- C++ blocks as programs -----------------------------------------------------------------


def cpp_program(code: str) -> str:
    """A C++ block as a program: its #include lines first, the rest as main's body, which
    then lets the listener run for half a second before the client goes out of scope."""
    lines = code.splitlines()
    includes = [line for line in lines if line.startswith("#include")]
    body = [line for line in lines if not line.startswith("#include")]
    return "\n".join([
        *includes,
        "#include <chrono>",
        "#include <thread>",
        "",
        "int main() {",
        *("    " + line if line else "" for line in body),
        "    std::this_thread::sleep_for(std::chrono::milliseconds(500));",
        "    return 0;",
        "}",
        "",
    ])


CPP_PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(korvel_doc_blocks CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Korvel REQUIRED)
file(GLOB blocks "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
foreach(block ${blocks})
  get_filename_component(name "${block}" NAME_WE)
  add_executable(${name} "${block}")
  target_link_libraries(${name} PRIVATE Korvel::korvel)
endforeach()
"""


def write_cpp(out: Path, port: int) -> list[str]:
    """Writes every C++ block that runs as OUT/doc_N.cpp (with the node's port) and a
    CMakeLists.txt that builds them; returns the programs' names with their blocks."""
    out.mkdir(parents=True, exist_ok=True)
    (out / "CMakeLists.txt").write_text(CPP_PROJECT)
    names = []
    for number, block in enumerate(b for b in all_blocks() if b.kind == "cpp"):
        name = f"doc_{number}"
        (out / f"{name}.cpp").write_text(f"// {block.name}\n" + cpp_program(with_nodes(block.code, [port] * NODES)))
        names.append(f"{name} {block.name}")
    return names


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "cpp":
        sys.exit("usage: doc_blocks.py cpp OUTDIR PORT")
    print("\n".join(write_cpp(Path(sys.argv[2]), int(sys.argv[3]))))
