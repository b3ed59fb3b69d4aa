// A u-blox GNSS receiver on a serial line: it measures the world's GPS truth once per
// measurement period and sends the UBX (and NMEA) messages its settings ask for, takes
// the UBX configuration messages, the NMEA port command and RTCM3 corrections it hears,
// and answers polls and settings as a receiver of its chip would. It drives the line at
// a speed of its own (sim/endpoints/receiver_endpoint.h): a UART set otherwise hears
// what the wire gives, and what such a UART sends it cannot make out.
//
// It keeps its own byte layouts of every message; it shares none with the firmware's
// driver, so that a wrong offset on either side shows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/endpoints/receiver_endpoint.h"
#include "sim/world/sensor_params.h"

namespace sim::devices {

// What the receiver measures, in board clock time.
class GnssTruth {
public:
    virtual ~GnssTruth() = default;
    // The world's time at the board clock's `clock_us`.
    virtual uint64_t world_time_us(uint64_t clock_us) = 0;
    // The solution a receiver reports at `clock_us` (the world brought up to it first),
    // with the world's faults applied.
    virtual world::GpsFix fix(uint64_t clock_us) = 0;
    // How old a solution is when it is reported.
    virtual uint64_t latency_us() = 0;
    // The vehicle's attitude now (body to north-east-down).
    virtual world::Quat attitude(uint64_t clock_us) = 0;
    // The UNIX time of world time 0, whole seconds.
    virtual int64_t start_unix_s() = 0;
};

class UbloxReceiver : public ReceiverEndpoint {
public:
    enum class Chip : uint8_t {
        UBLOX6,  // no NAV-PVT; found by NAV-SVINFO
        M8,      // found by NAV-SVINFO
        F9,      // found by MON-VER; a key database and moving-baseline messages
    };

    struct Options {
        Chip chip = Chip::M8;
        // As a receiver this firmware configured and saved before: 230400 baud, UBX only,
        // 5 Hz with NAV-PVT (or its older messages on a chip without it). Otherwise as from the factory: 9600 baud, NMEA out, 1 Hz,
        // no NAV-PVT, dynamic model 0.
        bool preconfigured = false;
        // The receiver's port the line is wired to.
        uint8_t port_id = 1;
        // A moving-baseline rover: where the base's antenna is from this one, body axes, m.
        world::Vec3 base_antenna_body;
        // Mean sea level above the ellipsoid, m.
        double geoid_separation_m = -26.0;
    };

    struct Faults {
        bool silent = false;      // sends nothing and answers nothing
        int satellites = -1;      // satellites used, when not negative; fewer than 4 lose 3D
        uint32_t corrupt_frames = 0;   // the next frames go out with a payload byte changed
        uint32_t truncate_frames = 0;  // the next frames go out cut in half
        // Settings of these (class, id) are refused with ACK-NAK and not applied.
        std::set<std::pair<uint8_t, uint8_t>> refused;
    };

    struct Heard {
        uint64_t time_us;  // board clock
        uint8_t cls;
        uint8_t id;
        std::vector<uint8_t> payload;
    };

    UbloxReceiver(GnssTruth &truth, const Options &options);
    ~UbloxReceiver() override;
    UbloxReceiver(const UbloxReceiver &) = delete;
    UbloxReceiver &operator=(const UbloxReceiver &) = delete;

    // Starts measuring on the host board's clock; call once the board has booted.
    void start();

    // What the board's UART sends, heard only when it runs at the receiver's speed.
    void write(const uint8_t *data, size_t n) override;
    void board_setting(const LineFormat &setting) override;
    // The bytes it put on the line since the last call (at most the last MiB).
    std::vector<uint8_t> take_sent();

    Faults &faults() { return faults_; }

    // What it heard and understood, in order (the first 50,000 frames and lines).
    const std::vector<Heard> &heard() const { return heard_; }
    const std::vector<std::string> &nmea_heard() const { return nmea_heard_; }
    uint32_t garbled_bytes_heard() const { return garbled_heard_; }
    uint32_t rtcm_frames_heard() const { return rtcm_heard_; }
    uint32_t rtcm_frames_sent() const { return rtcm_sent_; }

    // Its settings now.
    uint32_t baud() const { return port_.baud; }
    uint16_t in_protocols() const { return port_.in_proto; }
    uint16_t out_protocols() const { return port_.out_proto; }
    // The rate of a message on this port (0 for a message it does not know).
    uint8_t rate(uint8_t cls, uint8_t id) const;
    uint16_t meas_rate_ms() const { return meas_rate_ms_; }
    uint16_t time_ref() const { return time_ref_; }
    uint8_t dyn_model() const { return nav5_[2]; }
    int8_t min_elevation() const { return int8_t(nav5_[12]); }
    uint8_t sbas_mode() const { return sbas_[0]; }
    uint32_t saves() const { return saves_; }
    // A key of the key database (F9); 0 for a key it does not have.
    uint64_t config_value(uint32_t key) const;

private:
    struct Port {
        uint32_t baud;
        uint16_t in_proto;
        uint16_t out_proto;
    };
    using MessageKey = std::pair<uint8_t, uint8_t>;
    using PortRates = std::array<uint8_t, 6>;

    // ublox_receiver.cpp: the line, the input and the settings.
    void reset_settings();
    void hear_byte(uint8_t byte);
    void hear_ubx_byte(uint8_t byte);
    void hear_nmea_byte(uint8_t byte);
    void hear_rtcm_byte(uint8_t byte);
    void handle_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload);
    void handle_cfg(uint8_t id, const std::vector<uint8_t> &payload);
    bool handle_cfg_prt(const std::vector<uint8_t> &payload);
    bool handle_cfg_msg(const std::vector<uint8_t> &payload);
    bool handle_cfg_rate(const std::vector<uint8_t> &payload);
    bool handle_cfg_nav5(const std::vector<uint8_t> &payload);
    bool handle_cfg_gnss(const std::vector<uint8_t> &payload);
    bool handle_cfg_sbas(const std::vector<uint8_t> &payload);
    bool handle_valget(const std::vector<uint8_t> &payload);
    bool handle_valset(const std::vector<uint8_t> &payload);
    void handle_pubx41(const std::string &sentence);
    bool knows(uint8_t cls, uint8_t id) const;
    bool refused(uint8_t cls, uint8_t id) const { return faults_.refused.count({cls, id}) != 0; }
    bool accepts_rtcm() const;

    // ublox_receiver_output.cpp: the epochs and the messages it sends.
    static void epoch_event(void *self);
    void schedule_epoch();
    void run_epoch();
    bool due(uint8_t cls, uint8_t id) const;
    void send_ubx(uint8_t cls, uint8_t id, std::vector<uint8_t> payload);
    void send_ack(bool ack, uint8_t cls, uint8_t id);
    void send_nmea(const std::string &body);
    void send_bytes(const std::vector<uint8_t> &bytes);
    void send_cfg_prt();
    void send_cfg_msg(uint8_t cls, uint8_t id);
    void send_cfg_rate();
    void send_cfg_gnss();
    void send_mon_ver();
    void send_svinfo();
    void send_valget(uint8_t layer, const std::vector<uint32_t> &keys);
    void send_navigation(const world::GpsFix &fix);
    void send_relposned(const world::GpsFix &fix);
    void send_rtcm();
    void send_nmea_fix(const world::GpsFix &fix);

    GnssTruth &truth_;
    const Options options_;
    Faults faults_;
    uint32_t board_baud_ = 0;  // the UART's, 0 while it is stopped
    bool started_ = false;
    EventId epoch_event_ = kNoEvent;

    // Settings.
    Port port_{};
    std::map<MessageKey, PortRates> rates_;
    uint16_t meas_rate_ms_ = 1000;
    uint16_t nav_rate_ = 1;
    uint16_t time_ref_ = 1;
    std::vector<uint8_t> nav5_;
    std::vector<uint8_t> gnss_;
    std::vector<uint8_t> sbas_;
    std::map<uint32_t, uint64_t> keys_;
    uint32_t saves_ = 0;

    // The epoch being reported.
    uint64_t epoch_gps_ms_ = 0;
    world::GpsFix last_fix_;
    bool have_fix_ = false;
    uint64_t last_rtcm_heard_us_ = 0;

    // The line.
    std::deque<uint8_t> sent_;
    std::vector<uint8_t> ubx_in_;
    std::string nmea_in_;
    std::vector<uint8_t> rtcm_in_;
    std::vector<Heard> heard_;
    std::vector<std::string> nmea_heard_;
    uint32_t garbled_heard_ = 0;
    uint32_t rtcm_heard_ = 0;
    uint32_t rtcm_sent_ = 0;
};

}  // namespace sim::devices
