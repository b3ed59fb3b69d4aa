// Installs the RC-link telemetry: GHST and the FrSky S.Port of FPort and FPort2 for the
// receiver decoders, the FrSky front on a FrSky port and the operator's texts for the
// link, and the vehicle's answers the FrSky words carry. The sensor masks of the health
// texts are installed on their own (NV_RCTelemetry::set_sensor_flags_source).
#pragma once

#include "gcs/frsky_values.h"

namespace NV {
void install_rc_link_telemetry(const frsky_values::VehicleHooks &vehicle);
}
