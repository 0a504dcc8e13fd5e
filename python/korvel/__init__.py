"""Korvel for Python: the module ``Korvel`` (re-exported here unchanged) and the toolkit
around it: :mod:`korvel.aio` (asyncio), :mod:`korvel.log` (logging), :mod:`korvel.recording`
(CSV and Parquet recordings), and the ``korvel`` command (:mod:`korvel.cli`)."""

from importlib.metadata import version as _version

import Korvel as Korvel
from Korvel import *  # the whole module, as it is

from . import aio as aio
from . import log as log
from . import recording as recording
from .log import setup_logging as setup_logging
from .nodes import NodeAddress as NodeAddress
from .nodes import parse_node as parse_node
from .recording import Reading as Reading
from .recording import open_reader as open_reader
from .recording import open_writer as open_writer
from .recording import read_recording as read_recording

__version__ = _version("korvel")
