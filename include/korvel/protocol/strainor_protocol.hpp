#pragma once

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Strainor data: flow rate and pressure, as its entry in models.hpp describes them.
class StrainorProtocol : public AbstractProtocol {
public:
    // Throws ProtocolError for empty data, an unknown sub-header or a short record.
    TypedValueMap interpret_data(const ByteBuffer& data) const override;
};

}  // namespace korvel
