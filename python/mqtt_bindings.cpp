#include "mqtt_bindings.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer_columns.hpp"
#include "korvel/mqtt/reading_messages.hpp"
#include "korvel/mqtt/session.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

using mqtt::ConnectOptions;
using mqtt::PayloadMode;
using mqtt::ReadingMessages;
using mqtt::ReadingRows;
using mqtt::Received;
using mqtt::Session;

std::span<const std::uint8_t> bytes_of(const py::buffer_info& info) {
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1) {
        throw py::type_error("expected a contiguous buffer of bytes");
    }
    return {static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

void start(Session& session, const std::string& client_id, int keep_alive, bool clean_session,
           std::optional<std::string> username, std::optional<std::string> password,
           std::optional<std::string> will_topic, const py::bytes& will_payload, int will_qos, bool will_retain) {
    if (keep_alive < 0 || keep_alive > 0xFFFF) {
        throw py::value_error("keep_alive must be 0 to 65535 seconds");
    }
    ConnectOptions options;
    options.client_id = client_id;
    options.keep_alive = static_cast<std::uint16_t>(keep_alive);
    options.clean_session = clean_session;
    options.username = std::move(username);
    options.password = std::move(password);
    if (will_topic) {
        options.will = ConnectOptions::Will{*will_topic, std::string(will_payload), will_qos, will_retain};
    }
    session.start(options);
}

py::list publish_readings(ReadingMessages& messages, Session& session, const py::buffer& time, const py::buffer& source,
                          const py::buffer& key, const py::buffer& value, const py::buffer& slots,
                          const std::vector<std::string>& keys, int qos, bool batch) {
    const std::vector<double> times = column_of<double>(time, "time");
    const std::vector<std::int64_t> sources = column_of<std::int64_t>(source, "source");
    const std::vector<std::int64_t> key_ids = column_of<std::int64_t>(key, "key");
    const std::vector<double> values = column_of<double>(value, "value");
    const std::vector<std::int64_t> slot_of = column_of<std::int64_t>(slots, "slots");
    const ReadingRows rows{times, sources, key_ids, values};
    const std::vector<std::int64_t> unknown = messages.unknown_sources(rows, slot_of);
    py::list out;
    if (!unknown.empty()) {
        for (const std::int64_t s : unknown) {
            out.append(s);
        }
        return out;
    }
    {
        py::gil_scoped_release unlocked;
        messages.publish(session, rows, slot_of, keys, qos, batch ? PayloadMode::batch : PayloadMode::per_reading);
    }
    return out;
}

}  // namespace

void bind_mqtt(py::module_& m) {
    py::class_<Received>(m, "_MqttReceived", "What bytes from the broker held (not a public API).")
        .def_readonly("connack", &Received::connack, "the CONNACK's return code, -1 when none came")
        .def_readonly("session_present", &Received::session_present)
        .def_readonly("acked", &Received::acked, "QoS 1 messages acknowledged")
        .def_readonly("pong", &Received::pong, "a PINGRESP came")
        .def_readonly("error", &Received::error, "not empty: the bytes are not what a broker sends");

    py::class_<Session>(m, "_MqttSession",
                        "The client side of MQTT 3.1.1 without I/O: bytes in, bytes out (not a public API).")
        .def(py::init<>())
        .def("start", &start, py::arg("client_id"), py::arg("keep_alive"), py::arg("clean_session") = true,
             py::arg("username") = py::none(), py::arg("password") = py::none(), py::arg("will_topic") = py::none(),
             py::arg("will_payload") = py::bytes(), py::arg("will_qos") = 0, py::arg("will_retain") = false,
             "Drops unsent output and queues a CONNECT.")
        .def(
            "receive",
            [](Session& session, const py::buffer& data) {
                const py::buffer_info info = data.request();
                return session.receive(bytes_of(info));
            },
            py::arg("data"), "Takes the broker's bytes.")
        .def(
            "publish",
            [](Session& session, std::string_view topic, const py::buffer& payload, int qos, bool retain,
               std::uint64_t tag) {
                const py::buffer_info info = payload.request();
                const auto bytes = bytes_of(info);
                session.publish(topic, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), qos,
                                retain, tag);
            },
            py::arg("topic"), py::arg("payload"), py::arg("qos"), py::arg("retain") = false, py::arg("tag") = 0,
            "Queues a PUBLISH; a QoS 1 one is kept with its tag until acknowledged.")
        .def(
            "resend",
            [](Session& session, const std::vector<std::uint64_t>& drop_tags) { return session.resend(drop_tags); },
            py::arg("drop_tags"),
            "After a CONNACK: the unacknowledged messages again with DUP, but those tagged with one of drop_tags.")
        .def("ping", &Session::ping)
        .def("disconnect", &Session::disconnect)
        .def(
            "output",
            [](const Session& session, std::size_t limit) {
                const std::string_view out = session.output();
                return py::bytes(out.data(), std::min(limit, out.size()));
            },
            py::arg("limit"), "Up to `limit` of the bytes to write.")
        .def("consumed", &Session::consumed, py::arg("n"), "`n` bytes of the output were written.")
        .def_property_readonly("output_size", [](const Session& session) { return session.output().size(); })
        .def_property_readonly("unacked", &Session::unacked)
        .def_property_readonly("unacked_readings", &Session::unacked_readings)
        .def_property_readonly("done", &Session::done, "QoS 0 messages written and QoS 1 ones acknowledged");

    py::class_<ReadingMessages>(m, "_ReadingMessages", "Blocks of readings as MQTT messages (not a public API).")
        .def(py::init<>())
        .def("set_slot", &ReadingMessages::set_slot, py::arg("slot"), py::arg("base"), py::arg("batch_topic"),
             py::arg("tail"))
        .def("seq", &ReadingMessages::seq, py::arg("slot"))
        .def("publish", &publish_readings, py::arg("session"), py::arg("time"), py::arg("source"), py::arg("key"),
             py::arg("value"), py::arg("slots"), py::arg("keys"), py::arg("qos"), py::arg("batch"),
             "Queues the rows' messages; returns the sources without a slot instead (nothing queued then).");
}

}  // namespace korvel::python
