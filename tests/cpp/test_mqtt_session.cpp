// The MQTT client session without I/O: known packets out, scripts of the broker's bytes
// in (whole and in cuts), the store of unacknowledged messages and their resend.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/mqtt/session.hpp"
#include "mqtt_packets.hpp"

namespace korvel::mqtt {
namespace {

using test::as_bytes;
using test::packets_of;
using namespace std::string_literals;

const std::string kConnackOk = "\x20\x02\x00\x00"s;
const std::string kPingresp = "\xd0\x00"s;

std::string puback(std::uint16_t id) {
    return "\x40\x02"s + static_cast<char>(id >> 8) + static_cast<char>(id & 0xFF);
}

// Everything the session has to write, taken as written.
std::string drain(Session& s) {
    std::string out(s.output());
    s.consumed(out.size());
    return out;
}

Session connected() {
    Session s;
    s.start({.client_id = "gw1"});
    drain(s);
    EXPECT_EQ(s.receive(as_bytes(kConnackOk)).connack, 0);
    return s;
}

TEST(MqttSession, ConnectCarriesTheWillTheCredentialsAndTheKeepAlive) {
    Session s;
    s.start({.client_id = "gw1",
             .keep_alive = 300,
             .clean_session = true,
             .username = "u",
             .password = "pw",
             .will = ConnectOptions::Will{"k/b", "off", 1, true}});
    EXPECT_EQ(drain(s), "\x10\x20\x00\x04MQTT\x04\xee\x01\x2c\x00\x03gw1\x00\x03k/b\x00\x03off\x00\x01u\x00\x02pw"s);

    s.start({.client_id = "", .keep_alive = 0});  // no will, no user: the flags say clean session only
    EXPECT_EQ(drain(s), "\x10\x0c\x00\x04MQTT\x04\x02\x00\x00\x00\x00"s);
}

TEST(MqttSession, PublishAtQos0AndQos1) {
    Session s = connected();
    s.publish("a/b", "xy", 0, false, 0);
    s.publish("a/b", "xy", 1, true, 0);
    s.publish("c", "", 1, false, 0);
    EXPECT_EQ(drain(s),
              "\x30\x07\x00\x03"
              "a/bxy"
              "\x33\x09\x00\x03"
              "a/b\x00\x01xy"
              "\x32\x05\x00\x01"
              "c\x00\x02"s);
    EXPECT_EQ(s.unacked(), 2u);
    EXPECT_EQ(s.done(), 1u);  // the QoS 0 one, written
}

TEST(MqttSession, ALongPayloadTakesAMultiByteLength) {
    Session s = connected();
    s.publish("t", std::string(200, 'v'), 0, false, 0);
    const std::string out = drain(s);
    EXPECT_EQ(out.substr(0, 3), "\x30\xcb\x01"s);  // 203 = 0x4b + 1 * 128
    EXPECT_EQ(packets_of(out).at(0).payload, std::string(200, 'v'));
}

// The broker's answers to two messages and a ping, fed whole and in every cut.
TEST(MqttSession, AnswersCutAnywhereGiveTheSameResult) {
    const std::string script = kConnackOk + puback(1) + kPingresp + puback(2);
    for (std::size_t cut = 1; cut <= script.size(); ++cut) {
        Session s;
        s.start({.client_id = "gw1"});
        s.publish("t", "1", 1, false, 0);
        s.publish("t", "2", 1, false, 7);
        int connack = -1;
        std::size_t acked = 0;
        bool pong = false;
        for (std::size_t at = 0; at < script.size(); at += cut) {
            const Received got = s.receive(as_bytes(std::string_view(script).substr(at, cut)));
            ASSERT_EQ(got.error, "") << "cut " << cut;
            connack = got.connack >= 0 ? got.connack : connack;
            acked += got.acked;
            pong = pong || got.pong;
        }
        EXPECT_EQ(connack, 0) << "cut " << cut;
        EXPECT_EQ(acked, 2u) << "cut " << cut;
        EXPECT_TRUE(pong) << "cut " << cut;
        EXPECT_EQ(s.unacked(), 0u);
        EXPECT_EQ(s.done(), 2u);
    }
}

TEST(MqttSession, ARefusalGivesItsCodeAndTheSessionFlag) {
    Session s;
    s.start({.client_id = "gw1"});
    const Received refused = s.receive(as_bytes("\x20\x02\x00\x05"s));
    EXPECT_EQ(refused.connack, 5);
    s.start({.client_id = "gw1"});
    const Received present = s.receive(as_bytes("\x20\x02\x01\x00"s));
    EXPECT_EQ(present.connack, 0);
    EXPECT_TRUE(present.session_present);
}

TEST(MqttSession, BytesThatAreNotABrokersAnswerBreakTheLink) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"connack too long", "\x20\x03\x00\x00\x00"s, "a malformed CONNACK"},
        {"connack reserved flags", "\x20\x02\x02\x00"s, "a malformed CONNACK"},
        {"puback short", "\x40\x01\x00"s, "a malformed PUBACK"},
        {"pingresp with a body", "\xd0\x01\x00"s, "a malformed PINGRESP"},
        {"a suback", "\x90\x03\x00\x01\x00"s,
         "a packet of type 9 with flags 0, which a publishing client does not expect"},
        {"a publish to us", "\x30\x03\x00\x01t"s,
         "a packet of type 3 with flags 0, which a publishing client does not expect"},
        {"five length bytes", "\x40\xff\xff\xff\xff\x01"s, "a remaining length of more than four bytes"},
    };
    for (const Case& c : cases) {
        Session s;
        s.start({.client_id = "gw1"});
        const Received got = s.receive(as_bytes(kConnackOk + c.bytes + kPingresp));
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(s.receive(as_bytes(kPingresp)).error, "the link is broken already") << c.name;
        s.start({.client_id = "gw1"});  // a new link reads again
        EXPECT_TRUE(s.receive(as_bytes(kPingresp)).pong) << c.name;
    }
}

TEST(MqttSession, AnAcknowledgementOfNoMessageOfOursCountsNothing) {
    Session s = connected();
    s.publish("t", "1", 1, false, 0);
    EXPECT_EQ(s.receive(as_bytes(puback(9))).acked, 0u);
    EXPECT_EQ(s.receive(as_bytes(puback(1) + puback(1))).acked, 1u);  // the second: a duplicate
    EXPECT_EQ(s.done(), 1u);
}

TEST(MqttSession, PacketIdsSkipThoseInFlightAndRunOutAt65535) {
    Session s = connected();
    for (int i = 0; i < 65535; ++i) {
        s.publish("t", "", 1, false, 0);
    }
    drain(s);
    EXPECT_THROW(s.publish("t", "", 1, false, 0), std::length_error);
    s.receive(as_bytes(puback(7) + puback(65535)));
    s.publish("t", "a", 1, false, 0);  // after 65535 comes 1, 2, ...: taken; 7 is free
    s.publish("t", "b", 1, false, 0);  // and then 65535
    const auto sent = packets_of(drain(s));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 7);
    EXPECT_EQ(sent[1].id, 65535);
}

TEST(MqttSession, ResendGoesWithDupInOrderLeavingOutReplacedStates) {
    Session s = connected();
    s.publish("r", "1", 1, false, 0);
    s.publish("state/a", "old", 1, true, 5);
    s.publish("r", "2", 1, false, 0);
    s.publish("state/b", "old", 1, true, 6);
    drain(s);
    s.receive(as_bytes(puback(1)));
    s.publish("r", "3", 1, false, 0);   // never written: the link went first
    s.publish("q0", "x", 0, false, 0);  // lost with the link: QoS 0

    s.start({.client_id = "gw1"});
    const std::uint64_t drop[] = {5};
    EXPECT_EQ(s.resend(drop), 3u);
    const auto sent = packets_of(drain(s));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].type, 1);  // CONNECT first
    std::vector<std::string> again;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].dup());
        EXPECT_EQ(sent[i].qos(), 1);
        again.push_back(sent[i].topic + "=" + sent[i].payload + "#" + std::to_string(sent[i].id));
    }
    EXPECT_EQ(again, (std::vector<std::string>{"r=2#3", "state/b=old#4", "r=3#5"}));
    EXPECT_TRUE(sent[2].retain());
    EXPECT_EQ(s.unacked(), 3u);
    EXPECT_EQ(s.unacked_readings(), 2u);
    s.receive(as_bytes(puback(3) + puback(4) + puback(5) + puback(2)));  // 2 was dropped: not ours now
    EXPECT_EQ(s.unacked(), 0u);
    EXPECT_EQ(s.done(), 4u);  // 1 before, 3 after; the dropped state and the QoS 0 message never went
}

// Megabytes through the store, acknowledged as they go, so that its log is cut many
// times: what is left unacknowledged goes again byte for byte.
TEST(MqttSession, WhatStaysUnacknowledgedAfterMuchTrafficGoesAgainIntact) {
    Session s = connected();
    const std::string payload(300, 'p');
    std::uint16_t acked = 0;
    for (int i = 0; i < 20000; ++i) {
        s.publish("node/" + std::to_string(i), payload + std::to_string(i), 1, false, 0);
        if (i % 3 == 2) {
            drain(s);
        }
        if (i >= 10 && i < 19990) {  // acknowledged in order, ten behind; the last twenty never
            s.receive(as_bytes(puback(++acked)));
        }
    }
    EXPECT_EQ(s.unacked(), 20000u - 19980u);
    s.start({.client_id = "gw1"});
    s.resend({});
    const auto sent = packets_of(drain(s));
    ASSERT_EQ(sent.size(), 21u);
    EXPECT_EQ(sent[1].topic, "node/19980");
    EXPECT_EQ(sent[20].payload, payload + "19999");
}

TEST(MqttSession, Qos0IsDoneOnlyOnceWrittenWhole) {
    Session s = connected();
    s.publish("t", "abc", 0, false, 0);
    s.publish("t", "def", 0, false, 0);
    const std::size_t one = s.output().size() / 2;
    s.consumed(one - 1);
    EXPECT_EQ(s.done(), 0u);
    s.consumed(1);
    EXPECT_EQ(s.done(), 1u);
    s.start({.client_id = "gw1"});  // the second never went
    drain(s);
    EXPECT_EQ(s.done(), 1u);
}

TEST(MqttSession, PingAndDisconnect) {
    Session s = connected();
    s.ping();
    s.disconnect();
    EXPECT_EQ(drain(s), "\xc0\x00\xe0\x00"s);
}

TEST(MqttSession, OversizedInputsAreRefused) {
    Session s = connected();
    EXPECT_THROW(s.publish(std::string(70000, 't'), "", 0, false, 0), std::invalid_argument);
    EXPECT_THROW(s.publish("t", "", 2, false, 0), std::invalid_argument);
    EXPECT_THROW(s.start({.client_id = std::string(70000, 'c')}), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::mqtt
