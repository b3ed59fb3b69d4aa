/*
 * Defines the shared link pointer, null until install sets it.
 */
#include "io/rc_protocol/rc_telemetry_links.h"

RC_TelemetryLinks *RC_TelemetryLinks::_installed;
