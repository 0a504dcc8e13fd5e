// Blocks of readings as MQTT messages: golden topics and payloads per reading and per
// batch, packets told apart as the outputs tell them, numbers as Python writes them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/core/number_text.hpp"
#include "korvel/mqtt/reading_messages.hpp"
#include "korvel/mqtt/session.hpp"
#include "mqtt_packets.hpp"

namespace korvel::mqtt {
namespace {

using test::packets_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::vector<std::string> kKeys = {"Temperature_C", "Flowrate_LM", "Pressure_PSI"};
const std::string kTailA = R"(,"node":"127.0.0.1:5000","name":"tank-3","model":"VESSIRA"})";
const std::string kTailB = R"(,"node":"127.0.0.1:5001","model":"STRAINOR"})";

struct Block {
    std::vector<double> time;
    std::vector<std::int64_t> source;
    std::vector<std::int64_t> key;
    std::vector<double> value;

    void add(double t, std::int64_t s, std::int64_t k, double v) {
        time.push_back(t);
        source.push_back(s);
        key.push_back(k);
        value.push_back(v);
    }
    ReadingRows rows() const { return {time, source, key, value}; }
};

struct Fixture {
    Session session;
    ReadingMessages messages;
    std::vector<std::int64_t> slots = {3, 0};  // source 0 is slot 3, source 1 slot 0

    Fixture() {
        messages.set_slot(3, "korvel/0102030405060708/", "korvel/0102030405060708/readings", kTailA);
        messages.set_slot(0, "korvel/00000000000000ff/", "korvel/00000000000000ff/readings", kTailB);
    }

    // (topic, payload) of every message published.
    std::vector<std::pair<std::string, std::string>> publish(const Block& block, PayloadMode mode, int qos = 1) {
        messages.publish(session, block.rows(), slots, kKeys, qos, mode);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& p : packets_of(session.output())) {
            out.emplace_back(p.topic, p.payload);
        }
        session.consumed(session.output().size());
        return out;
    }
};

TEST(ReadingMessages, APayloadPerReadingWithOneSeqPerPacket) {
    Fixture f;
    Block block;
    block.add(10.0, 0, 0, 21.5);  // A's packet 1
    block.add(10.0, 1, 1, 2.5);   // B's packet 1
    block.add(10.0, 1, 2, 14.5);
    block.add(10.0, 1, 1, 2.75);               // B's packet 2: the same time, a key again
    block.add(1718000000.123456, 0, 0, kNaN);  // A's packet 2: not finite, null
    const auto got = f.publish(block, PayloadMode::per_reading);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"korvel/0102030405060708/Temperature_C", R"({"time":10.000000,"value":21.5,"seq":1)" + kTailA},
        {"korvel/00000000000000ff/Flowrate_LM", R"({"time":10.000000,"value":2.5,"seq":1)" + kTailB},
        {"korvel/00000000000000ff/Pressure_PSI", R"({"time":10.000000,"value":14.5,"seq":1)" + kTailB},
        {"korvel/00000000000000ff/Flowrate_LM", R"({"time":10.000000,"value":2.75,"seq":2)" + kTailB},
        {"korvel/0102030405060708/Temperature_C", R"({"time":1718000000.123456,"value":null,"seq":2)" + kTailA},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(f.messages.seq(3), 2u);
    EXPECT_EQ(f.messages.seq(0), 2u);

    Block next;  // the seq goes on from one block to the next
    next.add(11.0, 0, 0, 22.0);
    EXPECT_EQ(f.publish(next, PayloadMode::per_reading).at(0).second,
              R"({"time":11.000000,"value":22.0,"seq":3)" + kTailA);
}

TEST(ReadingMessages, ABatchPayloadPerNodeWithArraysAndNullsWhereAPacketLacksAKey) {
    Fixture f;
    Block block;
    block.add(10.0, 1, 1, 2.5);  // B: keys in the order they first appear
    block.add(10.0, 1, 2, 14.5);
    block.add(10.0, 0, 0, 21.5);
    block.add(10.5, 1, 2, kInf);  // B's second packet has no flow rate, and a pressure not finite
    block.add(11.0, 1, 2, 14.25);
    block.add(11.0, 1, 1, 2.25);  // the second key appears in the third packet in another order
    const auto got = f.publish(block, PayloadMode::batch);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"korvel/00000000000000ff/readings",
         R"({"time":[10.000000,10.500000,11.000000],"seq":[1,2,3],)"
         R"("values":{"Flowrate_LM":[2.5,null,2.25],"Pressure_PSI":[14.5,null,14.25]})" +
             kTailB},
        {"korvel/0102030405060708/readings",
         R"({"time":[10.000000],"seq":[1],"values":{"Temperature_C":[21.5]})" + kTailA},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(f.messages.seq(0), 3u);
    EXPECT_EQ(f.session.unacked(), 2u);
    EXPECT_EQ(f.session.unacked_readings(), 6u);  // the rows, whatever their values
}

TEST(ReadingMessages, QosAndTagsOfTheReadingsMessages) {
    Fixture f;
    Block block;
    block.add(1.0, 0, 0, 1.0);
    f.messages.publish(f.session, block.rows(), f.slots, kKeys, 0, PayloadMode::per_reading);
    f.messages.publish(f.session, block.rows(), f.slots, kKeys, 1, PayloadMode::batch);
    const auto sent = packets_of(f.session.output());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].qos(), 0);
    EXPECT_EQ(sent[1].qos(), 1);
    EXPECT_FALSE(sent[1].retain());
    EXPECT_EQ(f.session.unacked_readings(), 1u);  // tagged as a reading
}

TEST(ReadingMessages, SourcesWithoutASlotAreNamedAndNothingIsPublished) {
    Fixture f;
    f.slots = {3, -1, 9};  // source 1: none yet; source 2: a slot never set
    Block block;
    block.add(1.0, 0, 0, 1.0);
    block.add(1.0, 2, 0, 1.0);
    block.add(1.0, 1, 0, 1.0);
    block.add(2.0, 2, 0, 1.0);
    EXPECT_EQ(f.messages.unknown_sources(block.rows(), f.slots), (std::vector<std::int64_t>{2, 1}));
    EXPECT_THROW(f.publish(block, PayloadMode::per_reading), std::out_of_range);
    EXPECT_TRUE(f.session.output().empty());

    Block beyond;
    beyond.add(1.0, 5, 0, 1.0);
    EXPECT_THROW(f.messages.unknown_sources(beyond.rows(), f.slots), std::out_of_range);
    Block bad_key;
    bad_key.add(1.0, 0, 3, 1.0);
    EXPECT_THROW(f.publish(bad_key, PayloadMode::batch), std::out_of_range);
}

// Python's repr and "%.6f", as the per-reading payload always had them.
TEST(NumberText, ReprAndFixedAsPythonWritesThem) {
    const std::vector<std::pair<double, std::string>> repr = {
        {21.53, "21.53"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {-14.696, "-14.696"},
        {kNaN, "nan"},
        {-kInf, "-inf"},
    };
    for (const auto& [x, text] : repr) {
        std::string out;
        append_repr(out, x);
        EXPECT_EQ(out, text);
    }
    const std::vector<std::pair<double, std::string>> fixed = {
        {1718000000.123456, "1718000000.123456"}, {0.5, "0.500000"}, {2.0000005, "2.000001"}, {-1.25, "-1.250000"},
        {1e20, "100000000000000000000.000000"},   {kInf, "inf"},
    };
    for (const auto& [x, text] : fixed) {
        std::string out;
        append_fixed(out, x, 6);
        EXPECT_EQ(out, text);
    }
}

}  // namespace
}  // namespace korvel::mqtt
