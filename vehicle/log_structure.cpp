/*
 * Builds the one flat table that tells a log reader how each message is laid out. A LOG_STRUCTURE_
 * macro may expand to several comma-separated rows, so a row added to a library's macro extends
 * the table and its count with no edit here. Including the header with the extern declarations is
 * essential: a const object at namespace scope otherwise has internal linkage, and other files
 * could not link to the table. Nothing here runs; the table and the count are constant data.
 */
#include "vehicle/log_structure_table.h"

#include "control/autotune/autotune_log_structure.h"
#include "control/avoidance/avoidance_log_structure.h"
#include "control/precland/precland_log_structure.h"
#include "control/terrain/terrain_log_structure.h"
#include "control/motors/motors_log_structure.h"
#include "estimation/ahrs/ahrs_log_structure.h"
#include "estimation/dal/dal_log_structure.h"
#include "estimation/ekf3/ekf3_log_structure.h"
#include "estimation/ekf3/ekfgsf_log_structure.h"
#include "gcs/gcs_log_structure.h"
#include "io/camera/camera_log_structure.h"
#include "io/esc_telem/esc_telem_log_structure.h"
#include "sensors/baro/baro_log_structure.h"
#include "sensors/battery/battery_log_structure.h"
#include "sensors/gps/gps_log_structure.h"
#include "sensors/inertial_sensor/inertial_sensor_log_structure.h"
#include "sensors/optical_flow/optical_flow_log_structure.h"
#include "sensors/rangefinder/rangefinder_log_structure.h"
#include "sensors/rpm/rpm_log_structure.h"
#include "sensors/visual_odom/visual_odom_log_structure.h"
#include "vehicle/arming_log_structure.h"
#include "vehicle/log_structure.h"

// The libraries' rows in the order the vehicle lists its messages, then the vehicle's
// own. A message whose library has not defined its record yet has no row: its FMT
// would describe a layout nothing writes.
const LogStructure vehicle_log_structure[] = {
    LOG_STRUCTURE_FORMATS,
    LOG_STRUCTURE_GPS,
    LOG_STRUCTURE_MSG,
    LOG_STRUCTURE_RC,
    LOG_STRUCTURE_RSSI,
    LOG_STRUCTURE_BARO,
    LOG_STRUCTURE_PRECLAND,
    LOG_STRUCTURE_POWR,
    LOG_STRUCTURE_CMD_MAVC_RAD,
    LOG_STRUCTURE_CAMERA,
    LOG_STRUCTURE_BATTERY,
    LOG_STRUCTURE_MAG,
    LOG_STRUCTURE_MODE,
    LOG_STRUCTURE_RANGEFINDER,
    LOG_STRUCTURE_DMS,
    LOG_STRUCTURE_SRTL,
    LOG_STRUCTURE_SIMPLE_AVOID,
    LOG_STRUCTURE_TERRAIN,
    LOG_STRUCTURE_ESC,
    LOG_STRUCTURE_CSRV,
    LOG_STRUCTURE_PID,
    LOG_STRUCTURE_AUTOTUNE,
    LOG_STRUCTURE_INERTIAL_SENSOR,
    LOG_STRUCTURE_REPLAY,
    LOG_STRUCTURE_EKF3,
    LOG_STRUCTURE_EKFGSF,
    LOG_STRUCTURE_AHRS,
    LOG_STRUCTURE_RPM,
    LOG_STRUCTURE_FNCE_DSF_RALY,
    LOG_STRUCTURE_FROM_GCS,
    LOG_STRUCTURE_VISUAL_ODOM,
    LOG_STRUCTURE_OPTFLOW,
    LOG_STRUCTURE_EV,
    LOG_STRUCTURE_ARM,
    LOG_STRUCTURE_ERR,
    LOG_STRUCTURE_PSC,
    LOG_STRUCTURE_FILE,
    LOG_STRUCTURE_VER,
    LOG_STRUCTURE_MOTBATT,
    LOG_STRUCTURE_VEHICLE,
};

// Counts rows, not macro lines: the vehicle's last line alone adds eleven. The cast keeps only the
// low eight bits, so the table has to stay within 255 rows; 256 rows would be counted as 0 and 260
// as 4.
const uint8_t vehicle_log_structure_count = uint8_t(sizeof(vehicle_log_structure) / sizeof(vehicle_log_structure[0]));
