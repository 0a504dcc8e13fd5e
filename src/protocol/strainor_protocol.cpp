#include "korvel/protocol/strainor_protocol.hpp"

#include "korvel/protocol/wire.hpp"
#include "protocol/record_reader.hpp"

namespace korvel {
namespace {
constexpr detail::RecordKind kStrainorRecords[] = {
    {wire::kTemperatureFlowSubHeader, "Flowrate_LM", 100.0},
    {wire::kPressureSubHeader, "Pressure_PSI", 1000.0},
};
}  // namespace

TypedValueMap StrainorProtocol::interpret_data(const ByteBuffer& data) const {
    return detail::read_records(data, kStrainorRecords);
}

}  // namespace korvel
