// Telemetry that travels back to the pilot over the radio-control link: a weighted-fair-
// queue scheduler that picks the next packet among the protocol's entries, a small queue
// of operator texts, and two health checks that put failure texts into that queue. The
// protocols supply the entries and fill the packets.
#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/object_buffer.h"

class NV_RCTelemetry {
public:
    static constexpr uint8_t TELEM_MAX_ENTRIES = 20;
    static constexpr uint8_t TEXT_LENGTH = 50;
    static constexpr uint8_t TEXT_QUEUE_RECORDS = 5;
    static constexpr uint8_t NO_ENTRY = 255;
    // How often the health texts may repeat.
    static constexpr uint32_t SENSOR_TEXT_INTERVAL_MS = 5000;
    static constexpr uint32_t EKF_TEXT_INTERVAL_MS = 10000;
    static constexpr float EKF_VARIANCE_LIMIT = 0.8f;

    // A queued text in the layout of a status-text payload: severity, the text (not
    // terminated when full), then its id and chunk fields, zero here.
    struct TextRecord {
        uint8_t severity;
        char text[TEXT_LENGTH];
        uint8_t unused[3];
    };
    static_assert(sizeof(TextRecord) == 54, "a record is a status-text payload");

    // Where the sensor masks come from: the present, enabled and healthy
    // MAV_SYS_STATUS_SENSOR bits; false when there are none to give.
    using SensorFlagsSource = bool (*)(uint32_t &present, uint32_t &enabled, uint32_t &health);
    static void set_sensor_flags_source(SensorFlagsSource source) { _sensor_flags = source; }

    NV_RCTelemetry() = default;
    virtual ~NV_RCTelemetry() = default;
    NV_RCTelemetry(const NV_RCTelemetry &) = delete;
    NV_RCTelemetry &operator=(const NV_RCTelemetry &) = delete;

    // Cut to 50 characters; the oldest queued text makes room.
    virtual void queue_message(uint8_t severity, const char *text);
    virtual void reset_scheduler_entry_min_periods() {}
    // The start-up text (the firmware and the frame), then the protocol's entries.
    virtual bool init();

    // Produces the packet of the entry that has waited longest for its weight and is
    // ready (with `shaper`, only entries whose minimum period has passed); its index, or
    // NO_ENTRY when none was.
    uint8_t run_wfq_scheduler(bool shaper = true);
    // Produces the entry's packet when it is ready, leaving its time.
    bool process_scheduler_entry(uint8_t index);
    void add_scheduler_entry(uint32_t weight, uint32_t min_period_ms);
    void set_scheduler_entry(uint8_t index, uint32_t weight, uint32_t min_period_ms);

    uint8_t scheduler_entries() const { return _time_slots; }
    uint16_t avg_packet_rate() const { return _scheduler.avg_packet_rate; }
    uint32_t packet_weight(uint8_t index) const { return _scheduler.packet_weight[index]; }
    uint32_t packet_min_period(uint8_t index) const { return _scheduler.packet_min_period[index]; }

protected:
    virtual void setup_wfq_scheduler() = 0;
    // The next chunk of the text being sent; false without one.
    virtual bool get_next_msg_chunk() { return false; }
    virtual bool is_packet_ready(uint8_t index, bool queue_empty)
    {
        (void)index;
        (void)queue_empty;
        return true;
    }
    virtual void process_packet(uint8_t index) = 0;
    virtual void adjust_packet_weight(bool queue_empty) { (void)queue_empty; }

    void check_sensor_status_flags();
    void check_ekf_status();
    // Takes the oldest queued text as the one being sent; false when none is queued.
    bool take_next_text();

    uint8_t _time_slots = 0;
    struct {
        uint32_t last_update_ms;
        uint32_t packet_count;
        uint32_t packet_timer[TELEM_MAX_ENTRIES];
        uint32_t packet_weight[TELEM_MAX_ENTRIES];
        uint32_t packet_min_period[TELEM_MAX_ENTRIES];
        uint16_t avg_packet_rate;
    } _scheduler{};

    HAL_Semaphore _sem;
    ObjectBuffer<TextRecord> _queue{TEXT_QUEUE_RECORDS};
    struct {
        TextRecord next;
        bool available;
    } _statustext{};

private:
    void update_avg_packet_rate(uint32_t now_ms);

    static SensorFlagsSource _sensor_flags;

    uint32_t _last_sensor_text_ms = 0;
    uint32_t _last_ekf_text_ms = 0;
};
