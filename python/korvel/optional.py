"""The optional packages (pyarrow, matplotlib, psycopg, numpy): imported when a feature needs
them, and when one is missing, one message that says what to install."""

from __future__ import annotations

import importlib
from types import ModuleType


def missing(what: str, package: str, extra: str) -> str:
    """What to say when `what` needs `package`, installed with the `extra` of korvel."""
    return f"{what} needs {package}: pip install 'korvel[{extra}]'"


def import_optional(module: str, what: str, extra: str, *, package: str | None = None,
                    error: type[Exception] = ImportError) -> ModuleType:
    """The module `module`; when it cannot be imported, `error` (ImportError, or the caller's
    own such as CommandError) with the :func:`missing` message. `package` is the name
    to install (default: the module's top-level name)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise error(missing(what, package or module.partition(".")[0], extra)) from None
