// Models of the serial rangefinders that talk with the board:
//
//   LightWare   asleep until "www\r\n"; then each 'd' is answered with one reading, as
//               a text line in metres ("12.34\r\n") or a binary pair (bit 7 set on the
//               high part); no target: the lost-signal code (13000 cm by default)
//   LeddarOne   answers the Modbus request 01 04 00 14 00 0A with its 25-byte reply of
//               10 input registers; no target: no detection
//   LeddarVu8   answers {address, 04, 00 10, 00 08, CRC} with eight segments' distances
//               in cm (the middle two see the target, the others 5 cm per step farther);
//               no target: zeros
//   Wasp        the text command dialogue: ">BAUD LOW|HIGH" switches its line to 115200 or
//               921600 without an answer, the others are answered with their names and
//               values; ">GO" starts distance lines in metres at the ">FRQ" rate; no
//               target: "-1.000"
//   BLPing      the Ping protocol: 1004 sets the ping interval, 1400 asking for 1211
//               starts distance messages (mm and confidence) at that interval; no target:
//               the model's range with confidence 0
//
// Requests with a wrong CRC or checksum are not answered.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim/devices/rangefinder/serial_rangefinder.h"

namespace sim::devices {

class LightWareModel : public SerialRangefinder {
public:
    enum class Format { Text, Binary };
    explicit LightWareModel(Format format);

    void set_lost_signal_cm(uint16_t cm) { lost_signal_cm_ = cm; }
    // Falls asleep, as after a power cycle.
    void sleep() { awake_ = false; }
    bool awake() const { return awake_; }
    uint32_t wakeups() const { return wakeups_; }
    uint32_t requests() const { return requests_; }

protected:
    void heard(uint8_t byte) override;

private:
    void answer();

    Format format_;
    uint16_t lost_signal_cm_ = 13000;
    std::string recent_;
    bool awake_ = false;
    uint32_t wakeups_ = 0;
    uint32_t requests_ = 0;
};

class LeddarOneModel : public SerialRangefinder {
public:
    LeddarOneModel();
    uint32_t requests() const { return requests_; }
    uint32_t bad_requests() const { return bad_requests_; }

protected:
    void heard(uint8_t byte) override;

private:
    std::vector<uint8_t> request_;
    uint32_t requests_ = 0;
    uint32_t bad_requests_ = 0;
};

class LeddarVu8Model : public SerialRangefinder {
public:
    explicit LeddarVu8Model(uint8_t address = 1);
    uint32_t requests() const { return requests_; }
    uint32_t bad_requests() const { return bad_requests_; }

protected:
    void heard(uint8_t byte) override;

private:
    void answer();

    uint8_t address_;
    std::vector<uint8_t> request_;
    uint32_t requests_ = 0;
    uint32_t bad_requests_ = 0;
};

class WaspModel : public SerialRangefinder {
public:
    WaspModel();
    // Every command heard, without its '>' and line end, in order.
    const std::vector<std::string> &commands() const { return commands_; }
    bool running() const { return running_; }

protected:
    void heard(uint8_t byte) override;
    Bytes frame() override;

private:
    void command(const std::string &line);

    std::string line_;
    std::vector<std::string> commands_;
    uint32_t frequency_hz_ = 20;
    bool running_ = false;
};

class BlpingModel : public SerialRangefinder {
public:
    struct Message {
        uint16_t id;
        std::vector<uint8_t> payload;
    };

    BlpingModel();
    // Every message heard whose checksum held, in order.
    const std::vector<Message> &messages() const { return messages_; }
    uint32_t bad_messages() const { return bad_messages_; }

    // A message framed as the protocol frames it (source 1, destination 0).
    static Bytes message(uint16_t id, const Bytes &payload);

protected:
    void heard(uint8_t byte) override;
    Bytes frame() override;

private:
    void handle(const Message &message);

    std::vector<uint8_t> incoming_;
    std::vector<Message> messages_;
    uint32_t bad_messages_ = 0;
    uint16_t interval_ms_ = 100;
    bool streaming_ = false;
};

}  // namespace sim::devices
