/*
 * Mixes roll, pitch, yaw and throttle demands into one thrust for each motor of a multirotor,
 * using a table of factors per motor. init fills the table from constant frame records, through
 * setup_motors and the add functions, and normalises it; only then is the output rate set, for the
 * motors found. In flight output_armed_stabilizing writes _thrust_rpyt_out, check_for_failed_motor
 * filters it, and output_to_motors turns it into actuator values and pulses. motor_enabled tells
 * the mixer which entries count, and _thrust_boost with _motor_lost_index carries a suspected
 * motor loss from one pass to the next.
 */
#include "control/motors/motors_matrix.h"

#include <math.h>
#include <stddef.h>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"

NV_MotorsMatrix *NV_MotorsMatrix::_singleton;

namespace {

constexpr float DEG_TO_RAD_F = 0.017453292f;
// Time constant of the filtered thrusts that find a lost motor, s.
constexpr float LOST_MOTOR_FILTER_TC = 0.5f;
// A frame needs this many motors to lose one and fly on.
constexpr uint8_t MIN_MOTORS_FOR_THRUST_BALANCE = 6;
// The ratio of the highest to the mean filtered thrust marks a frame unbalanced from 1.5 up and
// balanced again from 1.25 down. Between the two the earlier verdict stays, so noise near one
// limit does not toggle it.
constexpr float UNBALANCED = 1.5f;
constexpr float BALANCED = 1.25f;
constexpr float THRUST_SUM_MIN = 0.1f;
constexpr float LOST_MOTOR_THRUST_MAX = 0.9f;

// MAVLink vehicle types of the frames.
constexpr uint8_t MAV_TYPE_QUADROTOR = 2;
constexpr uint8_t MAV_TYPE_HEXAROTOR = 13;
constexpr uint8_t MAV_TYPE_OCTOROTOR = 14;
constexpr uint8_t MAV_TYPE_DODECAROTOR = 29;
constexpr uint8_t MAV_TYPE_DECAROTOR = 35;

using Def = NV_MotorsMatrix::MotorDef;
using Raw = NV_MotorsMatrix::MotorDefRaw;

template <typename T, size_t N>
constexpr uint8_t count(const T (&)[N])
{
    return uint8_t(N);
}

// The tables: motor n is the n-th record.
constexpr Def QUAD_PLUS[] = {{90, 1, 2}, {-90, 1, 4}, {0, -1, 1}, {180, -1, 3}};
// A record holds the angle, the yaw factor and the test order. Angles run clockwise from the
// front, so 45 is front right; the test order goes round clockwise from there, while the motor
// numbers cross the frame.
constexpr Def QUAD_X[] = {{45, 1, 1}, {-135, 1, 3}, {-45, -1, 4}, {135, -1, 2}};
constexpr Def QUAD_BF_X[] = {{135, -1, 2}, {45, 1, 1}, {-135, 1, 3}, {-45, -1, 4}};
constexpr Def QUAD_X_REV[] = {{135, 1, 2}, {45, -1, 1}, {-135, -1, 3}, {-45, 1, 4}};
constexpr Def QUAD_DJI_X[] = {{45, 1, 1}, {-45, -1, 4}, {-135, 1, 3}, {135, -1, 2}};
constexpr Def QUAD_CW_X[] = {{45, 1, 1}, {135, -1, 2}, {-135, 1, 3}, {-45, -1, 4}};
constexpr Def QUAD_V[] = {{45, 0.7981f, 1}, {-135, 1, 3}, {-45, -0.7981f, 4}, {135, -1, 2}};
constexpr Def QUAD_H[] = {{45, -1, 1}, {-135, -1, 3}, {-45, 1, 4}, {135, 1, 2}};
constexpr Def QUAD_PLUSREV[] = {{90, -1, 2}, {-90, -1, 4}, {0, 1, 1}, {180, 1, 3}};
// A raw record gives the roll, pitch and yaw factors directly, then the test order. The second and
// third motors share the rear position with opposite yaw signs, so equal thrust on both cancels
// their yaw.
constexpr Raw QUAD_Y4[] = {{-1, 1, 1, 1}, {0, -1, -1, 2}, {0, -1, 1, 3}, {1, 1, -1, 4}};

constexpr Def HEXA_PLUS[] = {{0, -1, 1}, {180, 1, 4}, {-120, -1, 5}, {60, 1, 2}, {-60, 1, 6}, {120, -1, 3}};
constexpr Def HEXA_X[] = {{90, -1, 2}, {-90, 1, 5}, {-30, -1, 6}, {150, 1, 3}, {30, 1, 1}, {-150, -1, 4}};
constexpr Raw HEXA_H[] = {{-1, 0, -1, 2}, {1, 0, 1, 5}, {1, 1, -1, 6}, {-1, -1, 1, 3}, {-1, 1, 1, 1}, {1, -1, -1, 4}};
constexpr Def HEXA_DJI_X[] = {{30, 1, 1}, {-30, -1, 6}, {-90, 1, 5}, {-150, -1, 4}, {150, 1, 3}, {90, -1, 2}};
constexpr Def HEXA_CW_X[] = {{30, 1, 1}, {90, -1, 2}, {150, 1, 3}, {-150, -1, 4}, {-90, 1, 5}, {-30, -1, 6}};

constexpr Def OCTA_PLUS[] = {{0, -1, 1},   {180, -1, 5},  {45, 1, 2},   {135, 1, 4},
                             {-45, 1, 8},  {-135, 1, 6},  {-90, -1, 7}, {90, -1, 3}};
constexpr Def OCTA_X[] = {{22.5f, -1, 1},  {-157.5f, -1, 5}, {67.5f, 1, 2},   {157.5f, 1, 4},
                          {-22.5f, 1, 8},  {-112.5f, 1, 6},  {-67.5f, -1, 7}, {112.5f, -1, 3}};
constexpr Raw OCTA_V[] = {{0.83f, 0.34f, -1, 7}, {-0.67f, -0.32f, -1, 3}, {0.67f, -0.32f, 1, 6},
                          {-0.5f, -1, 1, 4},     {1, 1, 1, 8},            {-0.83f, 0.34f, 1, 2},
                          {-1, 1, -1, 1},        {0.5f, -1, -1, 5}};
constexpr Raw OCTA_H[] = {{-1, 1, -1, 1},      {1, -1, -1, 5},       {-1, 0.333f, 1, 2}, {-1, -1, 1, 4},
                          {1, 1, 1, 8},        {1, -0.333f, 1, 6},   {1, 0.333f, -1, 7}, {-1, -0.333f, -1, 3}};
constexpr Raw OCTA_I[] = {{0.333f, -1, -1, 5}, {-0.333f, 1, -1, 1}, {1, -1, 1, 6},  {0.333f, 1, 1, 8},
                          {-0.333f, -1, 1, 4}, {-1, 1, 1, 2},       {-1, -1, -1, 3}, {1, 1, -1, 7}};
constexpr Def OCTA_DJI_X[] = {{22.5f, 1, 1},    {-22.5f, -1, 8}, {-67.5f, 1, 7},  {-112.5f, -1, 6},
                              {-157.5f, 1, 5},  {157.5f, -1, 4}, {112.5f, 1, 3},  {67.5f, -1, 2}};
constexpr Def OCTA_CW_X[] = {{22.5f, 1, 1},    {67.5f, -1, 2},   {112.5f, 1, 3},  {157.5f, -1, 4},
                             {-157.5f, 1, 5},  {-112.5f, -1, 6}, {-67.5f, 1, 7},  {-22.5f, -1, 8}};

// Four arms with two motors each: every angle appears twice, with yaw factors of equal size and
// opposite sign. All the tables of this class have eight records, the count that
// setup_octaquad_matrix passes as a plain number.
constexpr Def OCTAQUAD_PLUS[] = {{0, 1, 1},   {-90, -1, 7}, {180, 1, 5}, {90, -1, 3},
                                 {-90, 1, 8}, {0, -1, 2},   {90, 1, 4},  {180, -1, 6}};
constexpr Def OCTAQUAD_X[] = {{45, 1, 1},   {-45, -1, 7}, {-135, 1, 5}, {135, -1, 3},
                              {-45, 1, 8},  {45, -1, 2},  {135, 1, 4},  {-135, -1, 6}};
constexpr Def OCTAQUAD_V[] = {{45, 0.7981f, 1},   {-45, -0.7981f, 7}, {-135, 1, 5}, {135, -1, 3},
                              {-45, 0.7981f, 8},  {45, -0.7981f, 2},  {135, 1, 4},  {-135, -1, 6}};
constexpr Def OCTAQUAD_H[] = {{45, -1, 1},  {-45, 1, 7}, {-135, -1, 5}, {135, 1, 3},
                              {-45, -1, 8}, {45, 1, 2},  {135, -1, 4},  {-135, 1, 6}};
constexpr Def OCTAQUAD_CW_X[] = {{45, 1, 1},    {45, -1, 2},    {135, -1, 3}, {135, 1, 4},
                                 {-135, 1, 5},  {-135, -1, 6},  {-45, -1, 7}, {-45, 1, 8}};
constexpr Def OCTAQUAD_BF_X[] = {{135, -1, 3}, {45, 1, 1},   {-135, 1, 5},  {-45, -1, 7},
                                 {135, 1, 4},  {45, -1, 2},  {-135, -1, 6}, {-45, 1, 8}};
constexpr Def OCTAQUAD_X_REV[] = {{135, 1, 3},  {45, -1, 1},  {-135, -1, 5}, {-45, 1, 7},
                                  {135, -1, 4}, {45, 1, 2},   {-135, 1, 6},  {-45, -1, 8}};

// Three positions with two motors each, of opposite yaw. Only the ratios within a column matter,
// as normalisation divides by the largest: pitch 0.5 against -1 ends as 0.25 and -0.5.
constexpr Raw Y6_Y6B[] = {{-1, 0.5f, -1, 1}, {-1, 0.5f, 1, 2}, {0, -1, -1, 3},
                          {0, -1, 1, 4},     {1, 0.5f, -1, 5}, {1, 0.5f, 1, 6}};
constexpr Raw Y6_Y6F[] = {{0, -1, 1, 3},     {-1, 0.5f, 1, 1},  {1, 0.5f, 1, 5},
                          {0, -1, -1, 4},    {-1, 0.5f, -1, 2}, {1, 0.5f, -1, 6}};
constexpr Raw Y6_DEFAULT[] = {{-1, 0.666f, 1, 2},  {1, 0.666f, -1, 5},  {1, 0.666f, 1, 6},
                              {0, -1.333f, -1, 4}, {-1, 0.666f, -1, 1}, {0, -1.333f, 1, 3}};

constexpr Def DODECAHEXA_PLUS[] = {{0, 1, 1},      {0, -1, 2},      {60, -1, 3},    {60, 1, 4},
                                   {120, 1, 5},    {120, -1, 6},    {180, -1, 7},   {180, 1, 8},
                                   {-120, 1, 9},   {-120, -1, 10},  {-60, -1, 11},  {-60, 1, 12}};
constexpr Def DODECAHEXA_X[] = {{30, 1, 1},     {30, -1, 2},     {90, -1, 3},    {90, 1, 4},
                                {150, 1, 5},    {150, -1, 6},    {-150, -1, 7},  {-150, 1, 8},
                                {-90, 1, 9},    {-90, -1, 10},   {-30, -1, 11},  {-30, 1, 12}};

constexpr Def DECA_PLUS[] = {{0, 1, 1},     {36, -1, 2},    {72, 1, 3},    {108, -1, 4},  {144, 1, 5},
                             {180, -1, 6},  {-144, 1, 7},   {-108, -1, 8}, {-72, 1, 9},   {-36, -1, 10}};
constexpr Def DECA_X[] = {{18, 1, 1},     {54, -1, 2},    {90, 1, 3},    {126, -1, 4},  {162, 1, 5},
                          {-162, -1, 6},  {-126, 1, 7},   {-90, -1, 8},  {-54, 1, 9},   {-18, -1, 10}};

// Quads with separate roll and pitch angles: roll angle, pitch angle, yaw, test order.
struct TailDef {
    float roll_angle;
    float pitch_angle;
    float yaw;
    uint8_t order;
};
// Worked through add_motor, the first record gives roll cos(150) = -0.866 and pitch cos(60) = 0.5,
// the second roll cos(90) = 0 and pitch cos(-160) = -0.94. So the front pair does the roll, and
// yaw is left to the rear pair, whose signs the next table swaps.
constexpr TailDef QUAD_VTAIL[] = {{60, 60, 0, 1}, {0, -160, -1, 3}, {-60, -60, 0, 4}, {0, 160, 1, 2}};
constexpr TailDef QUAD_ATAIL[] = {{60, 60, 0, 1}, {0, -160, 1, 3}, {-60, -60, 0, 4}, {0, 160, -1, 2}};

}  // namespace

NV_MotorsMatrix::NV_MotorsMatrix(uint16_t speed_hz) : NV_MotorsMultiraviri(speed_hz)
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_MotorsMatrix must be singleton");
    }
    _singleton = this;
}

uint32_t NV_MotorsMatrix::enabled_motor_mask() const
{
    uint32_t mask = 0;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (motor_enabled[i]) {
            mask |= 1U << i;
        }
    }
    return mask;
}

void NV_MotorsMatrix::set_update_rate(uint16_t speed_hz)
{
    _speed_hz = speed_hz;
    // Reaches only the motors enabled at this moment, so a new frame needs another call after its
    // set-up, as init makes.
    rc_set_freq(enabled_motor_mask(), speed_hz);
}

void NV_MotorsMatrix::init(motor_frame_class frame_class, motor_frame_type frame_type)
{
    _active_frame_class = frame_class;
    _active_frame_type = frame_type;
    if (frame_class == MOTOR_FRAME_NO_TABLE) {
        // No table: the mixer is left without motors and frame texts, also when it had
        // a frame before.
        remove_all_motors();
        _frame_class_string = "";
        _frame_type_string = "";
        return;
    }
    setup_motors(frame_class, frame_type);
    set_update_rate(_speed_hz);
}

void NV_MotorsMatrix::set_frame_class_and_type(motor_frame_class frame_class, motor_frame_type frame_type)
{
    // The table is not rebuilt while armed, as that would clear the motor factors in flight, and
    // an unchanged frame is left alone. A change asked for while armed is dropped, not stored, so
    // the caller has to ask again.
    if (_armed || (frame_class == _active_frame_class && frame_type == _active_frame_type)) {
        return;
    }
    init(frame_class, frame_type);
}

uint32_t NV_MotorsMatrix::get_motor_mask()
{
    return motor_mask_to_srv_channel_mask(enabled_motor_mask()) | NV_MotorsMultiraviri::get_motor_mask();
}

// --- Frame set-up ------------------------------------------------------------------------

void NV_MotorsMatrix::remove_all_motors()
{
    for (int8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        remove_motor(i);
    }
    // Also opens the table: add_motor_raw ignores calls while _initialised_ok is set, so the
    // motors of a new frame could not be added without this.
    _initialised_ok = false;
}

void NV_MotorsMatrix::setup_motors(motor_frame_class frame_class, motor_frame_type frame_type)
{
    remove_all_motors();

    bool success = false;
    switch (frame_class) {
    case MOTOR_FRAME_QUAD:
        success = setup_quad_matrix(frame_type);
        break;
    case MOTOR_FRAME_HEXA:
        success = setup_hexa_matrix(frame_type);
        break;
    case MOTOR_FRAME_OCTA:
        success = setup_octa_matrix(frame_type);
        break;
    case MOTOR_FRAME_OCTAQUAD:
        success = setup_octaquad_matrix(frame_type);
        break;
    case MOTOR_FRAME_Y6:
        success = setup_y6_matrix(frame_type);
        break;
    case MOTOR_FRAME_DODECAHEXA:
        success = setup_dodecahexa_matrix(frame_type);
        break;
    case MOTOR_FRAME_DECA:
        success = setup_deca_matrix(frame_type);
        break;
    default:
        _mav_type = 0;
        break;
    }
    // Has to follow the adds, as it needs the largest factor over the whole table. With no motors
    // added it changes nothing.
    normalise_rpy_factors();
    if (!success) {
        _frame_class_string = "UNSUPPORTED";
    }
    _initialised_ok = success;
}

bool NV_MotorsMatrix::setup_quad_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "QUAD";
    _mav_type = MAV_TYPE_QUADROTOR;
    const Def *table = nullptr;
    uint8_t n = 0;
    const TailDef *tail = nullptr;
    const char *type = nullptr;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        type = "PLUS", table = QUAD_PLUS, n = count(QUAD_PLUS);
        break;
    case MOTOR_FRAME_TYPE_X:
        type = "X", table = QUAD_X, n = count(QUAD_X);
        break;
    case MOTOR_FRAME_TYPE_V:
        type = "V", table = QUAD_V, n = count(QUAD_V);
        break;
    case MOTOR_FRAME_TYPE_H:
        type = "H", table = QUAD_H, n = count(QUAD_H);
        break;
    case MOTOR_FRAME_TYPE_VTAIL:
        type = "VTAIL", tail = QUAD_VTAIL;
        break;
    case MOTOR_FRAME_TYPE_ATAIL:
        type = "ATAIL", tail = QUAD_ATAIL;
        break;
    case MOTOR_FRAME_TYPE_PLUSREV:
        type = "PLUSREV", table = QUAD_PLUSREV, n = count(QUAD_PLUSREV);
        break;
    case MOTOR_FRAME_TYPE_BF_X:
        type = "BF_X", table = QUAD_BF_X, n = count(QUAD_BF_X);
        break;
    case MOTOR_FRAME_TYPE_DJI_X:
        type = "DJI_X", table = QUAD_DJI_X, n = count(QUAD_DJI_X);
        break;
    case MOTOR_FRAME_TYPE_CW_X:
        type = "CW_X", table = QUAD_CW_X, n = count(QUAD_CW_X);
        break;
    case MOTOR_FRAME_TYPE_X_REV:
        type = "X_REV", table = QUAD_X_REV, n = count(QUAD_X_REV);
        break;
    case MOTOR_FRAME_TYPE_Y4:
        _frame_type_string = "Y4";
        add_motors_raw(QUAD_Y4, count(QUAD_Y4));
        return true;
    default:
        return false;
    }
    _frame_type_string = type;
    if (tail != nullptr) {
        for (int8_t i = 0; i < 4; i++) {
            add_motor(i, tail[i].roll_angle, tail[i].pitch_angle, tail[i].yaw, tail[i].order);
        }
    } else {
        add_motors(table, n);
    }
    return true;
}

bool NV_MotorsMatrix::setup_hexa_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "HEXA";
    _mav_type = MAV_TYPE_HEXAROTOR;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        _frame_type_string = "PLUS";
        add_motors(HEXA_PLUS, count(HEXA_PLUS));
        return true;
    case MOTOR_FRAME_TYPE_X:
        _frame_type_string = "X";
        add_motors(HEXA_X, count(HEXA_X));
        return true;
    case MOTOR_FRAME_TYPE_H:
        _frame_type_string = "H";
        add_motors_raw(HEXA_H, count(HEXA_H));
        return true;
    case MOTOR_FRAME_TYPE_DJI_X:
        _frame_type_string = "DJI_X";
        add_motors(HEXA_DJI_X, count(HEXA_DJI_X));
        return true;
    case MOTOR_FRAME_TYPE_CW_X:
        _frame_type_string = "CW_X";
        add_motors(HEXA_CW_X, count(HEXA_CW_X));
        return true;
    default:
        return false;
    }
}

bool NV_MotorsMatrix::setup_octa_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "OCTA";
    _mav_type = MAV_TYPE_OCTOROTOR;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        _frame_type_string = "PLUS";
        add_motors(OCTA_PLUS, count(OCTA_PLUS));
        return true;
    case MOTOR_FRAME_TYPE_X:
        _frame_type_string = "X";
        add_motors(OCTA_X, count(OCTA_X));
        return true;
    case MOTOR_FRAME_TYPE_V:
        _frame_type_string = "V";
        add_motors_raw(OCTA_V, count(OCTA_V));
        return true;
    case MOTOR_FRAME_TYPE_H:
        _frame_type_string = "H";
        add_motors_raw(OCTA_H, count(OCTA_H));
        return true;
    case MOTOR_FRAME_TYPE_I:
        _frame_type_string = "I";
        add_motors_raw(OCTA_I, count(OCTA_I));
        return true;
    case MOTOR_FRAME_TYPE_DJI_X:
        _frame_type_string = "DJI_X";
        add_motors(OCTA_DJI_X, count(OCTA_DJI_X));
        return true;
    case MOTOR_FRAME_TYPE_CW_X:
        _frame_type_string = "CW_X";
        add_motors(OCTA_CW_X, count(OCTA_CW_X));
        return true;
    default:
        return false;
    }
}

bool NV_MotorsMatrix::setup_octaquad_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "OCTAQUAD";
    _mav_type = MAV_TYPE_OCTOROTOR;
    const Def *table = nullptr;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        _frame_type_string = "PLUS", table = OCTAQUAD_PLUS;
        break;
    case MOTOR_FRAME_TYPE_X:
        _frame_type_string = "X", table = OCTAQUAD_X;
        break;
    case MOTOR_FRAME_TYPE_V:
        _frame_type_string = "V", table = OCTAQUAD_V;
        break;
    case MOTOR_FRAME_TYPE_H:
        _frame_type_string = "H", table = OCTAQUAD_H;
        break;
    case MOTOR_FRAME_TYPE_CW_X:
        _frame_type_string = "CW_X", table = OCTAQUAD_CW_X;
        break;
    case MOTOR_FRAME_TYPE_BF_X:
        _frame_type_string = "BF_X", table = OCTAQUAD_BF_X;
        break;
    case MOTOR_FRAME_TYPE_X_REV:
        _frame_type_string = "X_REV", table = OCTAQUAD_X_REV;
        break;
    default:
        return false;
    }
    add_motors(table, 8);
    return true;
}

bool NV_MotorsMatrix::setup_y6_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "Y6";
    _mav_type = MAV_TYPE_HEXAROTOR;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_Y6B:
        _frame_type_string = "Y6B";
        add_motors_raw(Y6_Y6B, count(Y6_Y6B));
        break;
    case MOTOR_FRAME_TYPE_Y6F:
        _frame_type_string = "Y6F";
        add_motors_raw(Y6_Y6F, count(Y6_Y6F));
        break;
    default:
        // Any other type falls back to this table, so the Y6 set-up, unlike the other classes,
        // does not fail.
        _frame_type_string = "default";
        add_motors_raw(Y6_DEFAULT, count(Y6_DEFAULT));
        break;
    }
    return true;
}

bool NV_MotorsMatrix::setup_dodecahexa_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "DODECAHEXA";
    _mav_type = MAV_TYPE_DODECAROTOR;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        _frame_type_string = "PLUS";
        add_motors(DODECAHEXA_PLUS, count(DODECAHEXA_PLUS));
        return true;
    case MOTOR_FRAME_TYPE_X:
        _frame_type_string = "X";
        add_motors(DODECAHEXA_X, count(DODECAHEXA_X));
        return true;
    default:
        return false;
    }
}

bool NV_MotorsMatrix::setup_deca_matrix(motor_frame_type frame_type)
{
    _frame_class_string = "DECA";
    _mav_type = MAV_TYPE_DECAROTOR;
    switch (frame_type) {
    case MOTOR_FRAME_TYPE_PLUS:
        _frame_type_string = "PLUS";
        add_motors(DECA_PLUS, count(DECA_PLUS));
        return true;
    case MOTOR_FRAME_TYPE_X:
    case MOTOR_FRAME_TYPE_CW_X:
        _frame_type_string = "X/CW_X";
        add_motors(DECA_X, count(DECA_X));
        return true;
    default:
        return false;
    }
}

// --- The motor table ---------------------------------------------------------------------

void NV_MotorsMatrix::add_motor_raw(int8_t motor_num, float roll_fac, float pitch_fac, float yaw_fac,
                                    uint8_t testing_order, float throttle_factor)
{
    // Once the frame is marked ready the table is closed, and numbers outside it are dropped
    // without a report. Adding the same number twice before that overwrites the first entry.
    if (_initialised_ok || motor_num < 0 || motor_num >= MAX_NUM_MOTORS) {
        return;
    }
    motor_enabled[motor_num] = true;
    _roll_factor[motor_num] = roll_fac;
    _pitch_factor[motor_num] = pitch_fac;
    _yaw_factor[motor_num] = yaw_fac;
    _throttle_factor[motor_num] = throttle_factor;
    _test_order[motor_num] = testing_order;
    add_motor_num(motor_num);
}

// Turns angles into factors: the added 90 degrees makes the roll factor minus the sine, so motors
// on the right get a negative one, and pitch is the cosine. At 45 degrees that is roll -0.707 and
// pitch 0.707. The tail frames pass two different angles.
void NV_MotorsMatrix::add_motor(int8_t motor_num, float roll_factor_in_degrees, float pitch_factor_in_degrees,
                                float yaw_factor, uint8_t testing_order)
{
    add_motor_raw(motor_num, cosf((roll_factor_in_degrees + 90.0f) * DEG_TO_RAD_F),
                  cosf(pitch_factor_in_degrees * DEG_TO_RAD_F), yaw_factor, testing_order);
}

void NV_MotorsMatrix::add_motor(int8_t motor_num, float angle_degrees, float yaw_factor, uint8_t testing_order)
{
    add_motor(motor_num, angle_degrees, angle_degrees, yaw_factor, testing_order);
}

void NV_MotorsMatrix::add_motors(const MotorDef *motors, uint8_t num_motors)
{
    for (uint8_t i = 0; i < num_motors; i++) {
        add_motor(int8_t(i), motors[i].angle_degrees, motors[i].yaw_factor, motors[i].testing_order);
    }
}

void NV_MotorsMatrix::add_motors_raw(const MotorDefRaw *motors, uint8_t num_motors)
{
    for (uint8_t i = 0; i < num_motors; i++) {
        add_motor_raw(int8_t(i), motors[i].roll_fac, motors[i].pitch_fac, motors[i].yaw_fac, motors[i].testing_order);
    }
}

void NV_MotorsMatrix::remove_motor(int8_t motor_num)
{
    if (motor_num < 0 || motor_num >= MAX_NUM_MOTORS) {
        return;
    }
    motor_enabled[motor_num] = false;
    _roll_factor[motor_num] = 0.0f;
    _pitch_factor[motor_num] = 0.0f;
    _yaw_factor[motor_num] = 0.0f;
    _throttle_factor[motor_num] = 0.0f;
}

// Scales each axis so that its largest factor is 0.5 in size, which lets a demand of 1 on one axis
// span 1 between opposite motors. On QUAD_X the 0.707 of roll and pitch becomes 0.5. The throttle
// factors are scaled to a largest of 1 instead, and negative ones become 0. An axis on which no
// motor acts is left at zero.
void NV_MotorsMatrix::normalise_rpy_factors()
{
    float roll_max = 0.0f;
    float pitch_max = 0.0f;
    float yaw_max = 0.0f;
    float throttle_max = 0.0f;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        roll_max = fmaxf(roll_max, fabsf(_roll_factor[i]));
        pitch_max = fmaxf(pitch_max, fabsf(_pitch_factor[i]));
        yaw_max = fmaxf(yaw_max, fabsf(_yaw_factor[i]));
        throttle_max = fmaxf(throttle_max, fmaxf(0.0f, _throttle_factor[i]));
    }
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        if (!is_zero(roll_max)) {
            _roll_factor[i] = 0.5f * _roll_factor[i] / roll_max;
        }
        if (!is_zero(pitch_max)) {
            _pitch_factor[i] = 0.5f * _pitch_factor[i] / pitch_max;
        }
        if (!is_zero(yaw_max)) {
            _yaw_factor[i] = 0.5f * _yaw_factor[i] / yaw_max;
        }
        if (!is_zero(throttle_max)) {
            _throttle_factor[i] = fmaxf(0.0f, _throttle_factor[i] / throttle_max);
        }
    }
}

// Acts on the table as it stands; the next set-up writes the yaw factors again, so this has to be
// called after it. With factors of zero the mixer also skips its yaw room test.
void NV_MotorsMatrix::disable_yaw_torque()
{
    for (float &yaw : _yaw_factor) {
        yaw = 0.0f;
    }
}

// --- Mixing ------------------------------------------------------------------------------

float NV_MotorsMatrix::yaw_room(uint8_t i, float yaw_thrust, float throttle_thrust_best) const
{
    // A motor that yaw speeds up has the room to full thrust, one that it slows has the room down
    // to zero. With 0.1 from roll and pitch and a throttle of 0.5 that is 0.4 upward or 0.6
    // downward. _thrust_rpyt_out must hold roll and pitch alone when this is called.
    if (is_positive(yaw_thrust * _yaw_factor[i])) {
        return 1.0f - (_thrust_rpyt_out[i] + throttle_thrust_best);
    }
    return _thrust_rpyt_out[i] + throttle_thrust_best;
}

// Shares out the thrust range by priority: roll and pitch, then yaw, then throttle.
// _thrust_rpyt_out is built up in place over three loops, so their order cannot change: it holds
// roll and pitch after the first, yaw too after the second, and the scaled sum with throttle after
// the third.
void NV_MotorsMatrix::output_armed_stabilizing()
{
    const float gain = thr_lin.get_compensation_gain();
    const float roll_thrust = (_roll_in + _roll_in_ff) * gain;
    const float pitch_thrust = (_pitch_in + _pitch_in_ff) * gain;
    float yaw_thrust = (_yaw_in + _yaw_in_ff) * gain;
    float throttle_thrust = get_throttle() * gain;
    // Blends from the normal ceiling to full thrust as the boost ratio goes from 0 to 1: a ratio
    // of 0.5, a thrust ceiling of 0.8 and a gain of 1 give 0.5 + 0.5 * 0.8 = 0.9.
    const float ceiling = _thrust_boost_ratio + (1.0f - _thrust_boost_ratio) * _thrust_ceiling * gain;

    if (throttle_thrust <= 0.0f) {
        throttle_thrust = 0.0f;
        limit.throttle_lower = true;
    }
    if (throttle_thrust >= ceiling) {
        throttle_thrust = ceiling;
        limit.throttle_upper = true;
    }
    const float throttle_avg_max = constrain_float(_throttle_avg_max * gain, throttle_thrust, ceiling);
    // Half thrust leaves a motor equal room up and down, the best place for attitude control,
    // unless the average bound is lower.
    const float throttle_thrust_best_rpy = fminf(0.5f, throttle_avg_max);

    // Roll and pitch first, and the room each motor leaves for yaw.
    float yaw_allowed = 1.0f;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        _thrust_rpyt_out[i] = roll_thrust * _roll_factor[i] + pitch_thrust * _pitch_factor[i];
        // A motor with a zero yaw factor has no part in yaw and would cause a division by zero.
        // While boosting, the motor thought lost is left out here and handled after the loop.
        if (!is_zero(_yaw_factor[i]) && !(_thrust_boost && i == _motor_lost_index)) {
            const float room = yaw_room(i, yaw_thrust, throttle_thrust_best_rpy);
            // Dividing by the factor turns the motor's room into a yaw demand: room 0.2 at factor
            // 0.5 allows 0.4. The tightest motor decides, and a negative room counts as none.
            yaw_allowed = fminf(yaw_allowed, fmaxf(room, 0.0f) / fabsf(_yaw_factor[i]));
        }
    }
    // Yaw keeps a minimum even where no room is left; the scaling further down makes it fit. A
    // headroom parameter of 200 gives 0.2 without boost, and the minimum moves to 0.5 at a boost
    // ratio of 1.
    yaw_allowed = fmaxf(yaw_allowed, float(_yaw_headroom.get()) * 0.001f * (1.0f - _thrust_boost_ratio) +
                                         0.5f * _thrust_boost_ratio);
    const uint8_t lost = _motor_lost_index;
    const bool lost_counts = _thrust_boost && lost < MAX_NUM_MOTORS && motor_enabled[lost];
    if (lost_counts && !is_zero(_yaw_factor[lost])) {
        const float room = yaw_room(lost, yaw_thrust, throttle_thrust_best_rpy);
        yaw_allowed = _thrust_boost_ratio * yaw_allowed + (1.0f - _thrust_boost_ratio) * fminf(yaw_allowed, room);
    }
    constrain_yaw_thrust(yaw_thrust, yaw_allowed);

    // Yaw, and the span the three axes take.
    float rpy_low = 1.0f;
    float rpy_high = -1.0f;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        _thrust_rpyt_out[i] += yaw_thrust * _yaw_factor[i];
        rpy_low = fminf(rpy_low, _thrust_rpyt_out[i]);
        if (!(_thrust_boost && i == lost)) {
            rpy_high = fmaxf(rpy_high, _thrust_rpyt_out[i]);
        }
    }
    // The lost motor fades out of the upper limit as boost builds: a high of 0.4, a lost motor at
    // 0.8 and a ratio of 0.5 give 0.6; at ratio 1 the high stays 0.4.
    if (lost_counts && _thrust_rpyt_out[lost] > rpy_high) {
        rpy_high = rpy_high * _thrust_boost_ratio + (1.0f - _thrust_boost_ratio) * _thrust_rpyt_out[lost];
    }

    float rpy_scale = 1.0f;
    // A span above 1 cannot fit between zero and full thrust at any throttle: from -0.6 to 0.8 is
    // 1.4, so the scale becomes about 0.714.
    if (rpy_high - rpy_low > 1.0f) {
        rpy_scale = 1.0f / (rpy_high - rpy_low);
    }
    // Even at the average bound the lowest motor would fall below zero, so the axes shrink until
    // it just reaches zero: a bound of 0.3 and a low of -0.5 give 0.6. rpy_low is negative when
    // this holds, so the division is defined.
    if (throttle_avg_max + rpy_low < 0.0f) {
        rpy_scale = fminf(rpy_scale, -throttle_avg_max / rpy_low);
    }

    // Throttle last, within what is left.
    const float throttle_thrust_best = -rpy_low * rpy_scale;
    // throttle_thrust_best is the collective at which the lowest motor sits at zero; throttle_adj
    // is what the request wants on top of it.
    float throttle_adj = throttle_thrust - throttle_thrust_best;
    if (rpy_scale < 1.0f) {
        limit.roll = true;
        limit.pitch = true;
        limit.yaw = true;
        if (throttle_adj > 0.0f) {
            limit.throttle_upper = true;
        }
        throttle_adj = 0.0f;
    } else if (throttle_adj < 0.0f) {
        // Less throttle is asked for than attitude needs, so the collective stays higher: with a
        // low of -0.3 and a throttle of 0.1 it is 0.3, not 0.1.
        throttle_adj = 0.0f;
    } else if (throttle_adj > 1.0f - (throttle_thrust_best + rpy_high * rpy_scale)) {
        // Raised only until the highest motor is full: a low of -0.3 and a high of 0.4 leave 0.3,
        // so a throttle of 0.9 ends as a collective of 0.6.
        throttle_adj = 1.0f - (throttle_thrust_best + rpy_high * rpy_scale);
        limit.throttle_upper = true;
    }

    const float collective = throttle_thrust_best + throttle_adj;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (motor_enabled[i]) {
            _thrust_rpyt_out[i] = collective * _throttle_factor[i] + rpy_scale * _thrust_rpyt_out[i];
        }
    }
    // Dividing by the gain takes the value back to the scale of get_throttle.
    _throttle_out = collective / gain;
    check_for_failed_motor(collective);
}

// Looks for a motor that is driven much harder than the average over time, as happens when one
// gives too little lift and the controller asks it for more. It sets the lost index and the
// balance flag and can end a boost, but does not start one.
void NV_MotorsMatrix::check_for_failed_motor(float throttle_thrust_best_plus_adj)
{
    const float alpha = _dt / (_dt + LOST_MOTOR_FILTER_TC);
    float thrust_sum = 0.0f;
    float thrust_highest = 0.0f;
    uint8_t count_enabled = 0;
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        _thrust_rpyt_out_filt[i] += alpha * (_thrust_rpyt_out[i] - _thrust_rpyt_out_filt[i]);
        count_enabled++;
        thrust_sum += _thrust_rpyt_out_filt[i];
        if (_thrust_rpyt_out_filt[i] > thrust_highest) {
            thrust_highest = _thrust_rpyt_out_filt[i];
            // The suspect follows the highest thrust until boost begins and then stays fixed,
            // because the mixer treats that index as lost from then on.
            if (!_thrust_boost) {
                _motor_lost_index = i;
            }
        }
    }
    // Highest against mean thrust, 1 when all are equal: six motors with a sum of 2.4 and a
    // highest of 0.6 give 6 * 0.6 / 2.4 = 1.5, which is unbalanced. A very small sum counts as 1,
    // which keeps the division away from zero.
    const float balance = thrust_sum > THRUST_SUM_MIN ? float(count_enabled) * thrust_highest / thrust_sum : 1.0f;
    if (count_enabled >= MIN_MOTORS_FOR_THRUST_BALANCE && balance >= UNBALANCED) {
        _thrust_balanced = false;
    }
    if (balance <= BALANCED) {
        _thrust_balanced = true;
    }
    // Boost ends here when three things hold together: the collective is back under the normal
    // ceiling, no filtered thrust reaches 0.9, and the frame counts as balanced.
    if (_thrust_ceiling * thr_lin.get_compensation_gain() > throttle_thrust_best_plus_adj &&
        thrust_highest < LOST_MOTOR_THRUST_MAX && _thrust_balanced) {
        _thrust_boost = false;
    }
}

// --- Outputs -----------------------------------------------------------------------------

void NV_MotorsMatrix::output_to_motors()
{
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        // Shut down drops to zero at once; the other states go through the slew limit, idle from
        // the spin-up value and the running states from the mixed thrust.
        switch (_spool_state) {
        case SpoolState::SHUT_DOWN:
            _actuator[i] = 0.0f;
            break;
        case SpoolState::GROUND_IDLE:
            set_actuator_with_slew(_actuator[i], actuator_spin_up_to_ground_idle());
            break;
        case SpoolState::SPOOLING_UP:
        case SpoolState::THROTTLE_UNLIMITED:
        case SpoolState::SPOOLING_DOWN:
            set_actuator_with_slew(_actuator[i], thr_lin.thrust_to_actuator(_thrust_rpyt_out[i]));
            break;
        }
    }
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (motor_enabled[i]) {
            rc_write(i, uint16_t(output_to_pwm(_actuator[i])));
        }
    }
}

void NV_MotorsMatrix::thrust_compensation()
{
    // The callback is optional. It gets the thrust array itself, disabled entries included, not a
    // copy.
    if (_thrust_compensation_callback) {
        _thrust_compensation_callback(_thrust_rpyt_out, MAX_NUM_MOTORS);
    }
}

void NV_MotorsMatrix::_output_test_seq(uint8_t motor_seq, int16_t pwm)
{
    // Matches the test order, not the motor number: on QUAD_X step 2 drives the fourth motor,
    // number 3. Motors that share an order run together, and a step that no motor has writes
    // nothing.
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (motor_enabled[i] && _test_order[i] == motor_seq) {
            rc_write(i, uint16_t(pwm));
        }
    }
}
