// libFuzzer target of the tune player, which plays the text of a ground station's
// PLAY_TUNE. The first input byte is NTF_BUZZ_VOLUME (as a signed byte); the rest, cut
// to the tone alarm's 99 characters, is the tune. The player then runs at 1 kHz until
// it stops or for 20 s, and everything it sounds must be a tone the board can make.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cmath>

#include "board/hal/system.h"
#include "io/notify/mml_player.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

uint64_t now_us = 1000000;

struct Output : MMLPlayer::Output {
    void tone(float frequency_hz, float volume, uint32_t duration_ms) override
    {
        require(frequency_hz == 0.0f || (frequency_hz >= 10.0f && frequency_hz <= 22000.0f));
        require(volume >= 0.0f && volume <= 1.0f);
        require(duration_ms <= 240000);
    }
    void beep(float frequency_hz, float duration_s) override
    {
        require(frequency_hz >= 10.0f && frequency_hz <= 22000.0f);
        require(std::isfinite(duration_s) && duration_s >= 0.0f);
    }
};

}  // namespace

uint32_t NV_HAL::micros()
{
    return uint32_t(now_us);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    char tune[100];
    const size_t length = size - 1 < sizeof(tune) - 1 ? size - 1 : sizeof(tune) - 1;
    memcpy(tune, data + 1, length);
    tune[length] = '\0';

    Output output;
    MMLPlayer player(output);
    player.set_volume_percent(float(int8_t(data[0])));
    player.play(tune);
    for (int ms = 0; ms < 20000 && player.playing(); ms++) {
        now_us += 1000;
        player.update();
    }
    return 0;
}
