"""Every code block of README.md and docs/*.md that is meant to run does, against simulated
nodes this module starts, so that what a reader copies works.

Which blocks run is told by the fence's language; a block that is not run says so with an
HTML comment before its fence, which the site does not show:

    ```python / ```sh / ```cpp     run (C++: compiled and run by scripts/check_cpp_package.sh)
    ```text, ```console, ```ini...  shown only: output, pictures, configuration
    <!-- not run: why -->          before a python/sh/cpp block: left out, e.g. it installs

The example addresses in the blocks (127.0.0.1:5000..5003, 4000..4003, 10.0.0.7) are
replaced by the running nodes' before a block runs (tests/python/doc_blocks.py has the
details); a Python block finds them in nodes.txt too, as a page's `korvel sim -o nodes.txt`
leaves it. A block ends by itself, or runs until stopped:

- A Python block that is still running after LIMIT seconds (a loop over a fleet's events)
  passes if it has printed something and written no traceback; it is then killed.
- In a shell block, ``korvel watch``, ``korvel record`` (without ``--duration``) and
  ``korvel dashboard`` get Ctrl-C (SIGINT) after a few seconds, as a reader would press it;
  background jobs (``korvel sim ... &``) are ended with the block.

A block that fails is shown with its output; fix the block (or, if it cannot run here, mark
it as above), and run ``python -m pytest tests/python/test_docs.py -q -k NAME``.
"""

from __future__ import annotations

import os
import selectors
import signal
import subprocess
import sys
import sysconfig
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from conftest import sim_path
from doc_blocks import LANGUAGES, NODES, Block, all_blocks, with_nodes

BLOCKS = all_blocks()
LIMIT = 10.0  # seconds a Python block that runs until stopped is given to show it works
ENOUGH_LINES = 3  # lines of output that show a block that runs until stopped works
SH_TIMEOUT = 90.0  # seconds a shell block may take in all
INTERRUPT_AFTER = 3  # seconds a watch or record in a shell block runs before its Ctrl-C

# korvel for the shell blocks: the commands that run until Ctrl-C get it after a while.
KORVEL_STAND_IN = """#!/usr/bin/env bash
real={real}
case "${{1:-}}" in
  watch|record|dashboard)
    if [[ " $* " != *" --duration "* ]]; then
      timeout --preserve-status -s INT -k 10 {after} "$real" "$@"
      status=$?
      if [ "$status" -eq 130 ]; then exit 0; fi  # ended by the Ctrl-C it was sent
      exit "$status"
    fi;;
esac
exec "$real" "$@"
"""


def of_kind(kind: str) -> list[pytest.param]:
    return [pytest.param(block, id=block.name) for block in BLOCKS if block.kind == kind]


@pytest.fixture(scope="module")
def node_ports() -> Iterator[list[int]]:
    """Simulated nodes, Vessiras and Strainors in turn, in one process."""
    process = subprocess.Popen([sim_path(), "--nodes", str(NODES), "--port", "0", "--model", "vessira,strainor",
                                "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert process.stdout is not None
    lines = [process.stdout.readline().strip() for _ in range(NODES)]
    try:
        if not all(line.isdigit() for line in lines):
            pytest.fail(f"korvel-node-sim did not report its ports: {lines!r}")
        yield [int(line) for line in lines]
    finally:
        process.terminate()
        process.wait(timeout=10)
        process.stdout.close()


def run_until(command: list[str], cwd: Path, env: dict[str, str], limit: float,
              enough_lines: int | None) -> tuple[int | None, str, str]:
    """Runs a command in a session of its own until it ends, or until `limit` seconds have
    passed or it printed `enough_lines` lines; then its whole session is killed. Returns
    (exit status, or None when it was still running; stdout; stderr)."""
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    assert process.stdout is not None and process.stderr is not None
    output = {process.stdout: b"", process.stderr: b""}
    deadline = time.monotonic() + limit
    with selectors.DefaultSelector() as selector:
        for stream in output:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map() and time.monotonic() < deadline:
            if enough_lines is not None and output[process.stdout].count(b"\n") >= enough_lines:
                break
            for key, _ in selector.select(deadline - time.monotonic()):
                chunk = os.read(key.fd, 65536)
                if chunk:
                    output[key.fileobj] += chunk  # type: ignore[index]
                else:
                    selector.unregister(key.fileobj)
        closed = not selector.get_map()  # both pipes: the block has ended, or is about to
    try:
        status: int | None = process.wait(timeout=5 if closed else 0)
    except subprocess.TimeoutExpired:
        status = None
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
    process.stdout.close()
    process.stderr.close()
    return status, output[process.stdout].decode(errors="replace"), output[process.stderr].decode(errors="replace")


def shown(block: Block, code: str, status: int | None, out: str, err: str) -> str:
    ending = "still running when stopped" if status is None else f"exit status {status}"
    return (f"{block.name} ({ending})\n--- the block, as run:\n{code}--- standard output:\n{out[-3000:]}"
            f"--- standard error:\n{err[-3000:]}")


def test_every_block_says_what_it_is() -> None:
    """A block without a language could be code or output: say which. And the blocks of
    each kind are found at all (a change of the documents' fences would hide them)."""
    unnamed = [block.name for block in BLOCKS if not block.language]
    assert unnamed == [], "give these blocks a language (python, sh, cpp; text for output)"
    misused = [block.name for block in BLOCKS if block.not_run and block.language not in LANGUAGES]
    assert misused == [], "<!-- not run --> is for python, sh and cpp blocks; the others are never run"
    kinds = {block.kind for block in BLOCKS}
    assert {"python", "sh", "cpp"} <= kinds


@pytest.mark.parametrize("block", of_kind("python"))
def test_python_block(block: Block, node_ports: list[int], tmp_path: Path) -> None:
    code = with_nodes(block.code, node_ports)
    (tmp_path / "block.py").write_text(code)
    # As `korvel sim -o nodes.txt` earlier on the page leaves it, for a block that reads it.
    (tmp_path / "nodes.txt").write_text("".join(f"127.0.0.1:{port}\n" for port in node_ports))
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    status, out, err = run_until([sys.executable, "block.py"], tmp_path, env, LIMIT, ENOUGH_LINES)
    assert "Traceback" not in err and "Exception in Python callback" not in err, shown(block, code, status, out, err)
    if status is None:
        assert out.strip(), "ran until stopped without printing anything\n" + shown(block, code, status, out, err)
    else:
        assert status == 0, shown(block, code, status, out, err)


@pytest.mark.parametrize("block", of_kind("sh"))
def test_sh_block(block: Block, node_ports: list[int], tmp_path: Path) -> None:
    real = Path(sysconfig.get_path("scripts")) / "korvel"
    stand_in = tmp_path / "bin" / "korvel"
    stand_in.parent.mkdir()
    stand_in.write_text(KORVEL_STAND_IN.format(real=real, after=INTERRUPT_AFTER))
    stand_in.chmod(0o755)
    code = with_nodes(block.code, node_ports)
    # Background jobs (korvel sim ... &) end with the block, stopped and waited for by bash.
    script = "set -eo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\n" + code
    (tmp_path / "block.sh").write_text(script)
    env = dict(os.environ, PATH=os.pathsep.join([str(stand_in.parent), str(real.parent),
                                                 str(Path(sim_path()).parent), os.environ["PATH"]]))
    status, out, err = run_until(["bash", "block.sh"], tmp_path, env, SH_TIMEOUT, None)
    assert status == 0, shown(block, code, status, out, err)
    assert "Traceback" not in err, shown(block, code, status, out, err)
