#pragma once

#include <stdint.h>

// Plays a tune written in the music macro language, one note or rest at a time, on the
// board's tone output, and as DroneCAN beeps when asked:
//   A-G note (then # or + sharp, - flat, a length, dots), N<n> note number (0 a rest),
//   P<n> or R<n> rest, L<n> default length, T<n> tempo (bpm), V<n> volume, O<n> octave,
//   < and > octave down and up, MN MS ML normal, staccato, legato, MB MF repeat on, off.
// Anything else stops the tune. `update` moves on when the current note or rest is over.
class MMLPlayer {
public:
    // What the player sounds on.
    class Output {
    public:
        // A frequency of 0 is silence.
        virtual void tone(float frequency_hz, float volume, uint32_t duration_ms) = 0;
        // The same note as a DroneCAN beep, when beeps go out.
        virtual void beep(float frequency_hz, float duration_s) = 0;

    protected:
        ~Output() = default;
    };

    explicit MMLPlayer(Output &output) : output(output) {}

    // Starts `text`, which must stay in place while it plays.
    void play(const char *text);
    void stop();
    // From the 1 kHz timer.
    void update();

    // NTF_BUZZ_VOLUME, in percent.
    void set_volume_percent(float percent) { volume_percent = percent; }
    bool playing() const { return is_playing; }

private:
    enum class NoteMode : uint8_t { normal, legato, staccato };

    void reset();
    void next_action();
    // Reads up to the next note: true with its number and length; false when a rest
    // began or the tune stopped or restarts instead.
    bool read_to_note(uint8_t &note, uint8_t &length);
    void start_silence(float duration_s);
    void start_note(float duration_s, float frequency_hz, float volume);
    char next_char();
    char peek_char();
    uint8_t next_number();
    uint8_t next_dots();
    float rest_duration(uint8_t length, uint8_t dots) const;

    Output &output;
    float volume_percent = 100.0f;

    bool is_playing = false;
    uint32_t wait_us = 0;
    uint32_t wait_start_us = 0;
    const char *text = nullptr;
    uint32_t position = 0;
    uint8_t tempo = 0;
    uint8_t default_length = 0;
    uint8_t volume = 0;
    uint8_t octave = 0;
    bool repeat = false;
    NoteMode mode = NoteMode::normal;
    float silence_pending_s = 0.0f;
};
