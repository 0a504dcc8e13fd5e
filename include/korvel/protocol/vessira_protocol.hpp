#pragma once

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Vessira data: the temperature, as its entry in models.hpp describes it.
class VessiraProtocol : public AbstractProtocol {
public:
    // Throws ProtocolError for empty data, an unknown sub-header or a short record.
    TypedValueMap interpret_data(const ByteBuffer& data) const override;
};

}  // namespace korvel
