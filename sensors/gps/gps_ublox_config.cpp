// The configuration walk: one poll per step, and the replies that clear a bit of the
// unconfigured mask when the receiver's setting is as wanted or send the correction and
// set it. The walk never stops: once the mask is 0 it repeats slowly, re-checking.
#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/uart_driver.h"
#include "sensors/gps/gps_ublox.h"

namespace {

using Key = NV_GPS_UBLOX::ConfigKey;
using Entry = NV_GPS_UBLOX::config_list;

// Transmit space a step needs before it is tried.
constexpr uint32_t MIN_CONFIG_SPACE = 14;
// Key settings go to RAM, battery-backed RAM and flash, or to the first two.
constexpr uint8_t LAYERS_ALL = 0x07;
constexpr uint8_t LAYERS_RAM_BBR = 0x03;
// These three values mean "keep what the receiver has": the matching setting is not compared with
// the parameter and no correction is sent for it.
constexpr int8_t NAVFILTER_LEAVE = -1;
constexpr int8_t MIN_ELEV_LEAVE = -100;
constexpr int8_t SBAS_LEAVE = 2;
// Chip generations below this share Galileo's channels with the rest.
constexpr uint8_t GALILEO_FULL_GENERATION = 5;
// Message rates count navigation solutions, so a rate of 5 brings one message for five solutions.
constexpr uint8_t RATE_TIMEGPS = 5;
constexpr uint8_t RATE_MON_HW = 5;
// The base and rover tables for UART2 both take this value, so the two ends of the link run at the
// same speed.
constexpr uint32_t UART2_BAUD = 460800;

// A moving-baseline base sends RTCM3 to the rover on the port the pair is linked by.
const Entry config_MB_Base_uart1[] = {
    {Key::CFG_UART1OUTPROT_RTCM3X, 1},
    {Key::CFG_UART2OUTPROT_RTCM3X, 0},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART1, 0},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1077_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1087_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1097_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1127_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1230_UART1, 1},
    {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1077_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1087_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1097_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1127_UART2, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1230_UART2, 0},
};

// UART2 has to be enabled and given its speed here, which the UART1 table does not need. An
// entry's position in the table is its bit in active_config.done_mask, which is built with 1U
// shifts, so a table must not grow past 32 entries; this one has 21.
const Entry config_MB_Base_uart2[] = {
    {Key::CFG_UART2_ENABLED, 1},
    {Key::CFG_UART2_BAUDRATE, UART2_BAUD},
    {Key::CFG_UART2OUTPROT_RTCM3X, 1},
    {Key::CFG_UART1OUTPROT_RTCM3X, 0},
    {Key::CFG_UART1INPROT_RTCM3X, 1},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART2, 0},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1077_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1087_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1097_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1127_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE1230_UART2, 1},
    {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1077_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1087_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1097_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1127_UART1, 0},
    {Key::MSGOUT_RTCM_3X_TYPE1230_UART1, 0},
};

// The rover takes RTCM3 in and reports the baseline; it sends no RTCM3 itself.
#define ROVER_RTCM_OFF                                                                                             \
    {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART1, 0}, {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART1, 0},                          \
        {Key::MSGOUT_RTCM_3X_TYPE1077_UART1, 0}, {Key::MSGOUT_RTCM_3X_TYPE1087_UART1, 0},                          \
        {Key::MSGOUT_RTCM_3X_TYPE1097_UART1, 0}, {Key::MSGOUT_RTCM_3X_TYPE1127_UART1, 0},                          \
        {Key::MSGOUT_RTCM_3X_TYPE1230_UART1, 0}, {Key::MSGOUT_RTCM_3X_TYPE4072_0_UART2, 0},                        \
        {Key::MSGOUT_RTCM_3X_TYPE4072_1_UART2, 0}, {Key::MSGOUT_RTCM_3X_TYPE1077_UART2, 0},                        \
        {Key::MSGOUT_RTCM_3X_TYPE1087_UART2, 0}, {Key::MSGOUT_RTCM_3X_TYPE1097_UART2, 0},                          \
        {Key::MSGOUT_RTCM_3X_TYPE1127_UART2, 0}, {Key::MSGOUT_RTCM_3X_TYPE1230_UART2, 0}

// NAV-RELPOSNED stays on UART1 in both rover tables, whichever port the corrections come in by.
// handle_relposned depends on that message for the yaw.
const Entry config_MB_Rover_uart1[] = {
    {Key::CFG_UART2OUTPROT_RTCM3X, 0},
    {Key::CFG_UART1INPROT_RTCM3X, 1},
    {Key::CFG_UART2INPROT_RTCM3X, 0},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART1, 1},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART2, 0},
    ROVER_RTCM_OFF,
};

// Compared with the UART1 table, the RTCM3 input moves to UART2 and is switched off on UART1; the
// baseline report does not move.
const Entry config_MB_Rover_uart2[] = {
    {Key::CFG_UART2_ENABLED, 1},
    {Key::CFG_UART2_BAUDRATE, UART2_BAUD},
    {Key::CFG_UART2OUTPROT_RTCM3X, 0},
    {Key::CFG_UART2INPROT_RTCM3X, 1},
    {Key::CFG_UART1INPROT_RTCM3X, 0},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART1, 1},
    {Key::MSGOUT_UBX_NAV_RELPOSNED_UART2, 0},
    ROVER_RTCM_OFF,
};

// M10 receivers: BeiDou on B1C, QZSS with L1S, no GLONASS, the airborne 4 g model.
const Entry config_M10[] = {
    {Key::CFG_SIGNAL_BDS_ENA, 1},       {Key::CFG_SIGNAL_BDS_B1_ENA, 0},     {Key::CFG_SIGNAL_BDS_B1C_ENA, 1},
    {Key::CFG_SIGNAL_GLO_ENA, 0},       {Key::CFG_SIGNAL_QZSS_ENA, 1},       {Key::CFG_SIGNAL_QZSS_L1CA_ENA, 1},
    {Key::CFG_SIGNAL_QZSS_L1S_ENA, 1},  {Key::CFG_NAVSPG_DYNMODEL, 8},
};

// The override goes together with the GPS L5 signal itself, so this table has two entries, both of
// which must read back right before CONFIG_L5 is cleared.
const Entry config_L5_ovrd_ena[] = {
    {Key::CFG_SIGNAL_L5_HEALTH_OVERRIDE, 1},
    {Key::CFG_SIGNAL_GPS_L5_ENA, 1},
};

// This puts back the override alone. GPS L5 is left enabled or disabled as the receiver has it.
const Entry config_L5_ovrd_dis[] = {
    {Key::CFG_SIGNAL_L5_HEALTH_OVERRIDE, 0},
};

// Taking the array by reference lets the compiler supply the length, and a plain pointer will not
// compile. The result is 8 bits wide because active_config counts and indexes entries in small
// integers.
template <size_t N>
constexpr uint8_t count_of(const Entry (&)[N])
{
    return uint8_t(N);
}

// A value compared by the bytes its key holds.
uint64_t value_of_size(uint32_t key, uint64_t value)
{
    // A one-byte key gives the mask (1 << 8) - 1 = 0xFF, so bits above the key's own size cannot
    // make two equal settings look different. An 8-byte value is returned whole, because shifting
    // a 64-bit number by 64 is undefined.
    const uint8_t size = ubx::config_value_size(key);
    return size >= 8 ? value : value & ((uint64_t(1) << (8 * size)) - 1);
}

}  // namespace

// Each call tries at most one step, so the polls are spread out and their replies can be handled
// in between. Nothing here waits for a reply; the handlers below update the mask when one arrives.
void NV_GPS_UBLOX::_request_next_config()
{
    // With automatic configuration off, the walk does not move and no poll is sent. With too
    // little transmit space, the same step is tried on the next call.
    if (gps.auto_config() == 0 || port->txspace() < MIN_CONFIG_SPACE) {
        return;
    }
    // With PVT a receiver that keeps NAV-SOL on holds up nothing.
    if (_unconfigured_messages == CONFIG_RATE_SOL && havePvtMsg) {
        _unconfigured_messages = 0;
    }
    // The counter moves on before the step runs, because the default case of run_config_step
    // writes _next_message itself to wrap round. Advancing it afterwards would overwrite that. A
    // step that returns false is put back and tried again, so a poll that could not be sent is not
    // skipped.
    const uint8_t step = _next_message++;
    if (!run_config_step(step)) {
        _next_message = step;
    }
}

// True means that the walk may go on: the request went out, or there was nothing to ask. It does
// not mean that the setting is right, which is decided when the reply is compared. False keeps the
// walk on this step.
bool NV_GPS_UBLOX::run_config_step(uint8_t step)
{
    switch (step) {
    case STEP_PVT:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_PVT);
    case STEP_NAV_RATE:
        return _send_message(ubx::CLASS_CFG, ubx::CFG_RATE, nullptr, 0);
    case STEP_SOL:
        // The legacy messages stay in the walk when PVT is in use, since _verify_rate then wants
        // them at rate 0 and sends that when a reply shows another rate.
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_SOL);
    case STEP_PORT:
        // The port number is needed to read the per-port form of the message rate replies, see
        // handle_cfg_msg.
        return _request_port();
    case STEP_STATUS:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_STATUS);
    case STEP_POSLLH:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_POSLLH);
    case STEP_VELNED:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_VELNED);
    case STEP_TIMEGPS:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_TIMEGPS);
    case STEP_POLL_SVINFO:
        // NAV-SVINFO is polled just to learn the chip generation, so the step is passed over once
        // that is known from here or from MON-VER.
        return _hardware_generation != UBLOX_UNKNOWN_HARDWARE_GENERATION ||
               _send_message(ubx::CLASS_NAV, ubx::NAV_SVINFO, nullptr, 0);
    case STEP_POLL_SBAS:
        // There is no wanted value to compare a reply with, so the bit is cleared without a poll.
        if (gps._sbas_mode.get() == SBAS_LEAVE) {
            _unconfigured_messages &= ~CONFIG_SBAS;
            return true;
        }
        return _send_message(ubx::CLASS_CFG, ubx::CFG_SBAS, nullptr, 0);
    case STEP_POLL_NAV:
        return _send_message(ubx::CLASS_CFG, ubx::CFG_NAV5, nullptr, 0);
    case STEP_POLL_GNSS:
        return _send_message(ubx::CLASS_CFG, ubx::CFG_GNSS, nullptr, 0);
    case STEP_UNUSED:
        return true;
    case STEP_TMODE:
        // The survey mode is read by key, so a receiver without key access passes straight
        // through. For the others handle_valget checks the value.
        return !supports_valget() || _configure_valget(CFG_TMODE_MODE);
    case STEP_DOP:
        return _request_message_rate(ubx::CLASS_NAV, ubx::NAV_DOP);
    case STEP_MON_HW:
        return _request_message_rate(ubx::CLASS_MON, ubx::MON_HW);
    case STEP_MON_HW2:
        return _request_message_rate(ubx::CLASS_MON, ubx::MON_HW2);
    case STEP_RAW:
        // Both raw messages share CONFIG_RATE_RAW. With raw data off neither is polled and the bit
        // is dropped, so it cannot hold up the mask.
        return request_rate_or_clear(gps._raw_data.get() != 0, ubx::CLASS_RXM, ubx::RXM_RAW, CONFIG_RATE_RAW);
    case STEP_RAWX:
        return request_rate_or_clear(gps._raw_data.get() != 0, ubx::CLASS_RXM, ubx::RXM_RAWX, CONFIG_RATE_RAW);
    case STEP_VERSION:
        // The version is asked for until a MON-VER reply has been decoded, and only while
        // disarmed. If the vehicle is armed first, the bit is cleared without a version, so the
        // walk does not stay on this step.
        if (!_have_version && disarmed()) {
            return _request_version();
        }
        _unconfigured_messages &= ~CONFIG_VERSION;
        return true;
    case STEP_RTK_MOVBASE:
        return configure_moving_baseline();
    case STEP_TIM_TM2:
        // No request belongs to this step; dropping the bit lets the mask reach 0.
        _unconfigured_messages &= ~CONFIG_TIM_TM2;
        return true;
    case STEP_M10:
        // Other generations pass without touching CONFIG_M10, which handle_mon_ver sets when it
        // recognises an M10. The table is written to RAM and battery-backed RAM, not to flash.
        return _hardware_generation != UBLOX_M10 ||
               _configure_config_set(config_M10, count_of(config_M10), CONFIG_M10, LAYERS_RAM_BBR);
    case STEP_L5:
        if (!supports_l5) {
            return true;
        }
        // Both tables answer to the same bit. Turning the option off therefore writes the override
        // back to 0 rather than leaving the earlier value in the receiver.
        if ((gps.driver_options() & NV_GPS::DRV_OPTION_L5_OVERRIDE) != 0) {
            return _configure_config_set(config_L5_ovrd_ena, count_of(config_L5_ovrd_ena), CONFIG_L5, LAYERS_RAM_BBR);
        }
        return _configure_config_set(config_L5_ovrd_dis, count_of(config_L5_ovrd_dis), CONFIG_L5, LAYERS_RAM_BBR);
    default:
        // A step number past the last one lands here and starts the walk over, at the cost of one
        // call without a poll. It must return true, or _request_next_config would put the old step
        // number back and undo the wrap.
        _next_message = STEP_PVT;
        return true;
    }
}

// An unwanted message is settled by clearing its bit without asking the receiver. A wanted one is
// polled, and its bit is settled by _verify_rate.
bool NV_GPS_UBLOX::request_rate_or_clear(bool wanted, uint8_t msg_class, uint8_t msg_id, uint32_t bit)
{
    if (!wanted) {
        _unconfigured_messages &= ~bit;
        return true;
    }
    return _request_message_rate(msg_class, msg_id);
}

// The role picks the table and the driver option picks the port. Receivers without key access, and
// roles outside a moving-baseline pair, have nothing to set and return true. Unlike the M10 and L5
// tables, these go to flash as well.
bool NV_GPS_UBLOX::configure_moving_baseline()
{
    if (!supports_valget()) {
        return true;
    }
    // The same option is read for the base and for the rover, so with it set both use the UART2
    // tables.
    const bool uart2 = (gps.driver_options() & NV_GPS::DRV_OPTION_MB_UART2) != 0;
    switch (role) {
    case NV_GPS::GPS_ROLE_MB_BASE:
        return uart2 ? _configure_config_set(config_MB_Base_uart2, count_of(config_MB_Base_uart2), CONFIG_RTK_MOVBASE,
                                             LAYERS_ALL)
                     : _configure_config_set(config_MB_Base_uart1, count_of(config_MB_Base_uart1), CONFIG_RTK_MOVBASE,
                                             LAYERS_ALL);
    case NV_GPS::GPS_ROLE_MB_ROVER:
        return uart2 ? _configure_config_set(config_MB_Rover_uart2, count_of(config_MB_Rover_uart2),
                                             CONFIG_RTK_MOVBASE, LAYERS_ALL)
                     : _configure_config_set(config_MB_Rover_uart1, count_of(config_MB_Rover_uart1),
                                             CONFIG_RTK_MOVBASE, LAYERS_ALL);
    default:
        return true;
    }
}

// This compares the reported rate with the wanted one, and either clears the message's bit or
// sends the wanted rate and sets the bit. With PVT present and NAV-SOL reported at 1, wanted is 0:
// rate 0 is sent and CONFIG_RATE_SOL set, and a later poll that reads back 0 clears it.
void NV_GPS_UBLOX::_verify_rate(uint8_t msg_class, uint8_t msg_id, uint8_t rate)
{
    // The legacy fix messages are wanted only from a receiver without PVT.
    const uint8_t legacy = havePvtMsg ? 0 : 1;
    uint8_t wanted;
    uint32_t bit;
    // Class and id are joined into one 16-bit label so that a single switch can tell the messages
    // apart. NAV-PVT, class 0x01 and id 0x07, becomes 0x0107.
    switch ((uint16_t(msg_class) << 8) | msg_id) {
    case (ubx::CLASS_NAV << 8) | ubx::NAV_POSLLH:
        wanted = legacy;
        bit = CONFIG_RATE_POSLLH;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_STATUS:
        wanted = legacy;
        bit = CONFIG_RATE_STATUS;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_SOL:
        wanted = legacy;
        bit = CONFIG_RATE_SOL;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_VELNED:
        wanted = legacy;
        bit = CONFIG_RATE_VELNED;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_DOP:
        wanted = 1;
        bit = CONFIG_RATE_DOP;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_PVT:
        wanted = 1;
        bit = CONFIG_RATE_PVT;
        break;
    case (ubx::CLASS_NAV << 8) | ubx::NAV_TIMEGPS:
        wanted = RATE_TIMEGPS;
        bit = CONFIG_RATE_TIMEGPS;
        break;
    case (ubx::CLASS_MON << 8) | ubx::MON_HW:
        wanted = RATE_MON_HW;
        bit = CONFIG_RATE_MON_HW;
        break;
    case (ubx::CLASS_MON << 8) | ubx::MON_HW2:
        wanted = RATE_MON_HW;
        bit = CONFIG_RATE_MON_HW2;
        break;
    case (ubx::CLASS_RXM << 8) | ubx::RXM_RAW:
    case (ubx::CLASS_RXM << 8) | ubx::RXM_RAWX:
        // The parameter's value is itself the rate. RXM-RAW and RXM-RAWX use the same bit, so it
        // follows whichever reply was handled last.
        wanted = uint8_t(gps._raw_data.get());
        bit = CONFIG_RATE_RAW;
        break;
    default:
        // A message not listed here has no wanted rate, so neither the mask nor the receiver is
        // changed.
        return;
    }
    if (rate == wanted) {
        _unconfigured_messages &= ~bit;
        return;
    }
    // The bit is set even if it was clear before. That is how a later lap notices a receiver that
    // has lost its settings and puts it back among the unconfigured.
    _configure_message_rate(msg_class, msg_id, wanted);
    _unconfigured_messages |= bit;
    _cfg_needs_save = true;
}

// --- Replies --------------------------------------------------------------------------

void NV_GPS_UBLOX::handle_ack(const ubx::Fields &f)
{
    ubx::Ack ack;
    if (!ubx::decode(f, ack)) {
        return;
    }
    // The class and id inside an acknowledgement are those of the message being accepted, not of
    // the acknowledgement itself.
    if (ack.cls == ubx::CLASS_CFG) {
        switch (ack.id) {
        case ubx::CFG_NAV5:
            // The acceptance clears the bit that was set when the correction went out. A later
            // poll still compares the actual values and can set it again.
            _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
            break;
        case ubx::CFG_GNSS:
            _unconfigured_messages &= ~CONFIG_GNSS;
            break;
        case ubx::CFG_SBAS:
            _unconfigured_messages &= ~CONFIG_SBAS;
            break;
        case ubx::CFG_TP5:
            _unconfigured_messages &= ~CONFIG_TP5;
            break;
        case ubx::CFG_CFG:
            // An accepted save settles the changes so far. Any correction sent after this raises
            // _cfg_needs_save again.
            _cfg_saved = true;
            _cfg_needs_save = false;
            break;
        default:
            break;
        }
    } else if (ack.cls == ubx::CLASS_MON) {
        if (ack.id == ubx::MON_HW) {
            _unconfigured_messages &= ~CONFIG_RATE_MON_HW;
        } else if (ack.id == ubx::MON_HW2) {
            _unconfigured_messages &= ~CONFIG_RATE_MON_HW2;
        }
    }
}

void NV_GPS_UBLOX::handle_nak(const ubx::Fields &f)
{
    ubx::Ack nak;
    // Only a refused key read matters, and only while a table is being worked on. Other refusals
    // leave their bits as they are, to be polled again on a later lap.
    if (!ubx::decode(f, nak) || nak.cls != ubx::CLASS_CFG || nak.id != ubx::CFG_VALGET ||
        active_config.list == nullptr) {
        return;
    }
    // A refused request of all keys: ask for them one at a time. A refused single key is
    // one the receiver does not know, which needs no setting.
    if (active_config.fetch_index < 0) {
        // For a 21-entry table, the first refusal moves fetch_index from below 0 to 0 and asks for
        // entry 0 alone. If that is refused too, bit 0 counts as done and entry 1 is asked for.
        // After entry 20 the index is 21 and fetch_active_key sends nothing more.
        active_config.fetch_index = 0;
    } else {
        mark_active_key_done(uint8_t(active_config.fetch_index));
        active_config.fetch_index++;
    }
    fetch_active_key();
}

// This requests the entry at fetch_index. A negative index, meaning that all keys were asked for
// together, and an index past the end both send nothing, so callers may advance the index without
// checking it.
void NV_GPS_UBLOX::fetch_active_key()
{
    const int8_t i = active_config.fetch_index;
    if (i >= 0 && i < active_config.count) {
        _configure_valget(active_config.list[i].key);
    }
}

// The bit for the whole table is cleared only when each of its entries has been seen right or
// refused as unknown.
void NV_GPS_UBLOX::mark_active_key_done(uint8_t index)
{
    active_config.done_mask |= 1U << index;
    // Two entries give (1 << 2) - 1 = 3, so bits 0 and 1 must both be set. A shift by 32 is
    // undefined, so a full table of 32 takes all ones directly.
    const uint32_t all = active_config.count >= 32 ? ~0U : (1U << active_config.count) - 1;
    if ((active_config.done_mask & all) == all) {
        _unconfigured_messages &= ~active_config.unconfig_bit;
    }
}

void NV_GPS_UBLOX::handle_cfg(uint8_t msg_id, const ubx::Fields &f)
{
    switch (msg_id) {
    case ubx::CFG_PRT:
        // The port number kept here selects the rate that handle_cfg_msg reads.
        ubx::cfg_prt_port(f, _ublox_port);
        break;
    case ubx::CFG_MSG:
        handle_cfg_msg(f);
        break;
    case ubx::CFG_RATE:
        handle_cfg_rate(f);
        break;
    case ubx::CFG_NAV5:
        handle_cfg_nav5(f);
        break;
    case ubx::CFG_GNSS:
        // This handler takes no fields because it works directly on the parser's buffer.
        handle_cfg_gnss();
        break;
    case ubx::CFG_SBAS:
        handle_cfg_sbas(f);
        break;
    case ubx::CFG_VALGET:
        handle_valget(f);
        break;
    default:
        break;
    }
}

void NV_GPS_UBLOX::handle_cfg_msg(const ubx::Fields &f)
{
    constexpr uint16_t PER_PORT_LEN = 8;
    constexpr uint8_t RATES_AT = 2;
    uint8_t rate;
    // The 8-byte form holds class, id and then one rate for each of six ports. For port 1 the rate
    // is at 2 + 1 = 3. The shorter form has a single rate, at offset 2.
    if (f.length() == PER_PORT_LEN) {
        // Until the port is known there is no telling which of the six rates applies. The reply is
        // dropped and the port asked for; the rate is polled again on a later lap.
        if (_ublox_port > MAX_PORT_ID) {
            _request_port();
            return;
        }
        rate = f.u1(RATES_AT + _ublox_port);
    } else if (f.has(RATES_AT, 1)) {
        rate = f.u1(RATES_AT);
    } else {
        return;
    }
    _verify_rate(f.u1(0), f.u1(1), rate);
}

void NV_GPS_UBLOX::handle_cfg_rate(const ubx::Fields &f)
{
    ubx::CfgRate rate;
    if (!ubx::decode(f, rate)) {
        return;
    }
    // All three fields have to match: the interval wanted for this instance, one solution for each
    // measurement, and time reference 0. If one differs, _configure_rate is called and the bit
    // stays set until a later reply matches.
    if (rate.meas_rate_ms == gps._rate_ms[state.instance].get() && rate.nav_rate == 1 && rate.time_ref == 0) {
        _unconfigured_messages &= ~CONFIG_RATE_NAV;
        return;
    }
    _configure_rate();
    _unconfigured_messages |= CONFIG_RATE_NAV;
    _cfg_needs_save = true;
}

void NV_GPS_UBLOX::handle_cfg_nav5(const ubx::Fields &f)
{
    if (!f.has(0, ubx::CFG_NAV5_LEN)) {
        return;
    }
    // The corrections are made in a copy of the reply, so the fields that are not being changed go
    // back as they were received.
    uint8_t msg[ubx::CFG_NAV5_LEN];
    memcpy(msg, f.data(), sizeof(msg));
    uint16_t mask = 0;
    const int8_t navfilter = gps._navfilter.get();
    if (navfilter != NAVFILTER_LEAVE && msg[ubx::NAV5_DYN_MODEL] != uint8_t(navfilter)) {
        msg[ubx::NAV5_DYN_MODEL] = uint8_t(navfilter);
        mask |= ubx::NAV5_MASK_DYN;
    }
    const int8_t min_elev = gps._min_elevation.get();
    // The elevation is signed, so the byte must be converted before the comparison. A stored 0xF6
    // is -10; taken as 246 it would differ from a wanted -10 each time, and the correction would
    // be sent without end.
    if (min_elev != MIN_ELEV_LEAVE && int8_t(msg[ubx::NAV5_MIN_ELEV]) != min_elev) {
        msg[ubx::NAV5_MIN_ELEV] = uint8_t(min_elev);
        mask |= ubx::NAV5_MASK_MIN_EL;
    }
    // An empty mask means that both settings are either as wanted or left to the receiver.
    if (mask == 0) {
        _unconfigured_messages &= ~CONFIG_NAV_SETTINGS;
        return;
    }
    // Only the fields whose mask bits are set are applied.
    ubx::put_u2(msg, mask);
    _send_message(ubx::CLASS_CFG, ubx::CFG_NAV5, msg, sizeof(msg));
    _unconfigured_messages |= CONFIG_NAV_SETTINGS;
    _cfg_needs_save = true;
}

void NV_GPS_UBLOX::handle_cfg_gnss()
{
    // Mode 0 leaves the constellations as the receiver has them, so there is nothing to correct.
    const uint8_t mode = uint8_t(gps._gnss_mode[state.instance].get());
    if (mode == 0) {
        _unconfigured_messages &= ~CONFIG_GNSS;
        return;
    }
    uint16_t send_length;
    const bool limit_galileo = _hardware_generation < GALILEO_FULL_GENERATION;
    // There are three outcomes. True means that the payload now holds a changed configuration,
    // which is sent back from the same buffer. False with a length means that the receiver already
    // has the wanted one. False with length 0 leaves the bit as it was, so the question stays open
    // for the next poll.
    if (ubx::apply_gnss_mode(parser.payload(), parser.payload_length(), mode, limit_galileo, send_length)) {
        _send_message(ubx::CLASS_CFG, ubx::CFG_GNSS, parser.payload(), send_length);
        _unconfigured_messages |= CONFIG_GNSS;
        _cfg_needs_save = true;
    } else if (send_length > 0) {
        _unconfigured_messages &= ~CONFIG_GNSS;
    }
}

void NV_GPS_UBLOX::handle_cfg_sbas(const ubx::Fields &f)
{
    if (!f.has(0, ubx::CFG_SBAS_LEN)) {
        return;
    }
    const int8_t mode = gps._sbas_mode.get();
    // Only the first byte, the mode, is compared and replaced. The rest of the reply is returned
    // unchanged.
    if (mode == SBAS_LEAVE || f.u1(0) == uint8_t(mode)) {
        _unconfigured_messages &= ~CONFIG_SBAS;
        return;
    }
    uint8_t msg[ubx::CFG_SBAS_LEN];
    memcpy(msg, f.data(), sizeof(msg));
    msg[0] = uint8_t(mode);
    _send_message(ubx::CLASS_CFG, ubx::CFG_SBAS, msg, sizeof(msg));
    _unconfigured_messages |= CONFIG_SBAS;
    _cfg_needs_save = true;
}

void NV_GPS_UBLOX::handle_valget(const ubx::Fields &f)
{
    // One reply may carry many keys, so each is checked in turn, against the survey mode and
    // against the table being worked on.
    ubx::ConfigValues values(f);
    uint32_t key;
    uint64_t value;
    while (values.next(key, value)) {
        if (key == CFG_TMODE_MODE) {
            // A receiver surveying in or fixed in place would report no motion.
            if (value != 0) {
                // Writing 0 to all layers, flash included, keeps the receiver from returning to a
                // surveyed position after a restart. The bit clears when a later read shows 0.
                _configure_valset(CFG_TMODE_MODE, 0, LAYERS_ALL);
                _unconfigured_messages |= CONFIG_TMODE_MODE;
                _cfg_needs_save = true;
            } else {
                _unconfigured_messages &= ~CONFIG_TMODE_MODE;
            }
        }
        // A key outside the active table is ignored there, so the survey mode can pass through as
        // well.
        check_active_key(key, value);
    }
}

// This finds the key in the active table and either counts the entry as done or sends the wanted
// value. Replies can come in any order, since entries are matched by key and not by position.
void NV_GPS_UBLOX::check_active_key(uint32_t key, uint64_t value)
{
    if (active_config.list == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < active_config.count; i++) {
        const Entry &entry = active_config.list[i];
        if (entry.key != key) {
            continue;
        }
        if (value_of_size(key, value) != value_of_size(key, entry.value)) {
            _configure_valset(entry.key, entry.value, active_config.layers);
            _unconfigured_messages |= active_config.unconfig_bit;
            // The entry loses its done mark until a later reply shows the right value, so the
            // table cannot pass as finished on the strength of an earlier read.
            active_config.done_mask &= ~(1U << i);
        } else {
            mark_active_key_done(i);
        }
        // When keys are fetched singly, the answer to the current one triggers the request for the
        // next, even if a correction was just sent. When all were asked for together, fetch_index
        // is negative and never equals i.
        if (i == active_config.fetch_index) {
            active_config.fetch_index++;
            fetch_active_key();
        }
        // A key occurs once in each table, so the first match ends the search.
        return;
    }
}

void NV_GPS_UBLOX::handle_svinfo(const ubx::Fields &f)
{
    uint8_t generation;
    if (!ubx::svinfo_chip_generation(f, generation)) {
        return;
    }
    _hardware_generation = generation;
    if (generation == UBLOX_5 || generation == UBLOX_6) {
        // These chips have no constellation settings.
        _unconfigured_messages &= ~CONFIG_GNSS;
    }
    // This is only a console message; the generation found is kept and used all the same.
    if (generation == 0 || generation > UBLOX_M8) {
        console_printf("Wrong Ublox Hardware Version%u\n", unsigned(generation));
    }
    _unconfigured_messages &= ~CONFIG_VERSION;
    // Known once is enough.
    _configure_message_rate(ubx::CLASS_NAV, ubx::NAV_SVINFO, 0);
}

void NV_GPS_UBLOX::handle_mon_ver(const ubx::Fields &f)
{
    ubx::MonVer version;
    if (!ubx::decode(f, version)) {
        return;
    }
    // Both strings are printed and compared as C strings below, so they have to end with a zero
    // within these sizes.
    memcpy(_software_version, version.software, sizeof(_software_version));
    memcpy(_hardware_version, version.hardware, sizeof(_hardware_version));
    _have_version = true;
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "u-blox %d HW: %s SW: %s", state.instance + 1, _hardware_version,
                          _software_version);

    // F9 and M9 receivers share this hardware string and are told apart by the software string.
    // Only its first 10 characters are compared, so whatever follows the core number does not
    // matter.
    if (strcmp(_hardware_version, "00190000") == 0) {
        if (strncmp(_software_version, "EXT CORE 1", 10) == 0) {
            if (_hardware_generation != UBLOX_F9) {
                // A receiver just found may have been left surveying in.
                _unconfigured_messages |= CONFIG_TMODE_MODE;
            }
            _hardware_generation = UBLOX_F9;
        } else if (strncmp(_software_version, "EXT CORE 4", 10) == 0) {
            _hardware_generation = UBLOX_M9;
        }
    } else if (strcmp(_hardware_version, "000A0000") == 0) {
        // For an M10 the constellations come from the config_M10 table, so CONFIG_M10 takes the
        // place of CONFIG_GNSS in the mask.
        _hardware_generation = UBLOX_M10;
        _unconfigured_messages &= ~CONFIG_GNSS;
        _unconfigured_messages |= CONFIG_M10;
    }
    const bool newer = _hardware_generation == UBLOX_F9 || _hardware_generation == UBLOX_M9 ||
                       _hardware_generation == UBLOX_M10;
    // The extension text is searched only for the three newer generations. supports_l5 is what
    // lets STEP_L5 do its work, and CONFIG_L5 stays set until the chosen table has been confirmed.
    if (newer && ubx::mon_ver_extension_mentions(f, "L1L5")) {
        supports_l5 = true;
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "u-blox supports L5 Band");
        _unconfigured_messages |= CONFIG_L5;
    }
}
