#pragma once

#include "core/filesystem/filesystem_backend.h"

// What the file system does for the link: it formats the card in the background, for the
// storage-format command. The vehicle installs it, so that the link links without the
// card's drivers.
class GCS_Filesystem {
public:
    // False when the format could not be started.
    virtual bool format() = 0;
    virtual NV_Filesystem_Backend::FormatStatus get_format_status() const = 0;

protected:
    ~GCS_Filesystem() = default;
};
