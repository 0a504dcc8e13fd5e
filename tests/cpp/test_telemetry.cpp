/*
 * Tests how the two protocol handlers decode telemetry, mostly through the AbstractProtocol base.
 * Each record is a one-byte sub-header followed by a little-endian int16. Vessira knows only 0xFF,
 * which is temperature divided by 100. Strainor reads 0xFF as flowrate divided by 100 and 0xFE as
 * pressure divided by 1000. Parametrised suites check the decoded maps and the exact ProtocolError
 * messages. One loop checks the scaling for every int16 value, and the last test passes a data
 * packet through the envelope before reading it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/node_header.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"

namespace korvel {
namespace {

using test::hex;

enum class Model { Vessira, Strainor };

// Called through the base class, as the client does.
std::shared_ptr<AbstractProtocol> make_handler(Model model) {
    // Any model other than Vessira gets a Strainor handler.
    if (model == Model::Vessira) {
        return std::make_shared<VessiraProtocol>();
    }
    return std::make_shared<StrainorProtocol>();
}

// ---- records ----

struct RecordsCase {
    std::string name;
    Model model;
    ByteBuffer data;
    // In iteration order; every value must be the float alternative.
    std::vector<std::pair<std::string, float>> expected;
};

class TelemetryRecords : public ::testing::TestWithParam<RecordsCase> {};

TEST_P(TelemetryRecords, Interprets) {
    const auto& c = GetParam();
    const TypedValueMap values = make_handler(c.model)->interpret_data(c.data);
    ASSERT_EQ(values.size(), c.expected.size());
    // The map is walked in its own order alongside the expected list, so key order is checked as
    // well. The sizes already match, so the iterator never passes the end.
    auto it = values.begin();
    for (const auto& [key, value] : c.expected) {
        EXPECT_EQ(it->first, key);
        // Stopping here keeps std::get below from throwing bad_variant_access when the value holds
        // another alternative.
        ASSERT_TRUE(std::holds_alternative<float>(it->second)) << key << " holds alternative " << it->second.index();
        EXPECT_EQ(std::get<float>(it->second), value) << key;
        ++it;
    }
}

// Worked example: FF 66 08 is sub-header 0xFF, then 0x0866 = 2150, and 2150 / 100 = 21.5. In FE 68
// 39, 0x3968 = 14696, and 14696 / 1000 = 14.696. The generator below names each case after its
// name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Telemetry, TelemetryRecords,
    ::testing::Values(
        RecordsCase{"VessiraTemperature", Model::Vessira, hex("FF 66 08"), {{"Temperature_C", 21.5f}}},
        RecordsCase{"VessiraMostNegativeRaw", Model::Vessira, hex("FF 00 80"), {{"Temperature_C", -327.68f}}},
        RecordsCase{"VessiraMostPositiveRaw", Model::Vessira, hex("FF FF 7F"), {{"Temperature_C", 327.67f}}},
        RecordsCase{"VessiraSmallestStep", Model::Vessira, hex("FF FF FF"), {{"Temperature_C", -0.01f}}},
        // A repeated sub-header keeps the last record's value.
        RecordsCase{"VessiraRepeatLastWins", Model::Vessira, hex("FF 66 08 FF 00 00"), {{"Temperature_C", 0.0f}}},
        RecordsCase{"StrainorBothRecords",
                    Model::Strainor,
                    hex("FF 07 FE FE 68 39"),
                    {{"Flowrate_LM", -5.05f}, {"Pressure_PSI", 14.696f}}},
        // Iteration follows the key, not the order of the records.
        RecordsCase{"StrainorPressureFirstOnWire",
                    Model::Strainor,
                    hex("FE 68 39 FF 07 FE"),
                    {{"Flowrate_LM", -5.05f}, {"Pressure_PSI", 14.696f}}},
        RecordsCase{"StrainorPressureOnly", Model::Strainor, hex("FE 00 80"), {{"Pressure_PSI", -32.768f}}},
        RecordsCase{"StrainorInterleavedRepeats",
                    Model::Strainor,
                    hex("FE 01 00 FF 02 00 FE 03 00 FF 04 00"),
                    {{"Flowrate_LM", 0.04f}, {"Pressure_PSI", 0.003f}}}),
    [](const auto& info) { return info.param.name; });

// ---- failures ----

constexpr const char* kEmpty = "Protocol: Data is empty.";
// throws_exactly compares the full message text, so these strings must match the handlers'
// messages character for character.
constexpr const char* kUnknown = "Protocol: Unknown data sub header occured.";
constexpr const char* kShort =
    "Protocol: Not enough space left in data vector to read data defined in data sub header.";

// Holds one input that the given model must reject with the given message.
struct BadData {
    std::string name;
    Model model;
    ByteBuffer data;
    const char* message;
};

class TelemetryBadData : public ::testing::TestWithParam<BadData> {};

TEST_P(TelemetryBadData, ThrowsProtocolError) {
    const auto& c = GetParam();
    const auto handler = make_handler(c.model);
    // The exception type must be exactly ProtocolError; a derived or different type fails the
    // case.
    EXPECT_TRUE(test::throws_exactly([&] { handler->interpret_data(c.data); }, typeid(ProtocolError), c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Telemetry, TelemetryBadData,
    ::testing::Values(BadData{"VessiraEmpty", Model::Vessira, {}, kEmpty},
                      BadData{"StrainorEmpty", Model::Strainor, {}, kEmpty},
                      // 0xFE is a Strainor sub-header only.
                      BadData{"VessiraPressureSubHeader", Model::Vessira, hex("FE 00 00"), kUnknown},
                      BadData{"StrainorUnknownSubHeader", Model::Strainor, hex("FD 00 00"), kUnknown},
                      BadData{"VessiraRecordCutAfterOneByte", Model::Vessira, hex("FF 66"), kShort},
                      BadData{"VessiraLoneSubHeader", Model::Vessira, hex("FF"), kShort},
                      BadData{"VessiraSecondRecordCut", Model::Vessira, hex("FF 66 08 FF"), kShort},
                      BadData{"StrainorSecondRecordCut", Model::Strainor, hex("FF 66 08 FE 01"), kShort},
                      // The sub-header is judged before the remaining length.
                      BadData{"VessiraUnknownLoneByte", Model::Vessira, hex("FE"), kUnknown},
                      BadData{"VessiraUnknownAfterRecord", Model::Vessira, hex("FF 66 08 01"), kUnknown},
                      BadData{"StrainorUnknownAfterRecords", Model::Strainor, hex("FF 66 08 FE 00 01 00 00 00"),
                              kUnknown}),
    [](const auto& info) { return info.param.name; });

// Every value is the int16 divided in double precision and then rounded to float,
// which differs from a float division for some raw values.
TEST(Telemetry, EveryRawValueIsScaledInDoubleThenRounded) {
    const VessiraProtocol vessira;
    const StrainorProtocol strainor;
    for (int raw = -32768; raw <= 32767; ++raw) {
        // Splits raw into its little-endian byte pair; for example, -1 gives 0xFF and 0xFF, and
        // 2150 gives 0x66 and 0x08.
        const auto lo = static_cast<std::uint8_t>(raw & 0xFF);
        const auto hi = static_cast<std::uint8_t>((raw >> 8) & 0xFF);
        const auto t = vessira.interpret_data({0xFF, lo, hi});
        // The same two bytes go under both Strainor sub-headers, so one decode checks both the
        // divide-by-100 and divide-by-1000 scalings.
        const auto s = strainor.interpret_data({0xFF, lo, hi, 0xFE, lo, hi});
        // Dividing by a double and then narrowing gives the expected float. ASSERT stops at the
        // first mismatching raw value instead of reporting thousands.
        ASSERT_EQ(std::get<float>(t.at("Temperature_C")), static_cast<float>(raw / 100.0)) << raw;
        ASSERT_EQ(std::get<float>(s.at("Flowrate_LM")), static_cast<float>(raw / 100.0)) << raw;
        ASSERT_EQ(std::get<float>(s.at("Pressure_PSI")), static_cast<float>(raw / 1000.0)) << raw;
    }
}

// A data packet framed, taken apart and read: the road of every telemetry packet.
TEST(Telemetry, DataPacketThroughEnvelope) {
    const VessiraProtocol vessira;
    // The first payload byte comes back as the header and the rest as data. The check below
    // expects that byte to equal the general Data header.
    const ByteBuffer frame = vessira.construct_packet(hex("FD FF 66 08"));
    const auto [header, data] = vessira.deconstruct_packet(frame);
    EXPECT_EQ(header, static_cast<std::uint8_t>(Protocol::NodeHeader::General::Data));
    EXPECT_EQ(data, hex("FF 66 08"));
    EXPECT_EQ(std::get<float>(vessira.interpret_data(data).at("Temperature_C")), 21.5f);
}

}  // namespace
}  // namespace korvel
