"""The command reference page, read from the ``korvel`` command's own parsers so that it
cannot drift from ``--help``: a MkDocs hook (``hooks:`` in mkdocs.yml) that adds the page
``command-reference.md`` to the site at build time; nothing is written into docs/.

Run by itself it prints the page, for a look without building the site:
``python scripts/docs_command_reference.py``.

The parsers are imported from this tree's ``python/korvel``, which needs the module
``Korvel`` installed (``pip install '.[docs]'`` builds it).
"""

from __future__ import annotations

import argparse
import html
import re
import sys
from pathlib import Path
from typing import Any

PAGE = "command-reference.md"
PYTHON_DIR = Path(__file__).resolve().parent.parent / "python"
USAGE_WIDTH = 88  # characters; the page's code blocks fit this many without a scroll bar


def _parsers() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    """The top-level parser and each subcommand's, in the order of korvel.cli.COMMANDS."""
    sys.path.insert(0, str(PYTHON_DIR))
    try:
        from korvel import cli
    except ImportError as error:
        raise SystemExit(f"docs: the command reference reads korvel's parsers, which need the module "
                         f"Korvel: install the package first (pip install '.[docs]'): {error}") from None
    finally:
        sys.path.remove(str(PYTHON_DIR))
    parser = cli.build_parser()
    subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return parser, {name: subparsers.choices[name] for name in cli.COMMANDS}


def _text(line: str) -> str:
    """Help text as Markdown that shows it as written: no HTML, emphasis or links; only
    `a command` between backticks becomes code, as --help's reader takes it."""
    parts = line.split("`")
    if len(parts) % 2 == 0:  # an odd backtick: not code, shown as it is
        parts = [line]
    # A | would end the table's cell, in code too.
    return "".join("`" + part.replace("|", "\\|") + "`" if i % 2 else _plain(part) for i, part in enumerate(parts))


def _plain(text: str) -> str:
    return re.sub(r"([\\`*_\[\]|])", r"\\\1", html.escape(text, quote=False))


def _prose(description: str) -> list[str]:
    """A command's docstring: paragraphs as prose, indented lines (its examples) as code."""
    out: list[str] = []
    code: list[str] = []

    def end_code() -> None:
        if code:
            out.extend(["", "```sh", *code, "```", ""])
            code.clear()

    for line in description.strip("\n").splitlines():
        if line.startswith("    "):
            code.append(line[4:])
        elif line.strip() or not code:  # a blank line between examples keeps them in one block
            end_code()
            out.append(_text(line.strip()))
    end_code()
    return out


def _usage(parser: argparse.ArgumentParser) -> str:
    formatter = parser.formatter_class(prog=parser.prog, width=USAGE_WIDTH)
    formatter.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups, prefix="")
    return formatter.format_help().strip()


def _options(parser: argparse.ArgumentParser) -> list[str]:
    formatter = parser.formatter_class(prog=parser.prog, width=USAGE_WIDTH)
    rows = ["| argument | what it does |", "|---|---|"]
    for action in parser._actions:
        if action.help == argparse.SUPPRESS or isinstance(action, argparse._HelpAction):
            continue  # every command has --help; the page's opening says so
        invocation = formatter._format_action_invocation(action)
        forms = ", ".join(f"`{form}`" for form in invocation.split(", "))
        params: dict[str, Any] = dict(vars(action), prog=parser.prog)
        text = (action.help or "") % params
        rows.append(f"| {forms} | {_text(text)} |")
    return rows


def render() -> str:
    """The whole page, as Markdown."""
    parser, commands = _parsers()
    lines = [
        "# Command reference",
        "",
        "Every `korvel` subcommand with its usage and all its options, as `korvel COMMAND --help`",
        "prints them: this page is made from the same parsers when the site is built. The",
        "[korvel command](command.md) page tells what the commands are for and how they work",
        "together.",
        "",
        "```text",
        _usage(parser),
        "```",
        "",
    ]
    for name, sub in commands.items():
        lines += [f"## korvel {name}", "", "```text", _usage(sub), "```", ""]
        lines += _prose(sub.description or "") + [""]
        lines += _options(sub) + [""]
    return "\n".join(lines)


def on_files(files: Any, config: Any) -> Any:
    """MkDocs hook: adds the generated page to the site's files (before the navigation is built)."""
    from mkdocs.structure.files import File

    files.append(File.generated(config, PAGE, content=render()))
    return files


if __name__ == "__main__":
    print(render())
