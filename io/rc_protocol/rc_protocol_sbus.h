#pragma once

#include "io/rc_protocol/gap_framed_buffer.h"
#include "io/rc_protocol/rc_protocol_backend.h"

// SBUS: 25-byte frames of 16 11-bit channels and a flags byte, 8E2 at 100000 baud
// (200000 for the fast variant), on an inverted line or, for protocol 3, a normal one.
class NV_RCProtocol_SBUS : public NV_RCProtocol_SerialBackend {
public:
    static constexpr size_t SBUS_FRAME_SIZE = 25;
    static constexpr uint8_t SBUS_HEADER = 0x0F;

    NV_RCProtocol_SBUS(NV_RCProtocol &_frontend, bool inverted, uint32_t baudrate);

private:
    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { frame.drop(); }

    GapFramedBuffer<SBUS_FRAME_SIZE> frame{SBUS_HEADER};
};
