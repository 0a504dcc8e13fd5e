"""The HTTP side of the collector (``korvel serve``). :mod:`.metrics_text` renders metric
families and the per-node metrics into the text that a Prometheus scrape reads."""
