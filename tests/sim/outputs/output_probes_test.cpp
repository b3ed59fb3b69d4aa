/*
 * Feeds hand-made signals to the models on the motor outputs and checks what they understood. For
 * DShot, a timer burst is built word by word and given to the probes, which decode a frame for
 * each output and pass good values on to the simulated world. For the ESC bootloader, bytes go in
 * one at a time from a kernel thread, with pauses between messages, while a listener records the
 * levels on the output line. Both parts include damaged input, which must have no effect beyond
 * being noted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "platform/mcu/host/gpio_model.h"
#include "sim/outputs/esc_bootloader.h"
#include "sim/outputs/output_probes.h"
#include "sim/world/actuator_inputs.h"

namespace sim::outputs {
namespace {

// A DShot burst on TIM1 (outputs 3, 2, 1 on channels 1-3) at 600 kbit/s, 8 counts per
// bit: one frame per channel, 3 or 6 counts high per bit.
mcu::host::BurstRecord dshot_burst(const uint16_t frames[3]) {
  mcu::host::BurstRecord b;
  b.timer = 1;
  b.state.running = true;
  // 4800000 counts per second over a period of 8 gives the 600000 bit/s expected below.
  b.state.config.counter_hz = 4800000;
  b.state.period = 8;
  for (int c = 0; c < 3; c++) {
    b.state.channel_enabled[c] = true;
    b.state.config.channels[c] = mcu::ChannelOutput::active_high;
  }
  // Nineteen rows of four words, one word per channel: an empty row, 16 bit rows and two empty
  // rows that leave the line low.
  b.words.assign(19 * 4, 0);
  for (int c = 0; c < 3; c++) {
    // The most significant bit goes first, in row 1.
    for (int i = 0; i < 16; i++) b.words[(1 + i) * 4 + c] = (frames[c] & (0x8000 >> i)) != 0 ? 6 : 3;
  }
  return b;
}

// Puts the telemetry bit below the value, then a checksum that is the XOR of the three nibbles
// above it. For 1046 without telemetry `p` is 0x82C, 8 ^ 2 ^ 0xC is 6, and the frame is 0x82C6.
uint16_t frame_of(uint16_t value, bool telemetry) {
  const uint16_t p = uint16_t(value << 1 | (telemetry ? 1 : 0));
  return uint16_t(p << 4 | ((p ^ (p >> 4) ^ (p >> 8)) & 0xF));
}

TEST(OutputProbes, DecodesDShotFramesAndFlagsDamagedOnes) {
  sim::world::ActuatorInputs world;
  OutputProbes probes(&world);
  // Flipping the lowest bit damages the checksum alone, so the value 300 and the telemetry bit can
  // still be read.
  const uint16_t frames[3] = {frame_of(1046, false), uint16_t(frame_of(300, true) ^ 0x1), frame_of(47, true)};
  mcu::host::BurstRecord burst = dshot_burst(frames);
  // Row 5 is the fifth bit and column 2 is channel 3.
  burst.words[5 * 4 + 2] = 0;  // output 1 loses one bit's pulse
  probes.burst_sent(burst);

  // Outputs are indexed from 0 and run against the channels: frames[0] ends up at index 2 and
  // frames[2] at index 0.
  ASSERT_EQ(probes.dshot_frames(2).size(), 1u);  // output 3 on channel 1
  const DShotFrame& good = probes.dshot_frames(2)[0];
  EXPECT_EQ(good.value, 1046);
  EXPECT_FALSE(good.telemetry);
  EXPECT_TRUE(good.checksum_ok && good.well_formed);
  EXPECT_EQ(good.bitrate, 600000u);
  EXPECT_EQ(world.signal(2).dshot, 1046);

  const DShotFrame& bad_crc = probes.dshot_frames(1)[0];
  EXPECT_EQ(bad_crc.value, 300);
  EXPECT_TRUE(bad_crc.telemetry);
  EXPECT_FALSE(bad_crc.checksum_ok);
  EXPECT_EQ(world.signal(1).kind, sim::world::SignalKind::None) << "a damaged frame does not reach the ESC";

  EXPECT_FALSE(probes.dshot_frames(0)[0].well_formed);
  EXPECT_TRUE(probes.dshot_frames(5).empty()) << "another timer";
}

TEST(OutputProbes, IgnoresBurstsOfOtherShapes) {
  OutputProbes probes;
  const uint16_t frames[3] = {frame_of(100, false), frame_of(100, false), frame_of(100, false)};
  mcu::host::BurstRecord burst = dshot_burst(frames);
  burst.words.resize(10 * 4);  // a serial byte's length
  probes.burst_sent(burst);
  // The right length this time, but without a pulse, so length alone must not make a frame.
  burst.words.assign(19 * 4, 0);  // nothing on the line
  probes.burst_sent(burst);
  for (int output = 0; output < kOutputs; output++) EXPECT_TRUE(probes.dshot_frames(output).empty());
}

// The bootloader model takes garbage before the boot-init sequence and a command with a
// bad CRC without harm, answering only what it understood.
TEST(EscBootloader, GarbageAndBadCrc) {
  kernel::host::Simulation sim;
  mcu::host::gpio_power_on();
  OutputProbes probes;
  EscBootloader esc(probes, 0, 19200);
  std::vector<uint8_t> levels;
  // The listener is a plain function pointer and cannot capture, so the vector reaches it through
  // `arg`.
  mcu::host::add_level_listener(
      [](mcu::Line line, uint8_t level, void* arg) {
        if (line == output_line(0)) static_cast<std::vector<uint8_t>*>(arg)->push_back(level);
      },
      &levels);
  const uint8_t garbage[] = {0x7D, 0xF4, 'B', 0x00, 0xFF, 0x0D, 0x42};
  const uint8_t boot_init[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 'B', 'L', 'H', 'e', 'l', 'i', 0xF4, 0x7D};
  // Runs in a kernel thread because it sleeps on simulated time. Each 10 ms sleep gives the model
  // time to deal with one message before its state is checked.
  std::function<void()> body = [&] {
    for (uint8_t b : garbage) esc.byte_received(b, kernel::now_us());
    kernel::sleep(10000);
    EXPECT_FALSE(esc.connected());
    for (uint8_t b : boot_init) esc.byte_received(b, kernel::now_us());
    kernel::sleep(10000);
    EXPECT_TRUE(esc.connected());
    const uint8_t bad[] = {0xFF, 0x00, 0x12, 0x34, 0x00, 0x00};
    for (uint8_t b : bad) esc.byte_received(b, kernel::now_us());
    kernel::sleep(10000);
    EXPECT_EQ(esc.address(), 0) << "a command with a bad CRC is not carried out";
  };
  // The thread gets only a pointer to `body`, which therefore has to outlive it; the 50 ms run
  // covers the three sleeps.
  kernel::create_thread_from_heap(nullptr, 4096, "main", 100, [](void* p) { (*static_cast<std::function<void()>*>(p))(); },
                                  &body);
  sim.run_for(50000);
  EXPECT_FALSE(levels.empty()) << "the bootloader answered";
}

}  // namespace
}  // namespace sim::outputs
