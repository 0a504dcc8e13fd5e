"""A MkDocs hook (``hooks:`` in mkdocs.yml): inline code breaks only at its spaces. A
browser may break a line after any hyphen, also inside code, which splits an option
(``--connect-`` above ``timeout``, ``-`` above ``-loop``) where a reader copies it. Each
run of inline code without a space is wrapped in a span the stylesheet keeps on one
line (``.nobreak`` in docs/css/extra.css); code blocks are left alone.
"""

from __future__ import annotations

import re
from typing import Any

# Inline code as Python-Markdown writes it: <code> without attributes and no markup inside.
# A code block's <code> follows <pre><span></span> (or carries a class) and is skipped.
INLINE_CODE = re.compile(r"(?<!<pre><span></span>)(?<!<pre>)<code>([^<]*)</code>")
WORD = re.compile(r"\S+")


def unbroken(html: str) -> str:
    """The page with every space-free run of inline code in a span that does not break."""
    return INLINE_CODE.sub(
        lambda code: "<code>" + WORD.sub(r'<span class="nobreak">\g<0></span>', code.group(1)) + "</code>", html)


def on_page_content(html: str, **_: Any) -> str:
    """MkDocs hook: the page's HTML, after Markdown, before the theme."""
    return unbroken(html)
