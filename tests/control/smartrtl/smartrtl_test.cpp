// The SmartRTL path store on the core test board with its io thread: when it becomes
// active, points closer than the accuracy, popping back to home, the 15 s deactivations
// for a full buffer and a bad position with the low-space notice, and the thorough
// clean-up hand-over.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board/hal/gcs_text.h"
#include "control/smartrtl/smartrtl.h"
#include "core/param/param.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

alignas(NV_SmartRTL) uint8_t srtl_storage[sizeof(NV_SmartRTL)];
NV_SmartRTL *srtl_object = nullptr;

const NV_Param::Info var_info[] = {
    {"SRTL_", srtl_storage, NV_Param::group(NV_SmartRTL::var_info), 0, 21, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

std::vector<std::string> texts;
void capture_text(uint8_t, const char *text) { texts.push_back(text); }
bool heard(const std::string &t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); }

using Settings = std::vector<std::pair<const char *, float>>;

// A fresh store with `settings`, initialised, on a started board.
void with_store(const Settings &settings, const std::function<void(NV_SmartRTL &)> &body)
{
    texts.clear();
    ASSERT_TRUE(test_board::run([&] {
        NV_HAL::set_gcs_text_sender(capture_text);
        if (srtl_object != nullptr) {
            srtl_object->~NV_SmartRTL();
        }
        srtl_object = new (srtl_storage) NV_SmartRTL(false);
        NV_Param::setup();
        for (const auto &s : settings) {
            test_board::set_param(s.first, s.second);
        }
        srtl_object->init();
        body(*srtl_object);
        NV_HAL::set_gcs_text_sender(nullptr);
    }));
}

// Feeds the store at 3 Hz for `ms`, each point from `at(step)`.
void feed(NV_SmartRTL &srtl, uint32_t ms, const std::function<Vector3f(uint32_t)> &at, bool position_ok = true)
{
    for (uint32_t step = 0; step * 333 < ms; step++) {
        srtl.update(position_ok, at(step));
        test_board::scheduler().delay(333);
    }
}

// A zig-zag north that neither simplification nor pruning can shorten.
Vector3f zigzag(uint32_t step) { return Vector3f(3.0f * float(step + 1), step % 2 ? 5.0f : -5.0f, -10); }

TEST(SmartRTL, InactiveWithoutPointsOrAccuracy)
{
    const Settings cases[] = {{{"SRTL_POINTS", 0}}, {{"SRTL_ACCURACY", 0}}, {{"SRTL_ACCURACY", -1}}};
    for (const Settings &s : cases) {
        with_store(s, [&s](NV_SmartRTL &srtl) {
            srtl.set_home(true, Vector3f());
            srtl.update(true, Vector3f(10, 0, 0));
            EXPECT_FALSE(srtl.is_active()) << s[0].first;
            EXPECT_FALSE(srtl.request_thorough_cleanup()) << s[0].first;
            Vector3f p;
            EXPECT_FALSE(srtl.pop_point(p));
        });
    }
    with_store({{"SRTL_POINTS", 900}}, [](NV_SmartRTL &srtl) {
        EXPECT_EQ(srtl.get_max_points(), 500);
        EXPECT_EQ(test_board::get_param("SRTL_POINTS"), 500);
    });
}

TEST(SmartRTL, CloserPointsCountAsSavedAndPopsEndAtHome)
{
    with_store({}, [](NV_SmartRTL &srtl) {
        const Vector3f home(1, 2, -3);
        EXPECT_FALSE(srtl.is_active()) << "no home yet";
        srtl.set_home(true, home);
        ASSERT_TRUE(srtl.is_active());
        // Hovering within the accuracy for longer than the timeout stores nothing and
        // keeps the store active.
        feed(srtl, 20000, [&home](uint32_t) { return home + Vector3f(1.5f, 0, 0); });
        EXPECT_TRUE(srtl.is_active());
        EXPECT_EQ(srtl.get_num_points(), 1);
        srtl.update(true, home + Vector3f(2, 0, 0));
        srtl.update(true, home + Vector3f(2, 3, 0));
        ASSERT_EQ(srtl.get_num_points(), 3);
        Vector3f p;
        ASSERT_TRUE(srtl.peek_point(p));
        EXPECT_EQ(p, home + Vector3f(2, 3, 0));
        std::vector<Vector3f> popped;
        while (srtl.pop_point(p)) {
            popped.push_back(p);
        }
        ASSERT_EQ(popped.size(), 3u);
        EXPECT_EQ(popped.back(), home);
        EXPECT_FALSE(srtl.peek_point(p));
    });
}

TEST(SmartRTL, FullBufferOrBadPositionFor15sDeactivates)
{
    with_store({{"SRTL_POINTS", 20}}, [](NV_SmartRTL &srtl) {
        srtl.set_home(true, Vector3f());
        feed(srtl, 19 * 333, zigzag);
        EXPECT_EQ(srtl.get_num_points(), 20);
        // Full: the timer runs from the last point saved.
        const uint32_t saved_ms = NV_HAL::millis() - 333;
        uint32_t step = 40;
        while (srtl.is_active() && NV_HAL::millis() - saved_ms < 20000) {
            srtl.update(true, zigzag(step++));
            test_board::scheduler().delay(100);
        }
        EXPECT_NEAR(double(NV_HAL::millis() - saved_ms), 15000.0, 200.0);
        EXPECT_TRUE(heard("SmartRTL deactivated: buffer full"));
        EXPECT_TRUE(heard("SmartRTL Low on space!"));
        Vector3f p;
        EXPECT_FALSE(srtl.pop_point(p));
        // A new home starts it again.
        srtl.set_home(true, Vector3f());
        EXPECT_TRUE(srtl.is_active());
        EXPECT_EQ(srtl.get_num_points(), 1);
    });
    with_store({}, [](NV_SmartRTL &srtl) {
        srtl.set_home(true, Vector3f());
        feed(srtl, 14500, zigzag, false);
        EXPECT_TRUE(srtl.is_active());
        feed(srtl, 1000, zigzag, false);
        EXPECT_FALSE(srtl.is_active());
        EXPECT_TRUE(heard("SmartRTL deactivated: bad position"));
        EXPECT_FALSE(heard("SmartRTL Low on space!"));
    });
}

TEST(SmartRTL, ThoroughCleanupHandOver)
{
    with_store({}, [](NV_SmartRTL &srtl) {
        srtl.set_home(true, Vector3f());
        // A straight line north, then a step east.
        for (int n = 2; n <= 40; n += 2) {
            srtl.update(true, Vector3f(float(n), 0, 0));
        }
        srtl.update(true, Vector3f(40, 10, 0));
        EXPECT_FALSE(srtl.request_thorough_cleanup(NV_SmartRTL::ThoroughCleanupType::SIMPLIFY_ONLY));
        EXPECT_FALSE(srtl.request_thorough_cleanup()) << "not finished yet";
        test_board::scheduler().delay(20);
        EXPECT_TRUE(srtl.request_thorough_cleanup());
        EXPECT_EQ(srtl.get_num_points(), 3);
        EXPECT_FALSE(srtl.request_thorough_cleanup()) << "a new request";
        srtl.cancel_request_for_thorough_cleanup();
        // A cancelled request is never answered.
        test_board::scheduler().delay(20);
        EXPECT_FALSE(srtl.request_thorough_cleanup());
    });
}

}  // namespace
