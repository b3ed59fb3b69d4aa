// The lanes' histories: the observation ring's push and recall rules and the IMU ring's
// indices.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "core/internal_error/internal_error.h"
#include "estimation/ekf3/ekf3_buffer.h"

namespace {

// Both rings are instantiated with this element. The recall cases turn on time_ms, and value shows
// which element came back.
struct Obs {
    uint32_t time_ms;
    float value;
};

struct RecallCase {
    const char *name;
    std::vector<uint32_t> pushed;  // times, values = times
    uint32_t horizon_ms;
    bool found;
    // Compared only when found is true. The cases that find nothing leave it at 0.
    float value;         // of the recalled element
    uint8_t remaining;   // elements left
};

// In the second case, horizon 520 returns 500. The older 400 and 450 go with it and 550 stays, so
// one element remains.
const RecallCase recall_cases[] = {
    {"every element later than the horizon: nothing, nothing removed", {500, 550, 600}, 450, false, 0, 3},
    {"the newest element not later than the horizon wins", {400, 450, 500, 550}, 520, true, 500, 1},
    {"an element at the horizon itself is taken", {400, 500}, 500, true, 500, 0},
    {"an element 100 ms or more older than the horizon is dropped unused", {300, 650}, 400, false, 0, 1},
    {"99 ms old is still taken", {301, 650}, 400, true, 301, 1},
};

class Ekf3RingRecall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(Ekf3RingRecall, Rules)
{
    const RecallCase &c = GetParam();
    EKF_obs_buffer_t<Obs> buf;
    // Eight slots exceed the longest list of four pushes, so no case here overwrites an element
    // and the count reflects recall alone.
    ASSERT_TRUE(buf.init(8));
    for (uint32_t t : c.pushed) {
        buf.push(Obs{t, float(t)});
    }
    Obs out{0, 0};
    EXPECT_EQ(buf.recall(out, c.horizon_ms), c.found);
    if (c.found) {
        EXPECT_EQ(out.value, c.value);
    }
    EXPECT_EQ(buf.count(), c.remaining);
}

INSTANTIATE_TEST_SUITE_P(Table, Ekf3RingRecall, ::testing::ValuesIn(recall_cases),
                         [](const ::testing::TestParamInfo<RecallCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name and needs the names to differ, so other characters
                             // become underscores: "99 ms old" gives "99_ms_old".
                             std::string name;
                             for (const char *p = info.param.name; *p != 0; p++) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST(Ekf3Ring, AFullRingOverwritesItsOldestAndARingWithoutStorageTakesNothing)
{
    EKF_obs_buffer_t<Obs> buf;
    buf.push(Obs{1, 1});
    EXPECT_EQ(buf.count(), 0u) << "no storage yet";
    ASSERT_TRUE(buf.init(3));
    // Five pushes go into three slots, which leaves 30, 40 and 50.
    for (uint32_t t = 10; t <= 50; t += 10) {
        buf.push(Obs{t, float(t)});
    }
    EXPECT_EQ(buf.count(), 3u);
    Obs out{};
    // The horizon equals the oldest element left, so that one is taken and 40 and 50 remain.
    ASSERT_TRUE(buf.recall(out, 30));
    EXPECT_EQ(out.time_ms, 30u) << "10 and 20 were overwritten";
    EXPECT_EQ(buf.count(), 2u);
    // A second set-up empties it.
    ASSERT_TRUE(buf.init(3));
    EXPECT_EQ(buf.count(), 0u);
}

TEST(Ekf3ImuRing, TheOldestIsTheSlotAfterTheYoungestAndFilledIsSetOnce)
{
    EKF_IMU_buffer_t<Obs> buf;
    ASSERT_TRUE(buf.init(4));
    EXPECT_FALSE(buf.is_filled());
    // The index moves before the element is stored: the first push lands in slot 1, and the third
    // leaves youngest at 3 and oldest at 0.
    for (uint32_t i = 1; i <= 3; i++) {
        buf.push_youngest_element(Obs{i, 0});
        EXPECT_EQ(buf.get_youngest_index(), i % 4);
        EXPECT_EQ(buf.get_oldest_index(), (i + 1) % 4);
    }
    EXPECT_TRUE(buf.is_filled()) << "the youngest index reached the last slot";
    // The fourth push wraps to slot 0, so the oldest is slot 1, which still holds time 1.
    buf.push_youngest_element(Obs{4, 0});
    EXPECT_EQ(buf.get_oldest_element().time_ms, 1u);
    buf.reset();
    EXPECT_EQ(buf.get_youngest_index(), 0u);
    EXPECT_EQ(buf[1].time_ms, 0u) << "storage zeroed";
    EXPECT_TRUE(buf.is_filled()) << "reset keeps the filled flag";
}

TEST(Ekf3ImuRing, WithoutStorageItRaisesAnInternalErrorAndGivesAZeroedElement)
{
    NV_InternalError &errors = NV::internalerror();
    // The counter may already hold errors from earlier tests, so the check is on its growth.
    const uint32_t before = errors.count();
    EKF_IMU_buffer_t<Obs> buf;
    buf.push_youngest_element(Obs{5, 5});
    const Obs out = buf.get_oldest_element();
    EXPECT_EQ(out.time_ms, 0u);
    // The push and the read are the two uses without storage, and together they add two.
    EXPECT_EQ(errors.count(), before + 2);
    EXPECT_NE(errors.internal_errors & uint32_t(NV_InternalError::error_t::flow_of_ctrl), 0u);
}

}  // namespace
