// Readings in columns: how each kind of event lands in a batch (a table, no network),
// and poll_readings() against the per-event path on the same streams.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fleet_test_support.hpp"
#include "korvel/fleet/fleet.hpp"
#include "korvel/fleet/readings.hpp"
#include "korvel/protocol/models.hpp"

namespace korvel {
namespace {

using testing::NodeSimProcess;
using namespace test;

// A fixed instant, so rows can be checked against an exact time: as double seconds since the epoch
// it reads 1700000000.123.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));

// Every test event comes from node 7 at kAt. A header other than the default 0xFD is one the batch
// leaves as a whole event.
FleetEvent packet(DeviceType model, ByteBuffer data, std::uint8_t header = 0xFD) {
    return {7, kAt, NodePacket{PacketData(std::move(data)), model, header}};
}

// One reading as the batch stores it: the key is the index into ReadingBatch::keys().
struct Row {
    std::int16_t key;
    double value;
    bool operator==(const Row&) const = default;
};

// Reassembles rows from the batch's parallel key() and value() columns, which share one index.
std::vector<Row> rows_of(const ReadingBatch& batch) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        rows.push_back({batch.key()[i], batch.value()[i]});
    }
    return rows;
}

TEST(ReadingBatch, KeysAreTheModelTablesInItsOrder) {
    const auto keys = ReadingBatch::keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_STREQ(keys[0], "Temperature_C");
    EXPECT_STREQ(keys[1], "Flowrate_LM");
    EXPECT_STREQ(keys[2], "Pressure_PSI");
}

// The first byte of each 3-byte record picks the key, and the next two bytes are a signed
// little-endian count scaled to hundredths (thousandths for pressure). For example, 68 08 is 2152,
// giving 21.52, and FF FF is -1, giving -0.01. One bad record rejects the whole packet, good
// records included.
TEST(ReadingBatch, EachEventGivesItsValuesOrStaysAnEvent) {
    struct Case {
        const char* name;
        FleetEvent event;
        std::vector<Row> rows;  // none: the event stays whole
    };
    const std::vector<Case> cases = {
        {"vessira temperature", packet(DeviceType::VESSIRA, {0xFF, 0x68, 0x08}), {{0, 21.52}}},
        {"negative reading", packet(DeviceType::VESSIRA, {0xFF, 0xFF, 0xFF}), {{0, -0.01}}},
        {"strainor flow and pressure in record order",
         packet(DeviceType::STRAINOR, {0xFE, 0x10, 0x52, 0xFF, 0x20, 0x03}),
         {{2, 21.008}, {1, 8.0}}},
        {"repeated key: the last wins", packet(DeviceType::VESSIRA, {0xFF, 0x01, 0x00, 0xFF, 0x02, 0x00}), {{0, 0.02}}},
        {"model the library does not know", packet(DeviceType::UNKNOWN, {0xFF, 0x68, 0x08}), {}},
        {"other header", packet(DeviceType::VESSIRA, {0xFF, 0x68, 0x08}, 0x10), {}},
        {"empty data", packet(DeviceType::VESSIRA, {}), {}},
        {"record cut short", packet(DeviceType::VESSIRA, {0xFF, 0x68, 0x08, 0xFF, 0x01}), {}},
        {"unknown sub-header after a good record", packet(DeviceType::VESSIRA, {0xFF, 0x68, 0x08, 0xFE, 0, 0}), {}},
        {"connected", {7, kAt, NodeConnected{DeviceType::VESSIRA, 1}}, {}},
        {"warning", {7, kAt, NodeWarning{200, "bad CRC"}}, {}},
        {"disconnected", {7, kAt, NodeDisconnected{101, "reset", std::chrono::seconds(1)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadingBatch batch;
        // append() takes an rvalue, so a copy is moved in and the case stays intact for the checks
        // below.
        FleetEvent event = c.event;
        batch.append(std::move(event));
        EXPECT_EQ(rows_of(batch), c.rows);
        if (c.rows.empty()) {
            ASSERT_EQ(batch.events().size(), 1u);
            // An event that yields no rows stands at index 0, before any row, and keeps its
            // variant alternative.
            EXPECT_EQ(batch.events()[0].index, 0u);
            EXPECT_EQ(batch.events()[0].event.what.index(), c.event.what.index());
            continue;
        }
        EXPECT_TRUE(batch.events().empty());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch.node()[i], 7);
            // The batch stores time as double seconds, so it must equal kAt converted the same
            // way.
            EXPECT_EQ(batch.time()[i], std::chrono::duration<double>(kAt.time_since_epoch()).count());
        }
    }
}

// An event's index is the number of rows appended before it. Here the strainor packet adds rows 0
// and 1 after the connect at 0. The warning then sits at 2, the vessira row is 2, and the
// disconnect sits at 3.
TEST(ReadingBatch, EventsStandBetweenTheReadingsTheyCameBetween) {
    ReadingBatch batch;
    batch.append({1, kAt, NodeConnected{DeviceType::STRAINOR, 1}});
    batch.append(packet(DeviceType::STRAINOR, {0xFF, 1, 0, 0xFE, 2, 0}));
    batch.append({1, kAt, NodeWarning{200, "bad CRC"}});
    batch.append(packet(DeviceType::VESSIRA, {0xFF, 3, 0}));
    batch.append({1, kAt, NodeDisconnected{101, "reset", std::chrono::seconds(1)}});

    ASSERT_EQ(batch.size(), 3u);
    std::vector<std::pair<std::size_t, std::size_t>> placed;  // index, kind
    for (const PlacedEvent& e : batch.events()) {
        placed.emplace_back(e.index, e.event.what.index());
    }
    // Pairs are (index, variant alternative index). Only the three non-packet events appear,
    // because both packets turned into rows.
    EXPECT_EQ(placed, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {2, 2}, {3, 3}}));

    // clear() empties the rows and the placed events together.
    batch.clear();
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_TRUE(batch.events().empty());
}

// Rows of one node as the per-event path reads them: read_values() per data packet, in
// record order, as the 32-bit floats it gives; and where each of the node's warnings
// stands among them.
struct NodeStory {
    std::vector<std::pair<std::int16_t, float>> rows;
    // For each warning, the number of this node's rows that came before it.
    std::vector<std::size_t> warnings_at;
    std::size_t others = 0;  // events that are not readings, warnings included
};

// Maps a key name to its column index, or -1 for a name not in ReadingBatch::keys().
std::int16_t key_index(const std::string& key) {
    const auto keys = ReadingBatch::keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (key == keys[i]) {
            return static_cast<std::int16_t>(i);
        }
    }
    return -1;
}

NodeStory per_event_story(const std::vector<FleetEvent>& events, NodeId node) {
    NodeStory story;
    for (const FleetEvent& event : events) {
        if (event.node != node) {
            continue;
        }
        const auto* p = std::get_if<NodePacket>(&event.what);
        // Any event other than a packet of a model find_model() knows counts as "other". This
        // matches the batch, which leaves such events whole.
        const NodeModel* model = p != nullptr ? find_model(p->device_type) : nullptr;
        if (model == nullptr) {
            if (is<NodeWarning>(event)) {
                story.warnings_at.push_back(story.rows.size());
            }
            ++story.others;
            continue;
        }
        // read_values() yields one float per key. Each record's float is then looked up by the key
        // its sub-header names, which keeps the rows in record order.
        const TypedValueMap values = read_values(*model, p->data.to_vector());
        for (std::size_t pos = 0; pos < p->data.size(); pos += 3) {
            for (const ModelValue& v : model->values) {
                if (v.sub_header == p->data[pos]) {
                    story.rows.emplace_back(key_index(v.key), std::get<float>(values.at(v.key)));
                }
            }
        }
    }
    return story;
}

NodeStory batch_story(const ReadingBatch& batch, NodeId node) {
    NodeStory story;
    // Prefix count with rows_before[i] equal to this node's rows among batch rows 0..i-1. An
    // event's batch-wide index thus becomes a node-local position. For example, with rows from
    // nodes 1, 2, 1, an event at index 2 for node 1 maps to 1.
    std::vector<std::size_t> rows_before(batch.size() + 1, 0);  // the node's rows before each index
    for (std::size_t i = 0; i < batch.size(); ++i) {
        rows_before[i + 1] = rows_before[i] + (batch.node()[i] == static_cast<std::int64_t>(node) ? 1 : 0);
        if (batch.node()[i] == static_cast<std::int64_t>(node)) {
            // Narrowed to float so the batch's doubles can be compared with the per-event path's
            // 32-bit values.
            story.rows.emplace_back(batch.key()[i], static_cast<float>(batch.value()[i]));
        }
    }
    for (const PlacedEvent& e : batch.events()) {
        if (e.event.node == node) {
            ++story.others;
            if (is<NodeWarning>(e.event)) {
                story.warnings_at.push_back(rows_before[e.index]);
            }
        }
    }
    return story;
}

TEST(FleetReadings, ColumnsHoldWhatThePerEventPathReads) {
    // Each connection gets the same series, so two fleets on the same nodes see the same streams.
    NodeSimProcess vessira(sim_path(), {"--rate", "400", "--count", "40", "--bad-crc-every", "7", "--quiet"});
    // The stranger's model is one the library does not know, so its packets must stay events in
    // the batch.
    NodeSimProcess strainor(sim_path(), {"--rate", "400", "--model", "strainor", "--count", "40", "--quiet"});
    NodeSimProcess stranger(sim_path(), {"--rate", "400", "--model", "0x42", "--count", "5", "--quiet"});
    Fleet per_event(quick_options());
    Fleet columns(quick_options());
    std::vector<NodeId> nodes;
    for (const NodeSimProcess* sim : {&vessira, &strainor, &stranger}) {
        nodes.push_back(per_event.add("127.0.0.1", sim->get_port()));
        // Both fleets must hand out the same ids in the same order, so that stories can be matched
        // by id.
        EXPECT_EQ(columns.add("127.0.0.1", sim->get_port()), nodes.back());
    }
    per_event.start();
    columns.start();

    // Identification, then each node's data packets (bad ones as warnings).
    const std::vector<std::size_t> expected_events = {41, 41, 6};
    EventLog log(per_event);
    // Each node gives one NodeConnected plus one event per packet: 40+1, 40+1 and 5+1. Waiting for
    // all of them in the per-event fleet gives time for the same streams to reach the columnar
    // fleet.
    ASSERT_TRUE(log.wait_until([&](const EventLog& l) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (l.count<NodeConnected>(nodes[i]) + l.count<NodePacket>(nodes[i]) + l.count<NodeWarning>(nodes[i]) <
                expected_events[i]) {
                return false;
            }
        }
        return true;
    }));
    ReadingBatch batch;
    const auto deadline = std::chrono::steady_clock::now() + kFleetWait;
    std::size_t taken = 0;
    const std::size_t all = 41 + 41 + 6;
    // poll_readings() returns how many events it consumed. Calls are summed until all 88 are taken
    // or the deadline passes.
    while (taken < all && std::chrono::steady_clock::now() < deadline) {
        taken += columns.poll_readings(batch, 100ms, 7);  // several calls append to one batch
    }
    ASSERT_EQ(taken, all);

    // Vessira gives 40 packets minus 5 bad ones, one row each, for 35 rows. Strainor gives 40
    // packets of two records each, for 80 rows.
    EXPECT_EQ(batch.size(), 35u + 2 * 40u);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        const NodeStory want = per_event_story(log.events, nodes[i]);
        const NodeStory got = batch_story(batch, nodes[i]);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.warnings_at, want.warnings_at);
        EXPECT_EQ(got.others, want.others);
    }
    // The bad packets are the 7th, 14th, … 35th, so each warning follows another six good rows.
    EXPECT_EQ(per_event_story(log.events, nodes[0]).warnings_at, (std::vector<std::size_t>{6, 12, 18, 24, 30}));
    EXPECT_EQ(batch_story(batch, nodes[2]).others, 6u);  // the stranger's packets stay events

    // Double precision: each value is the nearest double to hundredths or thousandths.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Pressure (key 2) is in thousandths and the others are in hundredths. Rounding at that
        // scale must give back the same value, so the column holds the exact nearest double rather
        // than a widened float.
        const double scale = batch.key()[i] == 2 ? 1000.0 : 100.0;
        EXPECT_EQ(std::round(batch.value()[i] * scale) / scale, batch.value()[i]);
    }
    // Timestamps come from reception, so each must lie within the last minute and not in the
    // future.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::size_t i = 1; i < batch.size(); ++i) {
        EXPECT_LE(batch.time()[i], now);
        EXPECT_GT(batch.time()[i], now - 60);
    }
}

}  // namespace
}  // namespace korvel
