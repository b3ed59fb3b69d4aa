#pragma once

#include "io/rc_protocol/gap_framed_buffer.h"
#include "io/rc_protocol/rc_protocol_backend.h"

// IBUS: 32-byte frames of 14 channels with a 16-bit checksum, 8N1 at 115200 baud.
class NV_RCProtocol_IBUS : public NV_RCProtocol_SerialBackend {
public:
    static constexpr size_t IBUS_FRAME_SIZE = 32;

    explicit NV_RCProtocol_IBUS(NV_RCProtocol &_frontend);

private:
    void decode_byte(uint8_t byte, uint64_t timestamp_us) override;
    void drop_frame() override { frame.drop(); }

    GapFramedBuffer<IBUS_FRAME_SIZE> frame{0x20};
};
