// Models of the serial rangefinders that stream readings on their own clock:
//
//   Benewake TF02, TFMini, TF03  9-byte 0x59 0x59 frames at 100 Hz, 115200 baud; no target:
//                                the model's maximum (2200, 1200, 18000 cm) with no strength
//                                (the TF02's signal byte 0)
//   USD1 radar                   50 Hz, 115200 baud: version 1 0xFE frames (cm, summed) or
//                                version 0 'H' frames (2.5 cm units); no target: the frame's
//                                largest value
//   MaxSonar LV                  "R%03d\r" in inches at 10 Hz, 9600 baud; no target: R254
//   NMEA depth sounder           DBT, DPT or ED sentences at 10 Hz and MTW every second,
//                                4800 baud; no target: the depth terms left empty
//   Lanbao                       0xA5 0x5A frames in mm at 100 Hz, 115200 baud; no target 0xFFFF
//   GY-US42v2                    'Z' 'Z' frames in cm at 10 Hz, 9600 baud; no target: 720 cm
//   TeraRanger                   'T' frames in mm with CRC-8 at 100 Hz, 115200 baud; no
//                                target 0xFFFF
#pragma once

#include <stdint.h>

#include "sim/devices/rangefinder/serial_rangefinder.h"

namespace sim::devices {

class BenewakeModel : public SerialRangefinder {
public:
    enum class Kind { TF02, TFMini, TF03 };
    explicit BenewakeModel(Kind kind);

protected:
    Bytes frame() override;

private:
    Kind kind_;
};

class Usd1Model : public SerialRangefinder {
public:
    // Version 0 speaks the old 'H' frames.
    explicit Usd1Model(uint8_t version);

protected:
    Bytes frame() override;

private:
    uint8_t version_;
};

class MaxsonarLvModel : public SerialRangefinder {
public:
    MaxsonarLvModel();

protected:
    Bytes frame() override;
};

class NmeaSounderModel : public SerialRangefinder {
public:
    enum class Sentence { DBT, DPT, ED };
    explicit NmeaSounderModel(Sentence sentence);
    void set_water_temperature(double celsius) { temperature_c_ = celsius; }

    // A sentence framed with its checksum.
    static std::string sentence(const std::string &body);

protected:
    Bytes frame() override;
    // The depth sentence's first checksum digit is made wrong.
    void corrupt(Bytes &frame) override;

private:
    Sentence sentence_;
    double temperature_c_ = 12.5;
    uint32_t ticks_ = 0;
};

class LanbaoModel : public SerialRangefinder {
public:
    LanbaoModel();

protected:
    Bytes frame() override;
};

class Gyus42v2Model : public SerialRangefinder {
public:
    Gyus42v2Model();

protected:
    Bytes frame() override;
};

class TeraRangerModel : public SerialRangefinder {
public:
    TeraRangerModel();

protected:
    Bytes frame() override;
};

}  // namespace sim::devices
