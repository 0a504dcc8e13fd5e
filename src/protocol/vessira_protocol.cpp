#include "korvel/protocol/vessira_protocol.hpp"

#include "korvel/protocol/wire.hpp"
#include "protocol/record_reader.hpp"

namespace korvel {
namespace {
constexpr detail::RecordKind kVessiraRecords[] = {
    {wire::kTemperatureFlowSubHeader, "Temperature_C", 100.0},
};
}  // namespace

TypedValueMap VessiraProtocol::interpret_data(const ByteBuffer& data) const {
    return detail::read_records(data, kVessiraRecords);
}

}  // namespace korvel
