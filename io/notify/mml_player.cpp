/*
 * Turns tune text into timed notes and silences without blocking. play starts the first step, and
 * update calls next_action whenever the current wait has run out. next_action first plays the gap
 * owed by the last note, then lets read_to_note apply settings from the text until it meets a
 * note, a rest or the end. The text is parsed as it plays, so a mistake stops the tune only when
 * it is reached.
 */
#include "io/notify/mml_player.h"

#include <math.h>

#include "board/hal/system.h"

namespace {
constexpr uint8_t MAX_OCTAVE = 6;
constexpr uint8_t MAX_NOTE = 84;
constexpr uint8_t MIN_TEMPO = 32;
// Semitones of A to G above C.
constexpr uint8_t NOTE_TAB[] = {9, 11, 0, 2, 4, 5, 7};
constexpr float A5_HZ = 880.0f;
// Note numbers count semitones from 1, the C of octave 0. The A of octave 3 is 9 + 36 + 1 = 46.
constexpr uint8_t A5_NOTE = 46;
constexpr float MIN_HZ = 10.0f;
constexpr float MAX_HZ = 22000.0f;

float limit(float value, float low, float high)
{
    return value < low ? low : (value > high ? high : value);
}

// A length with its dots: each dot adds half of what the one before added.
float dotted(float duration, uint8_t dots)
{
    // With two dots, 0.5 s becomes 0.5 + 0.25 + 0.125 = 0.875 s.
    float extension = duration * 0.5f;
    for (uint8_t i = 0; i < dots; i++) {
        duration += extension;
        extension *= 0.5f;
    }
    return duration;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
}  // namespace

void MMLPlayer::reset()
{
    // The volume percentage is left alone, as it is a setting of the player and not of the tune.
    octave = 4;
    tempo = 120;
    default_length = 4;
    volume = 255;
    mode = NoteMode::normal;
    repeat = false;
    silence_pending_s = 0.0f;
    position = 0;
}

void MMLPlayer::play(const char *new_text)
{
    stop();
    text = new_text;
    reset();
    // Set before next_action, which may clear it again at once, for example when the text is
    // empty.
    is_playing = true;
    next_action();
}

void MMLPlayer::stop()
{
    is_playing = false;
    output.tone(0.0f, 0.0f, 0);
}

void MMLPlayer::update()
{
    // The unsigned difference stays right when the microsecond counter wraps.
    if (is_playing && NV_HAL::micros() - wait_start_us >= wait_us) {
        next_action();
    }
}

void MMLPlayer::start_silence(float duration_s)
{
    wait_start_us = NV_HAL::micros();
    wait_us = uint32_t(duration_s * 1e6f);
    output.tone(0.0f, 0.0f, 0);
}

void MMLPlayer::start_note(float duration_s, float frequency_hz, float note_volume)
{
    wait_start_us = NV_HAL::micros();
    wait_us = uint32_t(duration_s * 1e6f);
    output.tone(frequency_hz, note_volume, uint32_t(duration_s * 1000.0f));
    output.beep(frequency_hz, duration_s);
}

char MMLPlayer::peek_char()
{
    // Skipping spaces moves position itself, so afterwards it points at the character returned and
    // callers can consume that with a plain position++.
    while (is_space(text[position])) {
        position++;
    }
    const char c = text[position];
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

char MMLPlayer::next_char()
{
    const char c = peek_char();
    // The terminator is not consumed, so reading on at the end keeps returning it and never runs
    // past the text.
    if (c != '\0') {
        position++;
    }
    return c;
}

uint8_t MMLPlayer::next_number()
{
    // Without digits the result is 0, which each command treats in its own way. Spaces between
    // digits are skipped, so "1 6" reads as 16.
    uint32_t n = 0;
    for (char c = peek_char(); c >= '0' && c <= '9'; c = peek_char()) {
        n = n * 10 + uint32_t(c - '0');
        if (n > 255) {
            n = 255;  // every number of the language fits a byte
        }
        position++;
    }
    return uint8_t(n);
}

uint8_t MMLPlayer::next_dots()
{
    uint8_t dots = 0;
    while (peek_char() == '.') {
        position++;
        dots++;
    }
    return dots;
}

float MMLPlayer::rest_duration(uint8_t length, uint8_t dots) const
{
    // A rest without a length, or with 0, lasts a whole note and avoids a division by zero.
    if (length == 0) {
        length = 1;
    }
    // 240 / tempo is four beats in seconds: at tempo 120 a length of 4 gives 0.5 s.
    return dotted(240.0f / float(tempo) / float(length), dots);
}

void MMLPlayer::next_action()
{
    // The gap after the last note comes before any more text is read.
    if (silence_pending_s > 0.0f) {
        start_silence(silence_pending_s);
        silence_pending_s = 0.0f;
        return;
    }
    uint8_t note = 0;
    uint8_t length = 0;
    // Here read_to_note has already started the rest, stopped the tune or set up the restart.
    if (!read_to_note(note, length)) {
        return;
    }
    // length is not 0: read_to_note replaces 0 by the default length, and L0 stops the tune.
    const float period = 240.0f / float(tempo) / float(length);
    switch (mode) {
    case NoteMode::legato:
        silence_pending_s = 0.0f;
        break;
    case NoteMode::staccato:
        // The gap is taken out of the note: of 0.5 s, staccato sounds 0.375 s and normal 0.4375 s.
        silence_pending_s = period / 4.0f;
        break;
    case NoteMode::normal:
        silence_pending_s = period / 8.0f;
        break;
    }
    // Dots lengthen the sounding part only; the gap keeps its size.
    const float duration = dotted(period - silence_pending_s, next_dots());
    // Twelve numbers make an octave: note 58 gives 880 * 2 = 1760 Hz.
    const float frequency = limit(A5_HZ * powf(2.0f, float(int(note) - A5_NOTE) / 12.0f), MIN_HZ, MAX_HZ);
    const float note_volume = limit(volume_percent / 100.0f * float(volume) / 255.0f, 0.0f, 1.0f);
    start_note(duration, frequency, note_volume);
}

bool MMLPlayer::read_to_note(uint8_t &note, uint8_t &length)
{
    for (;;) {
        const char c = next_char();
        switch (c) {
        case '\0':
            if (repeat) {
                // From the top at the next tick, so a tune without notes cannot spin.
                reset();
                // reset has just cleared the flag, so it is set again to keep the tune looping.
                repeat = true;
                wait_start_us = NV_HAL::micros();
                wait_us = 0;
            } else {
                stop();
            }
            return false;
        case '<':
            if (octave > 0) {
                octave--;
            }
            break;
        case '>':
            if (octave < MAX_OCTAVE) {
                octave++;
            }
            break;
        case 'O': {
            const uint8_t n = next_number();
            octave = n < MAX_OCTAVE ? n : MAX_OCTAVE;
            break;
        }
        case 'L':
            default_length = next_number();
            if (default_length == 0) {
                stop();
                return false;
            }
            break;
        case 'T':
            tempo = next_number();
            if (tempo < MIN_TEMPO) {
                stop();
                return false;
            }
            break;
        case 'V':
            volume = next_number();
            break;
        case 'M':
            switch (next_char()) {
            case 'B':
                repeat = true;
                break;
            case 'F':
                repeat = false;
                break;
            case 'L':
                mode = NoteMode::legato;
                break;
            case 'N':
                mode = NoteMode::normal;
                break;
            case 'S':
                mode = NoteMode::staccato;
                break;
            default:
                stop();
                return false;
            }
            break;
        case 'P':
        case 'R': {
            const uint8_t rest_length = next_number();
            start_silence(rest_duration(rest_length, next_dots()));
            return false;
        }
        case 'N':
            note = next_number();
            if (note > MAX_NOTE) {
                stop();
                return false;
            }
            if (note == 0) {
                start_silence(rest_duration(default_length, next_dots()));
                return false;
            }
            length = default_length;
            return true;
        default:
            if (c < 'A' || c > 'G') {
                stop();
                return false;
            }
            // C in octave 4 is 0 + 48 + 1 = 49; the highest, B in octave 6, is 11 + 72 + 1 = 84,
            // which is MAX_NOTE.
            note = uint8_t(NOTE_TAB[c - 'A'] + 12 * octave + 1);
            if (peek_char() == '#' || peek_char() == '+') {
                position++;
                // At either end of the range the sign is consumed but the note stays as it is.
                if (note <= MAX_NOTE - 1) {
                    note++;
                }
            } else if (peek_char() == '-') {
                position++;
                if (note > 1) {
                    note--;
                }
            }
            // Any dots stay in the text for next_action, which reads them right after this
            // returns.
            length = next_number();
            if (length == 0) {
                length = default_length;
            }
            return true;
        }
    }
}
