#include "gcs/video_tx.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"

NV_VideoTX *NV_VideoTX::_singleton;

namespace {

// The positions of the power switch.
constexpr uint8_t SWITCH_POSITIONS = 6;

}  // namespace

// Levels 4 and 6 share one level code: the transmitters' own tables do.
NV_VideoTX::PowerLevel NV_VideoTX::_power_levels[NV_VideoTX::NUM_POWER_LEVELS] = {
    {0xFF, 0, 0, 0, 0},         {0, 25, 14, 7, 0},     {0x11, 100, 20, 0xFF, 0}, {1, 200, 23, 16, 0},
    {0x12, 400, 26, 0xFF, 0},   {2, 500, 27, 25, 0},   {0x12, 600, 28, 0xFF, 0}, {3, 800, 29, 40, 0},
    {0x13, 1000, 30, 0xFF, 0},  {0xFF, 0, 0, 0xFF, NV_VideoTX::NOT_AVAILABLE},
};

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_VideoTX::var_info[] = {
    // Whether the transmitter's settings are managed at all.
    PARAM_ROW_FLAGS("ENABLE", 1, NV_VideoTX, _enabled, 0, NV_Param::FLAG_ENABLE),
    // Configured power, mW.
    PARAM_ROW("POWER", 2, NV_VideoTX, _power_mw, 0),
    PARAM_ROW("CHANNEL", 3, NV_VideoTX, _channel, 0),
    PARAM_ROW("BAND", 4, NV_VideoTX, _band, 0),
    // Frequency, MHz.
    PARAM_ROW("FREQ", 5, NV_VideoTX, _frequency_mhz, 0),
    // Bit 0 pit mode; bit 1 leave pit mode while armed; bit 2 pit mode while disarmed.
    PARAM_ROW("OPTIONS", 6, NV_VideoTX, _options, 0),
    // The highest power the switch may select, mW.
    PARAM_ROW("MAX_POWER", 7, NV_VideoTX, _max_power_mw, 800),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_VideoTX::NV_VideoTX()
{
    if (_singleton != nullptr) {
        NV_HAL::panic("Too many VTXs");
    }
    _singleton = this;
    NV_Param::setup_object_defaults(this, var_info);
}

NV_VideoTX::~NV_VideoTX()
{
    _singleton = nullptr;
}

NV_VideoTX *NV::vtx()
{
    return NV_VideoTX::get_singleton();
}

bool NV_VideoTX::init()
{
    if (_initialized) {
        return false;
    }
    snap_power_to_level();
    _current_frequency = uint16_t(_frequency_mhz.get());
    _current_band = _band.get();
    _current_channel = uint8_t(_channel.get());
    _current_options = uint16_t(_options.get());
    _current_enabled = _enabled.get() != 0;
    _initialized = true;
    return true;
}

// A power between two levels goes down to the lower one (a negative one to 0 mW) and is
// saved so; one above every level is left as set.
void NV_VideoTX::snap_power_to_level()
{
    const int16_t configured = _power_mw.get();
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (_power_levels[i].mw < configured) {
            continue;
        }
        if (_power_levels[i].mw == configured) {
            _current_power = i;
        } else {
            _current_power = i > 0 ? uint16_t(i - 1) : 0;
            _power_mw.set_and_save(int16_t(_power_levels[_current_power].mw));
        }
        return;
    }
}

void NV_VideoTX::update()
{
    if (!enabled()) {
        return;
    }
    follow_arming();
    const uint16_t current_mw = _power_levels[_current_power].mw;
    if (_power_mw.get() != int16_t(current_mw) && !available(find_current_power())) {
        _power_mw.set_and_save(int16_t(current_mw));
    }
}

// Only in memory: the stored options keep what the pilot chose.
void NV_VideoTX::follow_arming()
{
    const int16_t options = _options.get();
    if ((options & (OPTION_PITMODE_UNTIL_ARM | OPTION_PITMODE_ON_DISARM)) == 0) {
        return;
    }
    if (hal.util->get_soft_armed()) {
        _options.set(int16_t(options & ~OPTION_PITMODE));
    } else if ((options & OPTION_PITMODE_ON_DISARM) != 0) {
        _options.set(int16_t(options | OPTION_PITMODE));
    }
}

void NV_VideoTX::change_power(int8_t position)
{
    if (!enabled() || uint8_t(position) >= SWITCH_POSITIONS) {
        return;
    }
    uint8_t usable = 0;
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (available(i) && _power_levels[i].mw <= _max_power_mw.get()) {
            usable++;
        }
    }
    if (usable == 0) {
        return;
    }
    const float scaled = roundf(float(position + 1) * float(usable) / float(SWITCH_POSITIONS) - 1.0f);
    const uint8_t wanted = uint8_t(fminf(fmaxf(scaled, 0.0f), float(usable - 1)));
    uint8_t level = 0;
    for (uint8_t taken = 0; level < NUM_POWER_LEVELS; level++) {
        if (!available(level)) {
            continue;
        }
        if (taken++ == wanted) {
            break;
        }
    }
    if (level >= NUM_POWER_LEVELS) {
        return;
    }
    const uint16_t mw = _power_levels[level].mw;
    const int16_t options = _options.get();
    if (mw != 0) {
        if ((options & OPTION_PITMODE) != 0) {
            _options.set_and_save(int16_t(options & ~OPTION_PITMODE));
        }
        set_configured_power_mw(mw);
    } else if (!hal.util->get_soft_armed()) {
        _options.set_and_save(int16_t(options | OPTION_PITMODE));
    }
}

void NV_VideoTX::set_configured_power_mw(uint16_t mw)
{
    _power_mw.set_and_save_ifchanged(int16_t(mw));
}

uint8_t NV_VideoTX::find_current_power() const
{
    for (uint8_t i = 0; i < NUM_POWER_LEVELS; i++) {
        if (_power_levels[i].mw == _power_mw.get()) {
            return i;
        }
    }
    return 0;
}
