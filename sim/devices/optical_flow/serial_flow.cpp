/*
 * Builds the byte frames of two serial flow sensors and streams them at a fixed period. Each
 * derived constructor starts the stream, whose callback next() turns the current world sample into
 * one period's flow and asks the virtual frame() for the bytes. Faults act around that call:
 * silence skips it, corruption alters its result.
 */
#include "sim/devices/optical_flow/serial_flow.h"

#include <math.h>

namespace sim::devices {

namespace {

LineFormat line_at(uint32_t baud)
{
    LineFormat format;
    format.baud = baud;
    return format;
}

int16_t clamp16(double v)
{
    const double r = std::round(v);
    return int16_t(r > 32767.0 ? 32767.0 : r < -32768.0 ? -32768.0 : r);
}

void put16(std::vector<uint8_t> &b, int16_t v)
{
    b.push_back(uint8_t(uint16_t(v) & 0xFF));
    b.push_back(uint8_t(uint16_t(v) >> 8));
}

}  // namespace

SerialFlowModel::SerialFlowModel(uint32_t period_us) : ReceiverEndpoint(line_at(kBaud)), period_us_(period_us) {}

// The callback reaches frame() and corrupt(), which are pure virtual here, so the stream must not
// run before the derived object exists.
void SerialFlowModel::start_streaming()
{
    stream([this] { return next(); }, period_us_);
}

SerialFlowModel::Bytes SerialFlowModel::next()
{
    // The flow of the period that just ended, at the rates of its end.
    FlowIntegral flow;
    flow.add(sample(), double(period_us_) * 1.0e-6);
    // A silent period is not counted, uses up no pending corruption, and its flow is not carried
    // into the next frame.
    if (silent_) {
        return {};
    }
    Bytes bytes = frame(flow);
    if (corrupt_frames_ > 0) {
        corrupt_frames_--;
        corrupt(bytes);
    }
    last_frame_ = flow;
    frames_sent_++;
    return bytes;
}

void SerialFlowModel::inject_garbage(size_t count)
{
    Bytes noise(count);
    for (uint8_t &b : noise) {
        b = uint8_t(random_.next());
    }
    send(noise);
}

SerialFlowModel::Bytes CxofModel::frame(const FlowIntegral &flow)
{
    const int16_t x = counts_ ? counts_->first : clamp16(flow.flow_x / kRadPerCount);
    const int16_t y = counts_ ? counts_->second : clamp16(flow.flow_y / kRadPerCount);
    Bytes b{0xFE, 0x04};
    put16(b, x);
    put16(b, y);
    b.push_back(uint8_t(flow.seconds * 1000.0));
    // || binds tighter than ?:, so fixed counts report 78 even without ground in view, unless
    // quality_ is set.
    b.push_back(quality_ ? *quality_ : flow.last.ground_in_view || counts_ ? 78 : 64);
    b.push_back(0xAA);
    return b;
}

SerialFlowModel::Bytes UpflowModel::frame(const FlowIntegral &flow)
{
    Bytes payload;
    // A flow of 0.01 rad becomes -100, sent as 0x9C 0xFF.
    put16(payload, clamp16(-flow.flow_x * 1.0e4));
    put16(payload, clamp16(-flow.flow_y * 1.0e4));
    const uint32_t us = uint32_t(std::llround(flow.seconds * 1.0e6));
    for (int i = 0; i < 4; i++) {
        payload.push_back(uint8_t(us >> (8 * i)));
    }
    payload.push_back(flow.last.ground_in_view ? 200 : 0);
    payload.push_back(0);
    // The XOR leaves out the two header bytes and lands at index 12 of the frame, the byte
    // corrupt() changes.
    uint8_t check = 0;
    for (uint8_t v : payload) {
        check ^= v;
    }
    Bytes b;
    b.reserve(payload.size() + 4);
    b.push_back(0xFE);
    b.push_back(0x0A);
    for (uint8_t v : payload) {
        b.push_back(v);
    }
    b.push_back(check);
    b.push_back(0x55);
    return b;
}

}  // namespace sim::devices
