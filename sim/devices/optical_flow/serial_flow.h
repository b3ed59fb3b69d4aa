// Flow sensor models on a serial line at 19200 baud, streaming one frame per period of
// the flow over that period (FlowTruth):
//
//   CXOF    9 bytes: 0xFE, 0x04, x and y motion (i16 little-endian, counts of 0.00176 rad),
//           time, surface quality (78 with ground in view, 64 without), 0xAA
//   UPFLOW  14 bytes: 0xFE, 0x0A, flow x and y integrals (i16, 1e-4 rad, the sensor's axes
//           opposite to the vehicle's), integration time (u32 µs), quality, a spare byte,
//           the XOR of those 10 bytes, 0x55
//
// Faults: silence, frames whose check fails, bursts of garbage; a CXOF model can send
// fixed motion counts instead of the world's.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "sim/devices/optical_flow/flow_truth.h"
#include "sim/endpoints/receiver_endpoint.h"
#include "sim/world/random.h"

namespace sim::devices {

class SerialFlowModel : public ReceiverEndpoint, public FlowTruth {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint32_t kBaud = 19200;

    void set_silent(bool silent) { silent_ = silent; }
    void corrupt_next_frames(uint32_t count) { corrupt_frames_ = count; }
    void inject_garbage(size_t count);
    // Sends these bytes between two frames.
    void inject(const Bytes &bytes) { send(bytes); }
    uint32_t frames_sent() const { return frames_sent_; }
    // What the last frame sent carried.
    const FlowIntegral &last_frame() const { return last_frame_; }

protected:
    explicit SerialFlowModel(uint32_t period_us);
    // Starts the frames; a derived model calls it once it is built.
    void start_streaming();

    // The frame of the flow over the last period.
    virtual Bytes frame(const FlowIntegral &flow) = 0;
    // Makes the frame's check fail.
    virtual void corrupt(Bytes &frame) = 0;

private:
    Bytes next();

    const uint32_t period_us_;
    bool silent_ = false;
    uint32_t corrupt_frames_ = 0;
    uint32_t frames_sent_ = 0;
    FlowIntegral last_frame_;
    world::Random random_{4242};
};

class CxofModel : public SerialFlowModel {
public:
    static constexpr double kRadPerCount = 0.00176;
    explicit CxofModel(uint32_t period_us = 20000) : SerialFlowModel(period_us) { start_streaming(); }
    // Every frame from now carries these counts (nullopt: the world's again).
    void set_counts(std::optional<std::pair<int16_t, int16_t>> counts) { counts_ = counts; }
    // The surface-quality byte of every frame from now (nullopt: by the ground in view).
    void set_quality(std::optional<uint8_t> quality) { quality_ = quality; }

protected:
    Bytes frame(const FlowIntegral &flow) override;
    void corrupt(Bytes &frame) override { frame.back() = 0xAB; }

private:
    std::optional<std::pair<int16_t, int16_t>> counts_;
    std::optional<uint8_t> quality_;
};

class UpflowModel : public SerialFlowModel {
public:
    explicit UpflowModel(uint32_t period_us = 20000) : SerialFlowModel(period_us) { start_streaming(); }

protected:
    Bytes frame(const FlowIntegral &flow) override;
    void corrupt(Bytes &frame) override { frame[12] ^= 0x01; }
};

}  // namespace sim::devices
