#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/protocol/models.hpp"
#include "korvel/protocol/wire.hpp"

namespace korvel {
namespace {

struct CodeCase {
    std::string name;
    std::uint8_t code;
    DeviceType type;
    const char* model_name;  // null: no model
};

class ModelByCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ModelByCode, FindsTheModelAndItsType) {
    const auto& c = GetParam();
    EXPECT_EQ(device_type_of(c.code), c.type);
    const NodeModel* model = find_model(c.code);
    if (c.model_name == nullptr) {
        EXPECT_EQ(model, nullptr);
        return;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->name, c.model_name);
    EXPECT_EQ(model->device_type, c.type);
    EXPECT_EQ(find_model(c.type), model);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelByCode,
                         ::testing::Values(CodeCase{"Vessira", wire::kVessiraCode, DeviceType::VESSIRA, "VESSIRA"},
                                           CodeCase{"Strainor", wire::kStrainorCode, DeviceType::STRAINOR, "STRAINOR"},
                                           CodeCase{"CodeZero", 0, DeviceType::UNKNOWN, nullptr},
                                           CodeCase{"CodeBelowTheModels", 253, DeviceType::UNKNOWN, nullptr}),
                         [](const auto& info) { return info.param.name; });

TEST(Models, UnknownTypeHasNoModel) {
    EXPECT_EQ(find_model(DeviceType::UNKNOWN), nullptr);
}

// The handler a model makes reads every value of the table under its key, at its scale:
// a handler of the other model would name the 0xFF record differently.
TEST(Models, EachModelsProtocolReadsItsValuesAtTheirScale) {
    ASSERT_EQ(node_models().size(), 2u);
    for (const NodeModel& model : node_models()) {
        const auto protocol = model.make_protocol();
        ASSERT_NE(protocol, nullptr) << model.name;
        for (const ModelValue& value : model.values) {
            // 12345 = 0x3039, low byte first.
            const TypedValueMap values = protocol->interpret_data({value.sub_header, 0x39, 0x30});
            ASSERT_EQ(values.size(), 1u) << model.name << " " << value.key;
            ASSERT_TRUE(values.contains(value.key)) << model.name << " " << value.key;
            EXPECT_EQ(std::get<float>(values.at(value.key)), static_cast<float>(12345 / value.scale)) << value.key;
        }
    }
}

// ---- the record decoder ----

struct DecodeCase {
    const char* name;
    DeviceType model;
    ByteBuffer data;
    RecordFault fault;
    std::vector<std::pair<std::string, std::int16_t>> records;  // key and raw reading, in order
};

TEST(RecordDecoder, ReadsEachPacketOnce) {
    using test::hex;
    const std::vector<DecodeCase> cases = {
        {"vessira temperature", DeviceType::VESSIRA, hex("FF 69 08"), RecordFault::Readable, {{"Temperature_C", 2153}}},
        {"most negative raw", DeviceType::VESSIRA, hex("FF 00 80"), RecordFault::Readable, {{"Temperature_C", -32768}}},
        {"most positive raw", DeviceType::VESSIRA, hex("FF FF 7F"), RecordFault::Readable, {{"Temperature_C", 32767}}},
        {"strainor in record order, pressure first",
         DeviceType::STRAINOR,
         hex("FE 68 39 FF 07 FE"),
         RecordFault::Readable,
         {{"Pressure_PSI", 14696}, {"Flowrate_LM", -505}}},
        {"strainor flow first",
         DeviceType::STRAINOR,
         hex("FF 07 FE FE 68 39"),
         RecordFault::Readable,
         {{"Flowrate_LM", -505}, {"Pressure_PSI", 14696}}},
        {"repeated keys keep their first place and their last reading",
         DeviceType::STRAINOR,
         hex("FE 01 00 FF 02 00 FE 03 00 FF 04 00"),
         RecordFault::Readable,
         {{"Pressure_PSI", 3}, {"Flowrate_LM", 4}}},
        {"more records than a model has values",
         DeviceType::VESSIRA,
         hex("FF 01 00 FF 02 00 FF 03 00 FF 04 00 FF 05 00 FF 06 00"),
         RecordFault::Readable,
         {{"Temperature_C", 6}}},
        {"empty", DeviceType::VESSIRA, {}, RecordFault::Empty, {}},
        {"another model's sub-header", DeviceType::VESSIRA, hex("FE 00 00"), RecordFault::UnknownSubHeader, {}},
        {"no model's sub-header", DeviceType::STRAINOR, hex("FD 00 00"), RecordFault::UnknownSubHeader, {}},
        {"unknown sub-header after a good record",
         DeviceType::VESSIRA,
         hex("FF 66 08 01 00 00"),
         RecordFault::UnknownSubHeader,
         {}},
        {"unknown lone byte: the sub-header is judged before the length",
         DeviceType::VESSIRA,
         hex("FF 66 08 FE"),
         RecordFault::UnknownSubHeader,
         {}},
        {"lone sub-header", DeviceType::VESSIRA, hex("FF"), RecordFault::CutShort, {}},
        {"record cut after one byte", DeviceType::VESSIRA, hex("FF 66"), RecordFault::CutShort, {}},
        {"second record cut", DeviceType::STRAINOR, hex("FF 66 08 FE 01"), RecordFault::CutShort, {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketRecords read = decode_records(*find_model(c.model), c.data);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(read.readable(), c.fault == RecordFault::Readable);
        std::vector<std::pair<std::string, std::int16_t>> got;
        for (const Record& record : read.records()) {
            got.emplace_back(record.value->key, record.raw);
        }
        EXPECT_EQ(got, c.records);
    }
}

// The decimal a reading stands for, written out and read by strtod (which rounds
// correctly): every raw value at both scales is the double nearest what the node meant.
TEST(RecordDecoder, DecimalIsTheDoubleNearestTheWrittenValue) {
    for (const NodeModel& model : node_models()) {
        for (const ModelValue& value : model.values) {
            SCOPED_TRACE(value.key);
            const int unit = static_cast<int>(value.scale);  // 100 or 1000: two or three places
            const int places = unit == 1000 ? 3 : 2;
            ASSERT_EQ(unit, places == 3 ? 1000 : 100);
            for (int raw = -32768; raw <= 32767; ++raw) {
                char text[32];
                std::snprintf(text, sizeof text, "%s%d.%0*d", raw < 0 ? "-" : "", std::abs(raw) / unit, places,
                              std::abs(raw) % unit);
                const Record record{&value, static_cast<std::int16_t>(raw)};
                ASSERT_EQ(record.decimal(), std::strtod(text, nullptr)) << text;
            }
        }
    }
}

}  // namespace
}  // namespace korvel
