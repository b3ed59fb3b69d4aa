/*
 * Builds a driver for each RPM sensor instance from its type parameter, runs the drivers and
 * answers queries from the shared state array. init() must come before update(), and it converts
 * the older parameter layout first because the types it then reads may come from there. The
 * queries build on each other, get_rpm() on healthy() and healthy() on enabled(), so an RPM is
 * given out only for an enabled instance of sufficient quality. arming_checks() works from the
 * parameters, not from the drivers.
 */
#include "sensors/rpm/rpm.h"

#include <initializer_list>
#include <new>

#include "board/hal/buffer_printer.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "sensors/rpm/rpm_backend.h"
#include "sensors/rpm/rpm_log_structure.h"
#include "sensors/rpm/rpm_pin.h"

NV_RPM *NV_RPM::_singleton;

namespace {

// Until the vehicle installs the ESC telemetry store's side.
struct NoLinks : NV_RPMLinks {
};
// _links points here at the start and again after set_links(nullptr), so it is never null.
NoLinks no_links;

// Any category: the logger writes anything at all.
constexpr uint32_t LOG_ANY = 0xFFFFFFFFu;

// Where the parameters of each instance sat in the flat layout of older firmware, by
// old group element, and the new name they move to.
struct OldParameter {
    uint8_t old_element;
    nv_var_type type;
    uint8_t instance;
    const char *name;
};
// Old element 4 is listed twice because one minimum quality served both instances, and each gets a
// copy. The second instance has no old MAX or MIN to take over.
const OldParameter OLD_PARAMETERS[] = {
    {0, nv_var_type::INT8, 0, "TYPE"},       {1, nv_var_type::FLOAT, 0, "SCALING"},
    {2, nv_var_type::FLOAT, 0, "MAX"},       {3, nv_var_type::FLOAT, 0, "MIN"},
    {4, nv_var_type::FLOAT, 0, "MIN_QUAL"},  {5, nv_var_type::INT8, 0, "PIN"},
    {6, nv_var_type::INT32, 0, "ESC_MASK"},  {10, nv_var_type::INT8, 1, "TYPE"},
    {11, nv_var_type::FLOAT, 1, "SCALING"},  {4, nv_var_type::FLOAT, 1, "MIN_QUAL"},
    {12, nv_var_type::INT8, 1, "PIN"},       {13, nv_var_type::INT32, 1, "ESC_MASK"},
};
constexpr uint8_t OLD_TYPE1_ELEMENT = 0;
constexpr uint8_t OLD_TYPE2_ELEMENT = 10;

}  // namespace

NV_RPMLinks *NV_RPM::_links = &no_links;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RPM::var_info[] = {
    PARAM_NESTED_GROUP("1_", 14, NV_RPM, _params[0], NV_RPM_Params),
    PARAM_NESTED_GROUP("2_", 15, NV_RPM, _params[1], NV_RPM_Params),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RPM::NV_RPM()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("NV_RPM must be singleton");
    }
    _singleton = this;
}

void NV_RPM::set_links(NV_RPMLinks *links)
{
    _links = links != nullptr ? links : &no_links;
}

void NV_RPM::init()
{
    // Once a driver exists, a second call would overwrite the pointers and leak the first drivers.
    if (num_instances != 0) {
        return;
    }
    convert_params();
    for (uint8_t i = 0; i < RPM_MAX_INSTANCES; i++) {
        switch (_params[i].type.get()) {
        case RPM_TYPE_PWM:
        case RPM_TYPE_PIN:
            drivers[i] = new (std::nothrow) NV_RPM_Pin(*this, i);
            break;
        case RPM_TYPE_HNTCH:
            drivers[i] = new (std::nothrow) NV_RPM_HarmonicNotch(*this, i);
            break;
        case RPM_TYPE_ESC_TELEM:
            drivers[i] = new (std::nothrow) NV_RPM_ESC_Telem(*this, i);
            break;
        default:
            break;
        }
        if (drivers[i] != nullptr) {
            // The highest used index plus one, not a count: with only the second instance set it
            // is 2 and drivers[0] stays null, so users of drivers must test for null. A failed
            // allocation leaves null as well.
            num_instances = uint8_t(i + 1);
        }
    }
}

// The flat layout of older firmware moves into the instances' groups once: only while
// RPM1_TYPE has never been stored and an old type is stored and not zero.
void NV_RPM::convert_params()
{
    if (_params[0].type.configured()) {
        return;
    }
    uint16_t key;
    if (!NV_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    bool have_old_type = false;
    for (uint8_t element : {OLD_TYPE1_ELEMENT, OLD_TYPE2_ELEMENT}) {
        NV_Int8 old_type;
        old_type.set(0);
        const NV_Param::ConversionInfo info = {key, element, nv_var_type::INT8, nullptr};
        have_old_type = have_old_type || (NV_Param::find_old_parameter(&info, &old_type) && old_type.get() != 0);
    }
    if (!have_old_type) {
        return;
    }
    char name[NV_Param::MAX_NAME_SIZE + 1];
    for (const OldParameter &old : OLD_PARAMETERS) {
        // Instance 1 with PIN gives RPM2_PIN. The info below points into this buffer, which
        // therefore has to live through the conversion call.
        NV_HAL::snprintf(name, sizeof(name), "RPM%X_%s", unsigned(old.instance + 1), old.name);
        const NV_Param::ConversionInfo info = {key, old.old_element, old.type, name};
        NV_Param::convert_old_parameter(&info, 1.0f);
    }
    // Stores the type even when none was converted into it, as when only the second old type was
    // set, so that the test at the top stops later runs.
    _params[0].type.save(true);
}

void NV_RPM::update()
{
    for (uint8_t i = 0; i < num_instances; i++) {
        if (drivers[i] == nullptr) {
            continue;
        }
        // Setting the type to NONE while running pauses the driver and clears the last quality.
        // Setting it back resumes the same driver, and a change to another type does not build a
        // new one.
        if (_params[i].type.get() == RPM_TYPE_NONE) {
            state[i].signal_quality = 0.0f;
            continue;
        }
        drivers[i]->update();
        drivers[i]->update_esc_telem_outbound();
    }
    if (enabled(0) || enabled(1)) {
        Log_RPM();
    }
}

bool NV_RPM::enabled(uint8_t instance) const
{
    return instance < num_instances && _params[instance].type.get() != RPM_TYPE_NONE;
}

bool NV_RPM::healthy(uint8_t instance) const
{
    // Equality is enough: quality 0.5 passes a minimum of 0.5.
    return enabled(instance) && state[instance].signal_quality >= _params[instance].quality_min.get();
}

bool NV_RPM::get_rpm(uint8_t instance, float &rpm_value) const
{
    if (!healthy(instance)) {
        // rpm_value stays untouched here; Log_RPM() relies on that to log -1 for an instance
        // without a healthy reading.
        return false;
    }
    rpm_value = state[instance].rate_rpm;
    return true;
}

float NV_RPM::get_signal_quality(uint8_t instance) const
{
    return instance < RPM_MAX_INSTANCES ? state[instance].signal_quality : 0.0f;
}

bool NV_RPM::arming_checks(size_t buflen, char *buf) const
{
    for (uint8_t i = 0; i < RPM_MAX_INSTANCES; i++) {
        const int8_t type = _params[i].type.get();
        if (type != RPM_TYPE_PWM && type != RPM_TYPE_PIN) {
            continue;
        }
        const int8_t pin = _params[i].pin.get();
        // Tested before the casts below, which would turn -1 into pin 255.
        if (pin == -1) {
            NV_HAL::snprintf(buf, buflen, "RPM%u_PIN not set", unsigned(i + 1));
            return false;
        }
        if (!hal.gpio->valid_pin(uint8_t(pin))) {
            uint8_t servo_ch;
            // Here the pin belongs to a servo output, and the message names the parameter that
            // frees it. servo_ch counts from 0, so channel 4 is reported as SERVO5_FUNCTION.
            if (hal.gpio->pin_to_servo_channel(uint8_t(pin), servo_ch)) {
                NV_HAL::snprintf(buf, buflen, "RPM%u_PIN=%d, set SERVO%u_FUNCTION=-1", unsigned(i + 1), int(pin),
                                 unsigned(servo_ch + 1));
            } else {
                NV_HAL::snprintf(buf, buflen, "RPM%u_PIN=%d invalid", unsigned(i + 1), int(pin));
            }
            return false;
        }
    }
    return true;
}

void NV_RPM::Log_RPM()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr || !logger->should_log(LOG_ANY)) {
        return;
    }
    float rpm1 = -1.0f;
    float rpm2 = -1.0f;
    get_rpm(0, rpm1);
    get_rpm(1, rpm2);
    const log_RPM pkt{LOG_PACKET_HEADER_INIT(LOG_RPM_MSG), NV_HAL::micros64(), rpm1, rpm2};
    logger->WriteBlock(&pkt, sizeof(pkt));
}

NV_RPM *NV::rpm()
{
    return NV_RPM::get_singleton();
}
