"""The HTTP side of the collector (``korvel serve``): :class:`NodeBook` follows the fleet's
events for what the pages show, :class:`ServiceState` renders ``/metrics`` (through
:mod:`.metrics_text`) and ``/api/nodes``, and :class:`HttpService` serves them."""

from .node_book import BookEntry as BookEntry
from .node_book import NodeBook as NodeBook
from .server import HttpService as HttpService
from .state import ServiceState as ServiceState
