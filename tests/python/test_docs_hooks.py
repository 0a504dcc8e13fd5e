"""The documentation build's hooks: help text turned into the command reference's Markdown,
and inline code kept whole across lines."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from docs_command_reference import _text  # noqa: E402
from docs_unbroken_code import unbroken  # noqa: E402


@pytest.mark.parametrize(("help_text", "markdown"), [
    ("so `korvel sim -o FILE &` may start alongside", "so `korvel sim -o FILE &` may start alongside"),
    ("`a|b` or a|b", "`a\\|b` or a\\|b"),  # a | ends a table's cell, in code too
    ("one ` alone, *not* [a link] <b>", "one \\` alone, \\*not\\* \\[a link\\] &lt;b&gt;"),
    ("KORVEL_NODES_WAIT and `KORVEL_NODES_WAIT`", "KORVEL\\_NODES\\_WAIT and `KORVEL_NODES_WAIT`"),
])
def test_help_text_becomes_markdown_that_shows_it(help_text: str, markdown: str) -> None:
    assert _text(help_text) == markdown


@pytest.mark.parametrize(("html", "shown"), [
    ("with <code>--connect-timeout S</code>.",
     'with <code><span class="nobreak">--connect-timeout</span> <span class="nobreak">S</span></code>.'),
    ("<code>-o &lt;FILE&gt;</code>",
     '<code><span class="nobreak">-o</span> <span class="nobreak">&lt;FILE&gt;</span></code>'),
    # Code blocks keep their own lines.
    ("<pre><span></span><code>korvel --loop\n</code></pre>", "<pre><span></span><code>korvel --loop\n</code></pre>"),
    ('<pre><code class="language-text">a-b</code></pre>', '<pre><code class="language-text">a-b</code></pre>'),
    ("<code>a<span>b</span></code>", "<code>a<span>b</span></code>"),
])
def test_inline_code_breaks_only_at_spaces(html: str, shown: str) -> None:
    assert unbroken(html) == shown
