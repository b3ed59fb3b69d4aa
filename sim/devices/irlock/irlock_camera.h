// The IR beacon camera on I2C at 0x54: 50 times a second it looks for the beacon placed
// in the world and queues a frame (the sync word 0xAA55AA55, then one object block:
// checksum, signature, pixel x, pixel y, width, height, little-endian 16-bit words); with
// no beacon in view it sends zero bytes. The camera sits at the centre of mass facing
// down; a beacon's pixel is where the camera's lens model (the inverse of the driver's)
// puts its direction.
//
// Faults: the camera off the bus, blocks whose checksum is one off, bytes before the next
// frame's start, and blocks of the test's own making.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>
#include <vector>

#include "platform/mcu/host/i2c_model.h"
#include "sim/world/math3d.h"

namespace sim::devices {

class IrlockCamera : public mcu::host::I2cTarget {
public:
    static constexpr uint8_t kAddress = 0x54;
    static constexpr uint64_t kFramePeriodUs = 20000;
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 200;
    static constexpr size_t kBufferBytes = 64;

    struct Block {
        uint16_t signature, pixel_x, pixel_y, width, height;
    };

    explicit IrlockCamera(uint8_t controller);
    ~IrlockCamera();
    IrlockCamera(const IrlockCamera &) = delete;
    IrlockCamera &operator=(const IrlockCamera &) = delete;

    // The beacon at a place in the world (NED, m from home); none: nothing in view.
    void place_beacon(std::optional<world::Vec3> position_ned) { beacon_ = position_ned; }
    // Where the camera sees a body-frame direction; false outside its image.
    static bool pixel_of(const world::Vec3 &direction_body, double &pixel_x, double &pixel_y);
    // The block of the beacon now; none when it is not in view.
    std::optional<Block> beacon_block();

    // Faults.
    void set_on_bus(bool on) { on_bus_ = on; }
    void corrupt_checksums(bool corrupt) { corrupt_ = corrupt; }
    void inject_before_next_frame(const std::vector<uint8_t> &bytes) { prefix_ = bytes; }
    // The next frames carry this block instead of the beacon's (a valid checksum).
    void send_block(std::optional<Block> block) { forced_ = block; }

    uint32_t frames() const { return frames_; }

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override {}

private:
    // Queues the frames the camera has made up to now.
    void catch_up();
    void queue_frame();

    const uint8_t controller_;
    std::optional<world::Vec3> beacon_;
    std::optional<Block> forced_;
    bool on_bus_ = true;
    bool corrupt_ = false;
    std::vector<uint8_t> prefix_;
    std::deque<uint8_t> stream_;
    uint64_t next_frame_us_ = 0;
    uint32_t frames_ = 0;
};

}  // namespace sim::devices
