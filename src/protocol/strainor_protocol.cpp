#include "korvel/protocol/strainor_protocol.hpp"

#include "korvel/protocol/models.hpp"

namespace korvel {

TypedValueMap StrainorProtocol::interpret_data(const ByteBuffer& data) const {
    static const NodeModel& model = *find_model(DeviceType::STRAINOR);
    return read_values(model, data);
}

}  // namespace korvel
