// The RC-link telemetry's scheduler, text queue and health texts on the host board: ties
// to the later entry, minimum periods, the queue's five texts of at most 50 characters,
// the start-up text, and the sensor-health texts in their order and at most every 5 s.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/common/fwversion.h"
#include "gcs/gcs.h"
#include "gcs/rc_telemetry.h"
#include "tests/board/chibios/board_boot_support.h"

namespace {

// A protocol of entries with given weights and minimum periods, each ready as the test
// says; it records which entries produced a packet.
class Probe : public NV_RCTelemetry {
public:
    struct Entry {
        uint32_t weight, min_period_ms;
        bool ready;
    };
    explicit Probe(std::vector<Entry> e) : entries(std::move(e)) {}

    void start() { setup_wfq_scheduler(); }
    // The queued texts, oldest first, taking them out.
    std::vector<TextRecord> take_texts()
    {
        std::vector<TextRecord> out;
        while (take_next_text()) {
            out.push_back(_statustext.next);
        }
        return out;
    }
    using NV_RCTelemetry::check_sensor_status_flags;

    std::vector<Entry> entries;
    std::vector<uint8_t> produced;

protected:
    void setup_wfq_scheduler() override
    {
        for (const Entry &e : entries) {
            add_scheduler_entry(e.weight, e.min_period_ms);
        }
    }
    bool is_packet_ready(uint8_t index, bool) override { return entries[index].ready; }
    void process_packet(uint8_t index) override { produced.push_back(index); }
};

// The ground-station front with the vehicle's frame string.
class FrameGCS : public GCS {
public:
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return 2; }
    const char *frame_string() const override { return "QUAD/X"; }
    GCS_MAVLINK *chan(uint8_t) override { return nullptr; }
    const GCS_MAVLINK *chan(uint8_t) const override { return nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &, NV_HAL::UARTDriver &) override { return nullptr; }
};

// The sensor masks the test sets: every sensor present and enabled, these unhealthy.
uint32_t unhealthy_sensors;
bool test_sensor_flags(uint32_t &present, uint32_t &enabled, uint32_t &health)
{
    present = 0xFFFFFFFF;
    enabled = 0xFFFFFFFF;
    health = ~unhealthy_sensors;
    return true;
}

std::string text_of(const NV_RCTelemetry::TextRecord &r)
{
    return std::string(r.text, strnlen(r.text, sizeof(r.text)));
}

void wait_ms(uint32_t ms)
{
    hal.scheduler->delay(uint16_t(ms));
}

TEST(RcTelemetry, SchedulerTiesReadinessAndMinimumPeriods)
{
    board_test::run_setup_in_fresh_process([] {
        // Equal scores: the later entry; an entry not ready is passed over.
        Probe tie({{100, 0, true}, {100, 0, true}, {100, 0, false}});
        tie.start();
        EXPECT_EQ(tie.run_wfq_scheduler(true), 1);
        EXPECT_EQ(tie.run_wfq_scheduler(true), 0) << "entry 1 has just been served";
        Probe none({{100, 0, false}});
        none.start();
        EXPECT_EQ(none.run_wfq_scheduler(true), NV_RCTelemetry::NO_ENTRY);
        EXPECT_TRUE(none.produced.empty());

        // A light entry with a long minimum period waits it out however long the heavy one
        // waits; without the shaper it wins every turn.
        for (const bool shaper : {true, false}) {
            Probe p({{1, 1000, true}, {1000, 0, true}});
            p.start();
            std::vector<uint32_t> light_at;
            for (int i = 0; i < 300; i++) {
                wait_ms(10);
                if (p.run_wfq_scheduler(shaper) == 0) {
                    light_at.push_back(NV_HAL::millis());
                }
            }
            if (shaper) {
                ASSERT_GE(light_at.size(), 2u);
                EXPECT_LE(light_at.size(), 4u);
                for (size_t i = 1; i < light_at.size(); i++) {
                    EXPECT_GE(light_at[i] - light_at[i - 1], 1000u);
                }
            } else {
                EXPECT_EQ(light_at.size(), 300u);
            }
        }

        // An index past the table, or an entry not ready, produces nothing.
        Probe q({{100, 0, true}, {100, 0, false}});
        q.start();
        EXPECT_FALSE(q.process_scheduler_entry(NV_RCTelemetry::TELEM_MAX_ENTRIES));
        EXPECT_FALSE(q.process_scheduler_entry(1));
        EXPECT_TRUE(q.process_scheduler_entry(0));
        EXPECT_EQ(q.produced, std::vector<uint8_t>{0});

        // Twenty entries at most.
        Probe many(std::vector<Probe::Entry>(25, Probe::Entry{100, 0, true}));
        many.start();
        EXPECT_EQ(many.scheduler_entries(), NV_RCTelemetry::TELEM_MAX_ENTRIES);
    });
}

TEST(RcTelemetry, TextQueueHoldsFiveTextsOfFiftyCharacters)
{
    board_test::run_setup_in_fresh_process([] {
        Probe p({});
        for (int i = 1; i <= 6; i++) {
            p.queue_message(uint8_t(i), ("text " + std::to_string(i)).c_str());
        }
        std::vector<NV_RCTelemetry::TextRecord> texts = p.take_texts();
        ASSERT_EQ(texts.size(), 5u) << "the sixth dropped the oldest";
        EXPECT_EQ(text_of(texts[0]), "text 2");
        EXPECT_EQ(texts[0].severity, 2);
        EXPECT_EQ(text_of(texts[4]), "text 6");

        const std::string long_text(60, 'x');
        p.queue_message(4, long_text.c_str());
        texts = p.take_texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(std::string(texts[0].text, sizeof(texts[0].text)), std::string(50, 'x')) << "cut, not terminated";
        EXPECT_EQ(texts[0].unused[0] | texts[0].unused[1] | texts[0].unused[2], 0);

        // The start-up text: the firmware, then the vehicle's frame.
        FrameGCS front;
        Probe started({{100, 0, true}});
        EXPECT_TRUE(started.init());
        texts = started.take_texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].severity, 6);
        EXPECT_EQ(text_of(texts[0]), (std::string(NV::fwversion().fw_string) + " QUAD/X").substr(0, 50));
        EXPECT_EQ(started.scheduler_entries(), 1);
    });
}

TEST(RcTelemetry, SensorHealthTextsInOrderAtMostEveryFiveSeconds)
{
    board_test::run_setup_in_fresh_process([] {
        NV_RCTelemetry::set_sensor_flags_source(test_sensor_flags);
        Probe p({});
        wait_ms(6000);
        struct Step {
            uint32_t unhealthy;
            uint32_t after_ms;
            const char *text;  // null: none queued
        };
        const Step steps[] = {
            {0, 0, nullptr},
            {0x4 | 0x20 | 0x1000000, 0, "Bad GPS Health"},   // GPS comes first
            {0x4 | 0x20, 4900, nullptr},                      // not within 5 s
            {0x4, 200, "Bad Compass Health"},
            {0x1 | 0x2, 5100, "Bad Gyro Health"},
            {0x2 | 0x400000 | 0x10000, 5100, "Bad Accel Health"},
            {0x400000 | 0x10000, 5100, "Bad or No Terrain Data"},
            {0x200000 | 0x10000 | 0x1000000, 5100, "Bad AHRS"},
            {0x10000 | 0x1000000, 5100, "No RC Receiver"},
            {0x1000000, 5100, "Bad Logging"},
            {0x100 | 0x40, 5100, "Bad LiDAR Health"},
            {0x100000, 5100, "Geofence Breach"},
        };
        for (const Step &s : steps) {
            unhealthy_sensors = s.unhealthy;
            wait_ms(s.after_ms);
            p.check_sensor_status_flags();
            const std::vector<NV_RCTelemetry::TextRecord> texts = p.take_texts();
            if (s.text == nullptr) {
                EXPECT_TRUE(texts.empty()) << std::hex << s.unhealthy;
                continue;
            }
            ASSERT_EQ(texts.size(), 1u) << std::hex << s.unhealthy;
            EXPECT_EQ(text_of(texts[0]), s.text);
            EXPECT_EQ(texts[0].severity, 2);
        }
    });
}

}  // namespace
