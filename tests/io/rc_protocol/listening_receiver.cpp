#include "tests/io/rc_protocol/listening_receiver.h"

#include <algorithm>

#include "platform/kernel/host/simulation.h"

namespace rc_test {

void ListeningReceiver::write(const uint8_t *data, size_t n)
{
    sim::ReceiverEndpoint::write(data, n);
    // The port model hands each byte over at the end of its frame.
    const uint64_t now_ns = kernel::host::clock().now() * 1000;
    for (size_t i = 0; i < n; i++) {
        heard_.push_back({data[i], now_ns});
    }
}

uint64_t ListeningReceiver::byte_ns() const
{
    return uint64_t(format().frame_bits()) * 1000000000u / format().baud;
}

uint64_t ListeningReceiver::our_last_end_before(uint64_t t_ns) const
{
    const std::vector<uint64_t> &starts = byte_times_ns();
    auto after = std::lower_bound(starts.begin(), starts.end(), t_ns);
    return after == starts.begin() ? 0 : *(after - 1) + byte_ns();
}

std::vector<ListeningReceiver::Reply> ListeningReceiver::replies() const
{
    std::vector<Reply> out;
    // A port model event runs on whole microseconds: one more for the rounding.
    const uint64_t burst_gap_ns = 3 * byte_ns() + 1000;
    uint64_t last_end_ns = 0;
    for (const Heard &h : heard_) {
        const uint64_t start_ns = h.end_ns - byte_ns();
        if (out.empty() || h.end_ns - last_end_ns > burst_gap_ns) {
            const uint64_t ours = our_last_end_before(start_ns);
            out.push_back({{}, start_ns, start_ns > ours ? start_ns - ours : 0});
        }
        out.back().bytes.push_back(h.byte);
        last_end_ns = h.end_ns;
    }
    return out;
}

}  // namespace rc_test
