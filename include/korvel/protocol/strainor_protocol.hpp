#pragma once

#include "korvel/protocol/abstract_protocol.hpp"

namespace korvel {

// Strainor data: 0xFF "Flowrate_LM" in hundredths, 0xFE "Pressure_PSI" in thousandths.
class StrainorProtocol : public AbstractProtocol {
public:
    // Throws ProtocolError for empty data, an unknown sub-header or a short record.
    TypedValueMap interpret_data(const ByteBuffer& data) const override;
};

}  // namespace korvel
