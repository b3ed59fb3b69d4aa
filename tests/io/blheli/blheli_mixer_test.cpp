// The passthrough's motor map with the mixer: the frame's motors are its ESCs, digital
// when the mixer's output type is DShot.
#include <gtest/gtest.h>

#include <vector>

#include "io/blheli/blheli.h"
#include "io/srv_channel/srv_channels.h"
#include "tests/control/motors/motors_rig.h"

namespace {

// Each case brings up a fresh board with its own frame and output type, then asks two things
// inside the callback: which outputs the passthrough took as ESCs, and whether the servo outputs
// call those same outputs digital.
TEST(BLHeliWithTheMixer, TheFramesMotorsAreTheEscs)
{
    const struct {
        float frame_class;
        float pwm_type;
        std::vector<uint8_t> outputs;
        bool digital;
    } cases[] = {
        {1, 5, {0, 1, 2, 3}, true},         // quad, DShot300
        {1, 0, {0, 1, 2, 3}, false},        // quad, PWM
        {2, 6, {0, 1, 2, 3, 4, 5}, true},   // hexa, DShot600
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "FRAME_CLASS " << c.frame_class << " MOT_PWM_TYPE " << c.pwm_type);
        motors_test::on_board({{"FRAME_CLASS", c.frame_class}, {"FRAME_TYPE", 1}, {"MOT_PWM_TYPE", c.pwm_type}},
                              [&](motors_test::Rig &) {
                                  const NV_BLHeli &blheli = *SRV_Channels::get_blheli();
                                  // motor_outputs() gives only a pointer, so num_escs() sets the
                                  // length. Compared as a vector, a missing, extra or reordered
                                  // motor fails the case.
                                  const std::vector<uint8_t> map(blheli.motor_outputs(),
                                                                 blheli.motor_outputs() + blheli.num_escs());
                                  EXPECT_EQ(map, c.outputs);
                                  // One bit per output number: outputs 0 to 3 give 0x0F, the
                                  // hexa's 0 to 5 give 0x3F.
                                  uint32_t mask = 0;
                                  for (uint8_t o : c.outputs) {
                                      mask |= 1U << o;
                                  }
                                  EXPECT_EQ(SRV_Channels::have_digital_outputs(mask), c.digital);
                              });
    }
}

}  // namespace
