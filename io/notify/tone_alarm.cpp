/*
 * Chooses tunes from changes in the notification flags and from events, and feeds them to the tune
 * player. update() compares the flags with the copy in `seen` and starts stock tunes through
 * play_tone(), which records what is playing and hands the text to play_tune(). The timer callback
 * steps the player, whose notes come back through tone() to the board's buzzer and beep() to
 * DroneCAN. play_tune() and timer() share the player and take the same semaphore. init() has to
 * succeed before tunes advance, because it registers the timer.
 */
#include "io/notify/tone_alarm.h"

#include <string.h>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "can/manager/dronecan.h"
#include "core/filesystem/filesystem.h"
#include "io/notify/notify.h"

// Indexed by the Tune enum, so the entries must stay in the order of its numbers. The second field
// marks a tune that check_cont_tone() brings back after an interruption.
const NV_ToneAlarm::StockTune NV_ToneAlarm::tunes[TUNE_COUNT] = {
    {"MFT200L4<<<B#A#2", false},
    {"MFT100L4>B#A#2P8B#A#2", false},
    {"MFT200L4<B#", false},
    {"MFT100L4>B#", false},
    {"MFT200L4<A#B#", false},
    {"MFT100L4>A#B#", false},
    {"MFT100L4>G#6A#6B#4", false},
    {"MFT200L4<G#6A#6B#4", false},
    {"MFT100L4>A#A#A#A#", false},
    {"MNT75L1O2G", false},
    {"MFT200L8G>C3", false},
    {"MBT200L2A-G-A-G-A-G-", true},
    {"MBT200>A#1", true},
    {"MBNT255>A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8A#8", true},
    {"MBNT255<C16P2", true},
    {"MBNT90L4O2A#O3DFN0N0N0", true},
    {"MFT100L8>B", false},
    {"MFT100L8>BB", false},
    {"MFT100L8>BBB", false},
    {"MFT100L8>BBBB", false},
    {"MFT100L8>BBBBB", false},
    {"MFT100L8>BBBBBB", false},
    {"MFT100L8>BBBBBBB", false},
    {"MFT100L20>C#D#", false},
    {"MFT100L10DBDB>", false},
    {"MFT100L10>BBBBBBBB", false},
    {"MBT255L8>A+AA-", true},
    {"MFMST200L32O3ceP32cdP32ceP32c<c>c<cccP8L32>c>c<P32<c<c", false},
    {"MFT200L4<B#4A#6G#6", false},
    {"MFT240L8O4aO5dcO4aO5dcO4aO5dcL16dcdcdcdc", false},
    {"MNBGG", false},
    {"MBNT255>A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8P8A#8A#8A#8A#8", true},
};

NV_ToneAlarm::NV_ToneAlarm() : player(*this) {}

bool NV_ToneAlarm::init()
{
    const int8_t types = pNotify->get_buzzer_types();
    if (types == 0 || !hal.util->toneAlarm_init(uint8_t(types))) {
        return false;
    }
    // Arming and battery failsafe start from their present state, so a state that already holds at
    // start-up plays nothing.
    seen.armed = NV_Notify::flags.armed;
    seen.battery_failsafe = NV_Notify::flags.battery_failsafe;
    // Starting from true means checks that already pass play nothing. If they do not pass yet, the
    // first update sees a silent fall, and READY_QUIET follows when they do pass.
    seen.prearm_passed = true;
    continuous = NO_TUNE;
    hal.scheduler->register_timer_process(FUNCTOR_BIND_MEMBER(&NV_ToneAlarm::timer, NV_ToneAlarm));
    NV_Stat st;
    play_tone(NV::FS().stat(STORAGE_DIRECTORY, &st) == 0 ? STARTUP : NO_CARD);
    return true;
}

void NV_ToneAlarm::tone(float frequency_hz, float volume, uint32_t duration_ms)
{
    hal.util->toneAlarm_set_buzzer_tone(frequency_hz, volume, duration_ms);
}

void NV_ToneAlarm::beep(float frequency_hz, float duration_s)
{
    if ((pNotify->get_buzzer_types() & TYPE_DRONECAN) == 0) {
        return;
    }
    NV_DroneCAN *dronecan = NV_DroneCAN::get_dronecan(0);
    if (dronecan != nullptr) {
        dronecan->broadcast_beep({frequency_hz, duration_s});
    }
}

void NV_ToneAlarm::timer()
{
    WITH_SEMAPHORE(sem);
    player.set_volume_percent(float(pNotify->get_buzz_volume()));
    player.update();
}

void NV_ToneAlarm::play_tune(const char *text)
{
    WITH_SEMAPHORE(sem);
    // Stopped and refilled under the semaphore, so the timer thread cannot step the player while
    // the text is being replaced.
    player.stop();
    // strncpy writes no terminator when the text fills the space, hence the explicit one below. A
    // text of 120 characters is cut to 99.
    strncpy(tune_buffer, text, sizeof(tune_buffer) - 1);
    tune_buffer[sizeof(tune_buffer) - 1] = '\0';
    player.set_volume_percent(float(pNotify->get_buzz_volume()));
    player.play(tune_buffer);
}

void NV_ToneAlarm::play_tone(uint8_t index)
{
    tune_start_ms = NV_HAL::millis();
    playing = index;
    // A tune that is not continuous leaves `continuous` alone, which is how the interrupted one is
    // remembered. The index is not checked and must be below TUNE_COUNT.
    if (tunes[index].continuous) {
        continuous = index;
    }
    play_tune(tunes[index].text);
}

void NV_ToneAlarm::stop_cont_tone()
{
    // Silences the player only if the continuous tune was the last one started. Otherwise the
    // other tune plays on, and just the comeback is cancelled.
    if (continuous == playing) {
        play_tune("");
        playing = NO_TUNE;
    }
    continuous = NO_TUNE;
}

void NV_ToneAlarm::check_cont_tone()
{
    // The wait runs from the start of the interrupting tune, not its end. If BATTERY_ALERT is
    // interrupted at 5000 ms, it starts again at the first update from 7000 ms on, and a further
    // tune in between starts the wait anew.
    if (continuous != NO_TUNE && continuous != playing &&
        NV_HAL::millis() - tune_start_ms >= CONTINUOUS_RESTART_MS) {
        play_tone(continuous);
    }
}

void NV_ToneAlarm::update()
{
    // `seen` stands still while the buzzer is off, so a flag that still differs when it is turned
    // on again plays its tune then.
    if (pNotify->get_buzzer_types() == 0) {
        return;
    }
    // Runs first so that a tune for a new flag change or event replaces the restarted one.
    check_cont_tone();
    tunes_of_flags_and_events();
}

namespace {
// Runs `rose` or `fell` when `flag` differs from `seen`, which then follows it.
template <typename Rose, typename Fell>
void on_change(bool flag, bool &seen, Rose rose, Fell fell)
{
    if (flag == seen) {
        return;
    }
    seen = flag;
    if (flag) {
        rose();
    } else {
        fell();
    }
}
}  // namespace

// Several tunes in one update replace each other: the last one started is heard.
void NV_ToneAlarm::tunes_of_flags_and_events()
{
    const NV_Notify::notify_flags_and_values_type &f = NV_Notify::flags;
    const NV_Notify::notify_events_type e = NV_Notify::events;
    const auto nothing = [] {};
    const auto stop_continuous = [this] { stop_cont_tone(); };

    // A power-off request plays once for the whole boot, and nothing else then.
    if (f.power_off_pending) {
        if (!seen.power_off_pending) {
            play_tone(SHUTDOWN);
        }
        seen.power_off_pending = true;
        return;
    }

    // The calibration tune is started only to be noted as continuous; POSITIVE_QUIET replaces it
    // at once, and check_cont_tone() brings it in 2 s later. At the end it is stopped only if no
    // other continuous tune has taken its place.
    on_change(
        f.compass_cal_active, seen.compass_cal_active,
        [this] {
            play_tone(COMPASS_CALIBRATING);
            play_tone(POSITIVE_QUIET);
        },
        [this] {
            if (continuous == COMPASS_CALIBRATING) {
                stop_cont_tone();
            }
        });
    if (e.compass_cal_begun || e.compass_cal_cancelled) {
        play_tone(NEUTRAL_QUIET);
        return;
    }
    if (e.compass_cal_accepted) {
        play_tone(READY_QUIET);
        return;
    }
    if (e.compass_cal_failed) {
        play_tone(NEGATIVE_QUIET);
        return;
    }
    // Flag changes further down wait while calibration runs. They are not yet in `seen`, so those
    // that still differ play afterwards.
    if (f.compass_cal_active) {
        return;
    }

    if (f.armed && e.mission_done) {
        play_tone(READY_LOUD);
    }
    if (e.waypoint_reached) {
        play_tone(WAYPOINT_COMPLETE);
    }
    if (e.mode_changed) {
        play_tone(f.armed ? NEUTRAL_LOUD : NEUTRAL_QUIET);
    }
    if (e.mode_change_refused) {
        play_tone(f.armed ? NEGATIVE_LOUD : NEGATIVE_QUIET);
    }
    if (e.failsafe_mode_changed) {
        play_tone(ATTENTION_LOUD);
    }
    if (e.arm_failed) {
        play_tone(NEGATIVE_QUIET);
    }

    // The radio and ground-station failsafes: a warning on the ground, relief at the end.
    const auto failsafe_began = [&] {
        if (!f.armed) {
            play_tone(NEGATIVE_QUIET);
        }
    };
    const auto failsafe_ended = [&] { play_tone(f.armed ? POSITIVE_LOUD : POSITIVE_QUIET); };
    on_change(f.radio_failsafe, seen.radio_failsafe, failsafe_began, failsafe_ended);
    on_change(f.gcs_failsafe, seen.gcs_failsafe, failsafe_began, failsafe_ended);

    // A fall is announced only after a pass has been, so NOT_READY stays silent for checks that
    // have not passed since start-up.
    on_change(
        f.prearm_passed, seen.prearm_passed,
        [this] {
            play_tone(READY_QUIET);
            prearm_good_played = true;
        },
        [this] {
            if (prearm_good_played) {
                play_tone(NOT_READY);
            }
        });
    // On disarming, NEUTRAL_QUIET goes first, so stop_cont_tone() finds another tune playing,
    // leaves it alone and only forgets the continuous one.
    on_change(
        f.armed, seen.armed, [this] { play_tone(ARMING_WARNING); },
        [this] {
            play_tone(NEUTRAL_QUIET);
            stop_cont_tone();
        });
    // Placed after arming, so when both change in one update BATTERY_ALERT is heard over
    // ARMING_WARNING. The end of this failsafe stops nothing: the alarm lasts until disarming or
    // another flag's end stops it.
    on_change(f.battery_failsafe, seen.battery_failsafe, [this] { play_tone(BATTERY_ALERT); }, nothing);
    on_change(f.parachute_released, seen.parachute_released, [this] { play_tone(ATTENTION_LOUD); }, nothing);
    on_change(f.lost_vehicle_alarm, seen.lost_vehicle_alarm, [this] { play_tone(VEHICLE_LOST); }, stop_continuous);
    on_change(f.throw_pending, seen.throw_pending, [this] { play_tone(WAITING_FOR_THROW); }, stop_continuous);
    on_change(f.ekf_failsafe, seen.ekf_failsafe, [this] { play_tone(EKF_ALERT); }, nothing);
}
