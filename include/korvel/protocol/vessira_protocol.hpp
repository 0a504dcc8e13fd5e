#pragma once

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Vessira data: sub-header 0xFF carries "Temperature_C" in hundredths.
class VessiraProtocol : public AbstractProtocol {
public:
    // Throws ProtocolError for empty data, an unknown sub-header or a short record.
    TypedValueMap interpret_data(const ByteBuffer& data) const override;
};

}  // namespace korvel
