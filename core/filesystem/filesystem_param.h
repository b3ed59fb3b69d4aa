#pragma once

// "@PARAM/param.pck": every parameter in one compact file, generated while it is read;
// the same format written to the file sets many parameters at once.
//
// Header (little-endian): magic 0x671B (0x671C with defaults), number of entries, and
// the total parameter count (download) or the file length (upload). Each entry: type and
// flags byte, name-lengths byte (shared prefix count, suffix length - 1), the name
// suffix, the value, and with the default flag the default. In downloads zero bytes may
// pad an entry so that its last field does not straddle a block of the client's read
// size.

#include <stdint.h>

#include "core/common/expanding_string.h"
#include "core/filesystem/filesystem_backend.h"
#include "core/param/param.h"

class NV_Filesystem_Param : public NV_Filesystem_Backend {
public:
    static constexpr uint16_t MAGIC = 0x671B;
    static constexpr uint16_t MAGIC_WITH_DEFAULTS = 0x671C;
    static constexpr uint8_t HEADER_SIZE = 6;
    static constexpr uint8_t FLAG_HAS_DEFAULT = 1U << 4;
    static constexpr uint32_t MAX_UPLOAD_SIZE = 65535;  // what the header's length field can hold

    int open(const char *path, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buffer, uint32_t count) override;
    int32_t write(int fd, const void *data, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *path, NV_Stat *st) override;

    static bool check_file_name(const char *name);

private:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t NAME_SIZE = NV_Param::MAX_NAME_SIZE;
    // Largest entry: padding, type, lengths, 16 name characters, value and default.
    static constexpr uint8_t MAX_ENTRY_SIZE = 3 + 2 + NAME_SIZE + 4 + 4;

    struct Cursor {
        NV_Param::ParamToken token;
        NV_Param *param;  // the parameter to pack next, null at the end of the list
        nv_var_type type;
        float default_value;
        uint32_t data_ofs;  // bytes after the header produced so far
        char last_name[NAME_SIZE + 1];
        uint8_t trailer[MAX_ENTRY_SIZE];  // produced bytes not yet delivered
        uint8_t trailer_len;
        uint16_t idx;  // entries produced since `start`
        uint32_t position() const { return data_ofs - trailer_len; }
    };

    struct File {
        bool open;
        bool with_defaults;
        uint16_t read_size;
        uint16_t start;
        uint16_t count;
        uint32_t file_ofs;
        uint32_t file_size;  // 0 until the end has been reached
        Cursor *cursors;     // two, for downloads
        ExpandingString *upload;
    };

    File *file_of(int fd);
    static bool parse_query(const char *query, File &f);
    void restart(const File &f, Cursor &c);
    bool at_end(const File &f, const Cursor &c) const;
    uint8_t pack_entry(const File &f, Cursor &c, uint8_t *out);
    uint32_t deliver(const File &f, Cursor &c, uint8_t *out, uint32_t room, bool &end);
    bool seek_cursor(const File &f, Cursor &c, uint32_t data_ofs);
    uint32_t read_header(const File &f, uint8_t *out, uint32_t room, bool &error);
    static bool param_upload_parse(const ExpandingString &upload, bool apply, bool &retry);
    static bool finish_upload(const ExpandingString &upload);

    File files[MAX_OPEN_FILES] = {};
};
