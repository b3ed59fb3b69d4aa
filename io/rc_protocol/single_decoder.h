#pragma once

#include "board/hal/system.h"

// A decoder of which there is only one, reached through `get_singleton()` by the code
// that calls it from outside the front end; a second construction stops the system
// with `duplicate_text`.
template <typename Decoder>
class NV_RCProtocol_SingleDecoder {
public:
    static Decoder *get_singleton() { return _singleton; }

protected:
    // `self`: the decoder under construction.
    NV_RCProtocol_SingleDecoder(Decoder *self, const char *duplicate_text)
    {
        if (_singleton != nullptr) {
            NV_HAL::panic("%s", duplicate_text);
        }
        _singleton = self;
    }
    ~NV_RCProtocol_SingleDecoder() { _singleton = nullptr; }
    NV_RCProtocol_SingleDecoder(const NV_RCProtocol_SingleDecoder &) = delete;
    NV_RCProtocol_SingleDecoder &operator=(const NV_RCProtocol_SingleDecoder &) = delete;

private:
    static inline Decoder *_singleton = nullptr;
};
