"""Korvel.MODELS, the library's table of node models, against what the protocol handlers read."""

from __future__ import annotations

import pytest

import Korvel

PROTOCOLS = {Korvel.DeviceType.VESSIRA: Korvel.VessiraProtocol, Korvel.DeviceType.STRAINOR: Korvel.StrainorProtocol}


def test_each_model_named_as_its_device_type() -> None:
    assert [(m.code, m.name, m.device_type) for m in Korvel.MODELS] == [
        (255, "VESSIRA", Korvel.DeviceType.VESSIRA),
        (254, "STRAINOR", Korvel.DeviceType.STRAINOR),
    ]
    assert all(m.name == m.device_type.name for m in Korvel.MODELS)


def test_values_keys_and_units() -> None:
    assert {v.key: (v.quantity, v.unit, v.sub_header) for m in Korvel.MODELS for v in m.values} == {
        "Temperature_C": ("Temperature", "°C", 0xFF),
        "Flowrate_LM": ("Flow", "L/min", 0xFF),
        "Pressure_PSI": ("Pressure", "PSI", 0xFE),
    }


def test_each_value_is_what_the_models_protocol_reads() -> None:
    for model in Korvel.MODELS:
        protocol = PROTOCOLS[model.device_type]()
        for value in model.values:
            # 12345, low byte first.
            read = protocol.interpret_data([value.sub_header, 0x39, 0x30])
            assert read == {value.key: pytest.approx(12345 / value.scale, rel=1e-6)}


def test_table_is_read_only() -> None:
    model = Korvel.MODELS[0]
    with pytest.raises(AttributeError):
        model.code = 1  # type: ignore[misc]
    with pytest.raises(AttributeError):
        model.values[0].scale = 1.0  # type: ignore[misc]
    with pytest.raises(TypeError):
        Korvel.NodeModel()  # type: ignore[call-arg]
