#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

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

}  // namespace
}  // namespace korvel
