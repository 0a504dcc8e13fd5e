// The simulated node's --script reader: scripts that read, and lines that are refused
// with the text the node prints.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "script.hpp"

namespace korvel::sim {
namespace {

// The script in short: "CODE ID: OFFSET[SUB:RAW ...] ...; ... | length L".
std::string summary(const Script& script) {
    std::string out;
    char text[64];
    for (const ScriptNode& node : script.nodes) {
        // The casts match the %u and %llu specifiers. The 64-byte buffer holds even the largest
        // identifier case: 3 digits, a space, 20 digits and a colon.
        std::snprintf(text, sizeof text, "%u %llu:", static_cast<unsigned>(node.device_code),
                      static_cast<unsigned long long>(node.unique_id));
        out += text;
        for (const ScriptPacket& packet : node.packets) {
            // %g keeps offsets short as written, so 0.1 prints as 0.1, and 2.5E1 prints as 25.
            std::snprintf(text, sizeof text, " %g[", packet.offset);
            out += text;
            for (std::size_t i = 0; i < packet.records.size(); ++i) {
                // Only the first record in a packet goes without a leading space, giving
                // "[255:-32768 254:32767]" rather than "[ 255:-32768 ...]".
                std::snprintf(text, sizeof text, "%s%u:%d", i == 0 ? "" : " ",
                              static_cast<unsigned>(packet.records[i].sub_header), packet.records[i].raw);
                out += text;
            }
            out += "]";
        }
        // Every node ends with "; ", even one without packets, which is why an empty node reads as
        // "255 1:; ".
        out += "; ";
    }
    // The length is printed once, after all nodes, and ends the summary.
    std::snprintf(text, sizeof text, "| length %g", script.length);
    return out + text;
}

// A script the reader must accept. The name labels failures, the text is what gets parsed, and
// read_as is the summary() it must produce.
struct Good {
    const char* name;
    std::string_view text;
    const char* read_as;
};

// The expected summaries show the reader's rules. Hex values come out in decimal (0xFE is 254).
// Comments, CR and tabs vanish. Without a length line, the length is the largest offset over all
// nodes (3 here, not the last node's 1).
const std::vector<Good> good_scripts = {
    {"one node, two packets", "node 255 1\n0 255:2150\n0.1 255:2153\n",
     "255 1: 0[255:2150] 0.1[255:2153]; | length 0.1"},
    {"two records, the int16 ends, hex sub-header", "node 254 2\n0.5 255:-32768 0xFE:32767\n",
     "254 2: 0.5[255:-32768 254:32767]; | length 0.5"},
    {"hex identifier, the largest", "node 0x00 0xFFFFFFFFFFFFFFFF\n0 1:0\n",
     "0 18446744073709551615: 0[1:0]; | length 0"},
    {"comments, blank lines, CRLF, tabs", "# a replay\r\n\r\nnode 255 1 # first\r\n\t1\t255:7\r\n\n",
     "255 1: 1[255:7]; | length 1"},
    {"no final newline", "node 255 1\n2 255:1", "255 1: 2[255:1]; | length 2"},
    {"equal offsets", "node 255 1\n1 255:1\n1 255:2\n", "255 1: 1[255:1] 1[255:2]; | length 1"},
    {"a node without packets", "node 255 1\nnode 254 2\n0.25 254:1\n", "255 1:; 254 2: 0.25[254:1]; | length 0.25"},
    {"default length: the latest of all nodes", "node 255 1\n3 255:1\nnode 255 2\n1 255:1\n",
     "255 1: 3[255:1]; 255 2: 1[255:1]; | length 3"},
    {"length first, longer than the offsets", "length 4.5\nnode 255 1\n3 255:1\n", "255 1: 3[255:1]; | length 4.5"},
    {"length equal to the last offset", "node 255 1\n3 255:1\nlength 3\n", "255 1: 3[255:1]; | length 3"},
    {"exponent offsets", "node 255 1\n1e-05 255:1\n2.5E1 255:2\n", "255 1: 1e-05[255:1] 25[255:2]; | length 25"},
};

TEST(NodeSimScript, ReadsGoodScripts) {
    for (const Good& c : good_scripts) {
        SCOPED_TRACE(c.name);
        // The second argument caps the node count, as the "more than 2 nodes" case below shows.
        // 100 is far above any count here.
        EXPECT_EQ(summary(parse_script(c.text, 100)), c.read_as);
    }
}

// A script the reader must refuse, with the exact message it must throw.
struct Bad {
    std::string_view text;
    const char* error;
};

const std::vector<Bad> bad_scripts = {
    {"", "the script names no node"},
    {"# nothing\n\n", "the script names no node"},
    {"0 255:1\n", "line 1: a packet before the first node line"},
    {"node 255\n", "line 1: expected: node CODE ID"},
    {"node 255 1 2\n", "line 1: expected: node CODE ID"},
    {"node 256 1\n", "line 1: device-ID code must be 0 to 255: 256"},
    {"node vessira 1\n", "line 1: device-ID code must be 0 to 255: vessira"},
    {"node 255 0x10000000000000000\n", "line 1: identifier must be a 64-bit number: 0x10000000000000000"},
    {"node 255 -1\n", "line 1: identifier must be a 64-bit number: -1"},
    {"nodes 255 1\n", "line 1: expected node, length or a packet's offset in seconds (0 or more): nodes"},
    {"node 255 1\n0.5\n", "line 2: a packet without records"},
    {"node 255 1\n-1 255:1\n", "line 2: expected node, length or a packet's offset in seconds (0 or more): -1"},
    {"node 255 1\nnan 255:1\n", "line 2: expected node, length or a packet's offset in seconds (0 or more): nan"},
    {"node 255 1\ninf 255:1\n", "line 2: expected node, length or a packet's offset in seconds (0 or more): inf"},
    {"node 255 1\n0 255:32768\n",
     "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255:32768"},
    {"node 255 1\n0 255:-32769\n",
     "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255:-32769"},
    {"node 255 1\n0 256:1\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 256:1"},
    {"node 255 1\n0 255\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255"},
    {"node 255 1\n0 255:\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255:"},
    {"node 255 1\n0 :1\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: :1"},
    {"node 255 1\n0 255:1.5\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255:1.5"},
    {"node 255 1\n0 255:+1\n", "line 2: a record is SUB:RAW, sub-header 0-255 and reading -32768 to 32767: 255:+1"},
    {"node 255 1\n1 255:1\n0.5 255:1\n", "line 3: offset 0.5 is before the node's previous packet (1)"},
    {"length\n", "line 1: expected: length SECONDS"},
    {"length -1\n", "line 1: length must be a number of seconds, 0 or more: -1"},
    {"length 1\nnode 255 1\nlength 2\n", "line 3: a second length (the first is on line 1)"},
    {"length 0.5\nnode 255 1\n1 255:1\n", "line 1: length 0.5 is shorter than a packet's offset (1)"},
    {"node 1 1\nnode 2 2\nnode 3 3\n", "line 3: more than 2 nodes"},
};

TEST(NodeSimScript, RefusesBadLinesNamingTheLine) {
    for (const Bad& c : bad_scripts) {
        SCOPED_TRACE(std::string(c.text));
        try {
            // With a limit of 2, only the three-node case trips the cap. An exception other than
            // ScriptError is not caught here, so gtest reports it as a failure.
            parse_script(c.text, 2);
            ADD_FAILURE() << "read without an error";
        } catch (const ScriptError& e) {
            // The whole message is compared exactly, so any change to the wording or the line
            // number breaks the test.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

std::string one_packet_of(int records) {
    std::string text = "node 255 1\n0";
    for (int i = 0; i < records; ++i) {
        text += " 255:1";
    }
    return text;
}

TEST(NodeSimScript, APacketHoldsUpToTenThousandRecords) {
    // A node limit of 1 is enough, since there is one node. at() throws if the node or packet were
    // missing, which also fails the test.
    EXPECT_EQ(parse_script(one_packet_of(10000), 1).nodes.at(0).packets.at(0).records.size(), 10000u);
    try {
        parse_script(one_packet_of(10001), 1);
        ADD_FAILURE() << "read without an error";
    } catch (const ScriptError& e) {
        EXPECT_STREQ(e.what(), "line 2: more than 10000 records in one packet");
    }
}

}  // namespace
}  // namespace korvel::sim
