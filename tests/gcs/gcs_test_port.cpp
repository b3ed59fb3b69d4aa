/*
 * Carries bytes between the board's serial interface and in-memory buffers, hands what the board
 * sent to a peer's parser, and finds the port behind a MAVLink instance number.
 */
#include "tests/gcs/gcs_test_port.h"

#include <string.h>

#include "platform/kernel/kernel.h"

namespace gcs_test {

size_t MemoryPort::_write(const uint8_t *data, size_t length)
{
    const size_t room = txspace();
    const size_t n = length < room ? length : room;
    // With 10 bytes of room, a 12-byte write stores 10, adds 2 to `overflow` and returns 10.
    overflow += length - n;
    tx.insert(tx.end(), data, data + n);
    return n;
}

int32_t MemoryPort::_read(uint8_t *buffer, uint16_t count)
{
    int32_t n = 0;
    while (n < count && !rx.empty()) {
        buffer[n++] = rx.front();
        rx.pop_front();
    }
    return n;
}

void Peer::poll()
{
    if (!draining) {
        return;
    }
    parse(port.tx.data(), port.tx.size(), kernel::now_us());
    port.tx.clear();
}

std::vector<std::string> Peer::texts() const
{
    std::vector<std::string> out;
    for (const mavlink_statustext_t &t : all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        out.push_back(text_of(t));
    }
    return out;
}

std::string text_of(const mavlink_statustext_t &t)
{
    return std::string(t.text, strnlen(t.text, sizeof(t.text)));
}

bool Ports::find_mavlink_port(uint8_t instance, GCS_PortState &state)
{
    uint8_t found = 0;
    for (uint8_t n = 0; n < 3; n++) {
        if (protocol[n] != 1 && protocol[n] != 2 && protocol[n] != 43) {
            continue;
        }
        // The count advances on ports with an accepted protocol alone: with protocols {2, 0, 1},
        // instance 1 is port 2.
        if (found++ == instance) {
            state = {&port[n], protocol[n], options[n], baud[n]};
            return true;
        }
    }
    return false;
}

}  // namespace gcs_test
