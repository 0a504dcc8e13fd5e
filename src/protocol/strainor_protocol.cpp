#include "korvel/protocol/strainor_protocol.hpp"

#include "protocol/record_reader.hpp"

namespace korvel {
namespace {
constexpr detail::RecordKind kStrainorRecords[] = {
    {0xFF, "Flowrate_LM", 100.0},
    {0xFE, "Pressure_PSI", 1000.0},
};
}  // namespace

TypedValueMap StrainorProtocol::interpret_data(const ByteBuffer& data) const {
    return detail::read_records(data, kStrainorRecords);
}

}  // namespace korvel
