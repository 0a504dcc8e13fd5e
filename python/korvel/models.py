"""The node models as the toolkit shows them, read from the module's model table
(``Korvel.MODELS``) so that a model or a unit is written down in one place."""

from __future__ import annotations

from typing import Any, NamedTuple

import Korvel

DATA_HEADER = int(Korvel.NodeHeader.Data)


class Quantity(NamedTuple):
    title: str
    unit: str


# The keys the known models send, in the order of the model table: the order the toolkit shows them.
QUANTITIES: dict[str, Quantity] = {
    value.key: Quantity(value.quantity, value.unit) for model in Korvel.MODELS for value in model.values
}

MODEL_NAMES: dict[int, str] = {int(model.device_type): model.name for model in Korvel.MODELS}


def model_name(device_type: Any) -> str:
    """The model's name as recordings and messages give it ('VESSIRA', 'STRAINOR'), or
    'UNKNOWN' for a device type the table does not hold."""
    return MODEL_NAMES.get(int(device_type), "UNKNOWN")


# The most values one packet of any model carries: what a packet may cost in messages.
MOST_VALUES = max(len(model.values) for model in Korvel.MODELS)

# The keys each model sends, by the model's name as model_name gives it.
MODEL_KEYS: dict[str, tuple[str, ...]] = {
    model.name: tuple(value.key for value in model.values) for model in Korvel.MODELS
}
