// A receiver on a UART's pins that also hears what the board sends back on its line, for
// the protocols that talk back: every byte the board sent with the time its frame ended,
// gathered into replies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "sim/endpoints/receiver_endpoint.h"

namespace rc_test {

class ListeningReceiver : public sim::ReceiverEndpoint {
public:
    // One burst of bytes from the board: bytes no more than two byte times apart.
    struct Reply {
        std::vector<uint8_t> bytes;
        uint64_t start_ns;  // the first byte's start bit
        // From the end of this receiver's last byte before the reply to its start.
        uint64_t after_our_last_ns;
    };

    explicit ListeningReceiver(const sim::LineFormat &format) : sim::ReceiverEndpoint(format) {}

    void write(const uint8_t *data, size_t n) override;

    std::vector<Reply> replies() const;
    // The end of this receiver's last byte that started before `t_ns` (0 when none).
    uint64_t our_last_end_before(uint64_t t_ns) const;
    uint64_t byte_ns() const;

private:
    struct Heard {
        uint8_t byte;
        uint64_t end_ns;
    };
    std::vector<Heard> heard_;
};

}  // namespace rc_test
