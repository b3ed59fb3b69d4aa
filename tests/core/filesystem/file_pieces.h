// Whole-file transfers through the file system in pieces of a chosen size, as the ground
// station's file transfer makes them.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/filesystem/filesystem.h"

namespace file_pieces {

// Writes `bytes` to the open file `fd` in pieces of `piece` bytes, stopping at the first
// refused write, and closes it: the result of the close, or -2 when a write was refused.
inline int write_and_close(int fd, const std::string &bytes, size_t piece)
{
    bool written = true;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        written = written && NV::FS().write(fd, bytes.data() + at, uint32_t(n)) == int32_t(n);
    }
    const int closed = NV::FS().close(fd);
    return written ? closed : -2;
}

// Reads the open file `fd` to its end in pieces of `piece` bytes and closes it; `last`
// receives what the final read returned (0 at the end of the file, -1 on an error).
inline std::string read_and_close(int fd, uint32_t piece, int32_t *last = nullptr)
{
    std::string out;
    std::vector<char> buf(piece);
    int32_t n;
    while ((n = NV::FS().read(fd, buf.data(), piece)) > 0) {
        out.append(buf.data(), size_t(n));
    }
    if (last != nullptr) {
        *last = n;
    }
    NV::FS().close(fd);
    return out;
}

}  // namespace file_pieces
