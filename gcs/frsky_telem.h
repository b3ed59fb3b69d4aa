// The FrSky telemetry front: the form its serial port's protocol chooses (FrSky D,
// S.Port, or the S.Port passthrough), or the passthrough driven by a receiver protocol
// that carries S.Port itself (external data).
#pragma once

#include <stdint.h>

#include "gcs/frsky_backend.h"

class NV_Frsky_Telem {
public:
    NV_Frsky_Telem();
    ~NV_Frsky_Telem();
    NV_Frsky_Telem(const NV_Frsky_Telem &) = delete;
    NV_Frsky_Telem &operator=(const NV_Frsky_Telem &) = delete;

    static NV_Frsky_Telem *get_singleton() { return _singleton; }

    // False when no form fits or the form does not start.
    bool init(bool external_data = false);

    // For receiver protocols that carry S.Port: a front with external data is made
    // while disarmed when none exists.
    static bool get_telem_data(NV_Frsky_Backend::sport_packet_t *packets, uint8_t &count, uint8_t max_size);
    static bool set_telem_data(uint8_t frame, uint16_t appid, uint32_t data);

    void queue_message(uint8_t severity, const char *text);

private:
    static bool make_external();

    static NV_Frsky_Telem *_singleton;
    NV_Frsky_Backend *_backend = nullptr;
};

namespace NV {
NV_Frsky_Telem *frsky_telem();
}
