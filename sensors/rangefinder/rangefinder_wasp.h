#pragma once

#include "sensors/rangefinder/rangefinder_backend_serial.h"
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

// The Wasp lidar: configured over its text command dialogue (line format, rate,
// filters, optionally a faster line), then read as text lines of metres. A lidar silent
// for 500 ms is configured again from the baud command.
class NV_RangeFinder_Wasp : public NV_RangeFinder_Backend_Serial {
public:
    NV_RangeFinder_Wasp(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);

    void update() override;

    static const NV_Param::GroupInfo var_info[];

    NV_Int16 mavg;
    NV_Int16 medf;
    NV_Int16 frq;
    NV_Int16 avg;
    NV_Int16 thr;
    NV_Int8 baud;

protected:
    uint32_t initial_baudrate(uint8_t) const override { return 115200; }
    // Every line is taken in update(); the base's reading is not used.
    bool get_reading(float &) override { return false; }
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

private:
    // The configuration steps, in order; each sends its command until the lidar answers.
    enum class Step : uint8_t { BAUD, LBE, FMT, FRQ, GO, AUT, THR, MAVG, MEDF, AVG, AUV, DONE };

    // Reads the lines; true with the mean of the distances among them.
    bool read_lines(float &distance_m);
    void handle_reply(const char *line);
    void advance();
    void send_command();
    bool high_baud() const { return baud >= 1; }

    TextLineParser line{TextLineParser::LETTERS | TextLineParser::DIGITS | TextLineParser::POINT_AND_MINUS, '\n'};
    Step step = Step::FMT;
    bool command_sent = false;
};
