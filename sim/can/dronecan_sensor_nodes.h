// DroneCAN sensor and input nodes on the virtual bus, each a node of its own
// (DroneCanPeer), fed by a source function so that the board's glue can hand them the
// world's truth:
// - a GNSS receiver: Fix2 (with covariance) and Auxiliary at 5 Hz, the family's Status
//   each second and, when told, Heading, RelPosHeading and MovingBaselineData as a
//   moving-baseline base or rover; it keeps GPS_TYPE and GPS_MB_ONLY_PORT for GetSet and
//   records the RTCMStream it hears;
// - a battery: BatteryInfo and BatteryInfoAux at 10 Hz;
// - an MPPT charger: mppt.Stream at 10 Hz, switching its output on OutputEnable requests
//   (or leaving them unanswered);
// - an RC receiver: RCInput at 50 Hz;
// - a sensor node: MagneticFieldStrength2, StaticPressure with StaticTemperature,
//   range_sensor Measurement and the flow sensor's Measurement (integrals over the
//   period) at 20 Hz, each from a source of its own when it has one.
// Faults: a lost fix (from the source), a node that falls silent (the peer's), a Fix2
// status or mode forced, a Fix2 without covariance, a failsafe status.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "sim/can/dronecan_peer.h"
#include "sim/devices/optical_flow/flow_truth.h"

namespace sim::can {

class DroneCanGnss : public DroneCanPeer {
public:
    struct Solution {
        bool has_fix = false;
        int satellites = 0;
        double lat_deg = 0;
        double lon_deg = 0;
        double alt_msl_m = 0;
        double undulation_m = 0;  // AMSL height minus ellipsoid height
        double velocity_ned[3] = {};
        double horizontal_accuracy_m = 0;
        double vertical_accuracy_m = 0;
        double speed_accuracy_mps = 0;
        double pdop = 99.99;
        double hdop = 99.99;
        double vdop = 99.99;
        uint64_t utc_usec = 0;  // 0: unknown
    };
    using Source = std::function<Solution(uint64_t now_us)>;
    enum class Role : uint8_t { normal, base, rover };

    static constexpr uint64_t FIX_PERIOD_US = 200000;
    static constexpr uint64_t STATUS_PERIOD_US = 1000000;

    DroneCanGnss(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Source source);

    void set_role(Role role) { role_ = role; }
    // -1: the status follows the solution.
    void force_status(int status) { forced_status_ = status; }
    void set_mode(uint8_t mode, uint8_t sub_mode)
    {
        mode_ = mode;
        sub_mode_ = sub_mode;
    }
    void set_covariance(bool send) { covariance_ = send; }
    void set_health(bool healthy, uint32_t status_bits, uint32_t error_codes)
    {
        healthy_ = healthy;
        status_bits_ = status_bits;
        error_codes_ = error_codes;
    }
    // A rover's relative position of the base (degrees, m), sent with every fix.
    void set_relative_base(float heading_deg, float distance_m, float down_m)
    {
        relpos_ = {heading_deg, distance_m, down_m};
    }
    // A base's RTCM stream for its rover, sent with the next fix.
    void queue_moving_baseline(std::vector<uint8_t> bytes) { mb_queue_.push_back(std::move(bytes)); }

    uint32_t fixes_sent() const { return fixes_sent_; }
    // The correction streams it heard from the flight controller.
    std::vector<uavcan_equipment_gnss_RTCMStream> rtcm() const;

protected:
    void tick(uint64_t now_us) override;

private:
    uavcan_equipment_gnss_Fix2 fix2(const Solution &s, uint64_t now_us) const;

    Source source_;
    Role role_ = Role::normal;
    int forced_status_ = -1;
    uint8_t mode_ = 0;
    uint8_t sub_mode_ = 0;
    bool covariance_ = true;
    bool healthy_ = true;
    uint32_t status_bits_ = 3;
    uint32_t error_codes_ = 0;
    struct {
        float heading_deg, distance_m, down_m;
    } relpos_{0, 0, 0};
    std::vector<std::vector<uint8_t>> mb_queue_;
    uint64_t next_fix_us_ = 0;
    uint64_t next_status_us_ = 0;
    uint32_t fixes_sent_ = 0;
};

class DroneCanBattery : public DroneCanPeer {
public:
    struct Reading {
        double voltage = 0;
        double current_a = 0;
        double temperature_k = 0;  // 0: unknown
        double remaining_wh = 0;
        double full_charge_wh = 0;
        uint8_t state_of_charge_pct = 127;
        uint8_t state_of_health_pct = 127;
        std::vector<float> cells;  // V
        uint16_t cycle_count = 0;
        double nominal_voltage = 0;
        bool powering_off = false;
    };
    using Source = std::function<Reading(uint64_t now_us)>;

    static constexpr uint64_t PERIOD_US = 100000;

    DroneCanBattery(Bus &bus, uint8_t node_id, const UniqueId &unique_id, uint8_t battery_id, Source source);

    // Whether BatteryInfoAux goes with every BatteryInfo.
    void set_aux(bool send) { aux_ = send; }
    uint32_t reports() const { return reports_; }

protected:
    void tick(uint64_t now_us) override;

private:
    uint8_t battery_id_;
    Source source_;
    bool aux_ = true;
    uint64_t next_us_ = 0;
    uint32_t reports_ = 0;
};

class DroneCanMppt : public DroneCanPeer {
public:
    struct Reading {
        double input_voltage = 0;
        double input_current = 0;
        double output_voltage = 0;
        double output_current = 0;
        int8_t temperature_c = 0;
        uint8_t fault_flags = 0;
    };

    static constexpr uint64_t PERIOD_US = 100000;

    DroneCanMppt(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Reading reading);

    void set_reading(const Reading &r) { reading_ = r; }
    // An OutputEnable request is taken but never answered.
    void set_answers(bool answer) { answers_ = answer; }
    bool output_enabled() const { return enabled_; }
    uint32_t enable_requests() const { return enable_requests_; }

protected:
    void tick(uint64_t now_us) override;
    void on_transfer(const DroneCanTransfer &transfer) override;

private:
    Reading reading_;
    bool answers_ = true;
    bool enabled_ = false;
    uint32_t enable_requests_ = 0;
    uint64_t next_us_ = 0;
};

class DroneCanRcReceiver : public DroneCanPeer {
public:
    // The channel values to send (us); none: nothing is sent.
    using Source = std::function<std::vector<uint16_t>(uint64_t now_us)>;

    static constexpr uint64_t PERIOD_US = 20000;

    DroneCanRcReceiver(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Source source);

    void set_status(uint16_t status, uint8_t quality)
    {
        status_ = status;
        quality_ = quality;
    }
    // Sends one message now, outside the period.
    void send(const std::vector<uint16_t> &values);
    uint32_t sent() const { return sent_; }

protected:
    void tick(uint64_t now_us) override;

private:
    Source source_;
    uint16_t status_ = 1;
    uint8_t quality_ = 200;
    uint64_t next_us_ = 0;
    uint32_t sent_ = 0;
};

class DroneCanSensorNode : public DroneCanPeer {
public:
    struct Sources {
        std::function<bool(double field_gauss[3])> magnetic_field;
        std::function<bool(double &pressure_pa, double &temperature_k)> pressure;
        std::function<bool(double &range_m)> range;
        // The flow seen now; the node sends it integrated over its period.
        std::function<devices::FlowSample()> flow;
    };

    static constexpr uint64_t PERIOD_US = 50000;
    // The flow quality sent while the ground is in view.
    static constexpr uint8_t FLOW_QUALITY = 200;

    DroneCanSensorNode(Bus &bus, uint8_t node_id, const UniqueId &unique_id, Sources sources,
                       uint8_t range_sensor_id = 1);

    // A flow source given after construction (the world's flow model lives above the bus).
    void set_flow(std::function<devices::FlowSample()> flow) { sources_.flow = std::move(flow); }
    uint32_t reports() const { return reports_; }

protected:
    void tick(uint64_t now_us) override;

private:
    static com_hex_equipment_flow_Measurement flow_measurement(const devices::FlowSample &sample);

    Sources sources_;
    uint8_t range_sensor_id_;
    uint64_t next_us_ = 0;
    uint32_t reports_ = 0;
};

}  // namespace sim::can
