/*
 * Holds a text command dialogue with a serial lidar and reads its distances as lines of text. Each
 * update() takes in the waiting lines, sets the status from them and sends the current step's
 * command, again and again until handle_reply() sees the answer and advance() moves on. The
 * dialogue's state is step and command_sent: silence longer than SILENCE_RESTART_MS takes it back
 * to the baud command, and once step is DONE nothing more is sent.
 */
#include "sensors/rangefinder/rangefinder_wasp.h"

#include <stdlib.h>
#include <string.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/math/math_util.h"

namespace {

// A lidar that sent no line for this long is configured again.
constexpr uint32_t SILENCE_RESTART_MS = 500;
constexpr uint32_t LOW_BAUD = 115200;
constexpr uint32_t HIGH_BAUD = 921600;
constexpr int16_t FRQ_MIN = 20;
constexpr int16_t FRQ_MAX_LOW_BAUD = 1440;
constexpr int16_t FRQ_MAX_HIGH_BAUD = 10000;
constexpr int16_t SETTING_MAX = 255;

// The name a reply starts with, by step; the baud command has none.
const char *const reply_names[] = {nullptr, "LBE", "FMT", "FRQ", "GO", "AUT", "THR", "MAVG", "MEDF", "AVG", "AUV"};

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RangeFinder_Wasp::var_info[] = {
    PARAM_ROW("WSP_MAVG", 1, NV_RangeFinder_Wasp, mavg, 4),
    PARAM_ROW("WSP_MEDF", 2, NV_RangeFinder_Wasp, medf, 4),
    PARAM_ROW("WSP_FRQ", 3, NV_RangeFinder_Wasp, frq, 20),
    PARAM_ROW("WSP_AVG", 4, NV_RangeFinder_Wasp, avg, 2),
    PARAM_ROW("WSP_THR", 5, NV_RangeFinder_Wasp, thr, -1),
    PARAM_ROW("WSP_BAUD", 6, NV_RangeFinder_Wasp, baud, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RangeFinder_Wasp::NV_RangeFinder_Wasp(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend_Serial(state_, params_)
{
    NV_Param::setup_object_defaults(this, var_info);
    state.var_info = var_info;
}

void NV_RangeFinder_Wasp::update()
{
    if (uart == nullptr) {
        return;
    }
    float distance_m;
    if (read_lines(distance_m)) {
        // The lidar filters its own readings: no minimum or maximum test.
        state.distance_m = distance_m;
        set_status(RangeFinder::Status::GOOD);
    } else {
        set_status(RangeFinder::Status::NO_DATA);
    }
    if (NV_HAL::millis() - state.last_reading_ms > SILENCE_RESTART_MS && step != Step::BAUD) {
        step = Step::BAUD;
        command_sent = false;
    }
    // The port may change speed only after the baud command has left at the old one; advance()
    // then opens it at the new speed.
    if (step == Step::BAUD && command_sent && !uart->tx_pending()) {
        advance();
    }
    send_command();
}

bool NV_RangeFinder_Wasp::read_lines(float &distance_m)
{
    float sum = 0.0f;
    uint16_t count = 0;
    for (uint32_t n = read_budget(); n > 0; n--) {
        uint8_t c;
        if (!uart->read(c)) {
            break;
        }
        if (!line.parse(c)) {
            continue;
        }
        // Replies and lines without a usable number also count as signs of life, so the dialogue
        // restarts only when no whole line arrives.
        state.last_reading_ms = NV_HAL::millis();
        if (is_letter(line.line()[0])) {
            handle_reply(line.line());
            continue;
        }
        const float value = strtof(line.line(), nullptr);
        // Drops zero, negative, NaN and infinite values: lines of 1.5, 0 and 2.5 give a mean of
        // 2.0.
        if (value > 0.0f && value < INFINITY) {
            sum += value;
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    distance_m = sum / float(count);
    return true;
}

void NV_RangeFinder_Wasp::handle_reply(const char *reply)
{
    // Must come before the lookup, because reply_names ends at AUV and has no entry for DONE.
    if (step == Step::DONE) {
        return;
    }
    const char *name = reply_names[uint8_t(step)];
    // Any reply ends the baud step: the lidar answers at its new speed, or not at all.
    if (name == nullptr || strncmp(reply, name, strlen(name)) == 0) {
        advance();
    }
}

void NV_RangeFinder_Wasp::advance()
{
    command_sent = false;
    step = Step(uint8_t(step) + 1);
    if (step == Step::LBE) {
        uart->begin(high_baud() ? HIGH_BAUD : LOW_BAUD);
    }
    // A negative threshold is not sent: AUT goes out as 1 and THR is skipped. With thr = 20 the
    // lidar gets AUT 0 and then THR 20.
    if (step == Step::THR && thr < 0) {
        step = Step::MAVG;
    }
}

// Parameters are read at the moment of sending, so a change made after DONE reaches the lidar only
// when silence restarts the dialogue.
void NV_RangeFinder_Wasp::send_command()
{
    switch (step) {
    case Step::BAUD:
        uart->printf(">BAUD %s\n", high_baud() ? "HIGH" : "LOW");
        break;
    case Step::LBE:
        uart->write(">LBE LITTLE\n");
        break;
    case Step::FMT:
        uart->write(">FMT ASCII\n");
        break;
    case Step::FRQ:
        // With frq = 2000 this sends 1440 at the low speed and 2000 at the high one.
        uart->printf(">FRQ %d\n", int(constrain_value<int16_t>(frq, FRQ_MIN,
                                                                 high_baud() ? FRQ_MAX_HIGH_BAUD : FRQ_MAX_LOW_BAUD)));
        break;
    case Step::GO:
        uart->write(">GO\n");
        break;
    case Step::AUT:
        uart->printf(">AUT %d\n", thr < 0 ? 1 : 0);
        break;
    case Step::THR:
        uart->printf(">THR %d\n", int(constrain_value<int16_t>(thr, 0, SETTING_MAX)));
        break;
    case Step::MAVG:
        uart->printf(">MAVG %d\n", int(constrain_value<int16_t>(mavg, 0, SETTING_MAX)));
        break;
    case Step::MEDF:
        uart->printf(">MEDF %d\n", int(constrain_value<int16_t>(medf, 0, SETTING_MAX)));
        break;
    case Step::AVG:
        uart->printf(">AVG %d\n", int(constrain_value<int16_t>(avg, 0, SETTING_MAX)));
        break;
    case Step::AUV:
        uart->write(">AUV 1\n");
        break;
    case Step::DONE:
        return;
    }
    command_sent = true;
}
