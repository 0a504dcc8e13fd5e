#include "korvel/protocol/vessira_protocol.hpp"

#include "korvel/protocol/models.hpp"

namespace korvel {

TypedValueMap VessiraProtocol::interpret_data(const ByteBuffer& data) const {
    static const NodeModel& model = *find_model(DeviceType::VESSIRA);
    return read_values(model, data);
}

}  // namespace korvel
