/*
 * Serves files to a ground station over the MAVLink file transfer. decode turns a payload into a
 * Packet, handle_request answers a repeat from the saved reply or hands the request to dispatch,
 * and push_reply sends what the handlers filled in. One file at most is open, described by _fd,
 * _mode and _current_session, so reads and writes need a successful open before them. File access
 * goes through _files, and time, sleeping and sending through _link.
 */
#include "gcs/gcs_ftp.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr uint8_t MAX_RENAME_FIRST_NAME = 237;
constexpr uint8_t NAME_END = GCS_FTP::DATA_SIZE - 1;  // names end at the last data byte
constexpr uint32_t CHUNK_OF_ZERO = GCS_FTP::DATA_SIZE;

// The length of the text at `s`, at most `max` (the board's C library has no strnlen).
size_t text_length(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        n++;
    }
    return n;
}

uint32_t get_u32(const uint8_t *p)
{
    // The lowest byte comes first, whatever the processor's own order: 0x10 0x27 0 0 gives 10000.
    // Each byte is widened before its shift so that the top one cannot overflow an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

}  // namespace

// --- Payload ---------------------------------------------------------------------------

void GCS_FTP::decode(const uint8_t payload[PAYLOAD_SIZE], Packet &packet)
{
    // The channel and the sender's ids are not in the payload, so the caller has to set them for
    // the reply to find its way. Opcodes are cast unchecked; dispatch deals with unknown values.
    packet.seq_number = uint16_t(payload[0] | payload[1] << 8);
    packet.session = payload[2];
    packet.opcode = Opcode(payload[3]);
    packet.size = payload[4];
    packet.req_opcode = Opcode(payload[5]);
    packet.burst_complete = payload[6] != 0;
    packet.offset = get_u32(payload + 8);
    memcpy(packet.data, payload + HEADER_SIZE, DATA_SIZE);
}

// Copies the whole data block whatever the size says, so a handler that reuses a packet has to
// clear old bytes itself.
void GCS_FTP::encode(const Packet &packet, uint8_t payload[PAYLOAD_SIZE])
{
    payload[0] = uint8_t(packet.seq_number);
    payload[1] = uint8_t(packet.seq_number >> 8);
    payload[2] = packet.session;
    payload[3] = uint8_t(packet.opcode);
    payload[4] = packet.size;
    payload[5] = uint8_t(packet.req_opcode);
    payload[6] = packet.burst_complete ? 1 : 0;
    payload[7] = 0;
    put_u32(payload + 8, packet.offset);
    memcpy(payload + HEADER_SIZE, packet.data, DATA_SIZE);
}

// --- Replies ---------------------------------------------------------------------------

void GCS_FTP::set_error(Packet &reply, Error error)
{
    reply.opcode = Opcode::Nack;
    reply.data[0] = uint8_t(error);
    reply.size = 1;
}

// Two errors have codes of their own; the rest travel as FailErrno with the errno in a second
// byte, cut to 8 bits.
void GCS_FTP::set_errno_error(Packet &reply, int error)
{
    if (error == NV_ENOENT) {
        set_error(reply, Error::FileNotFound);
    } else if (error == NV_EEXIST) {
        set_error(reply, Error::FileExists);
    } else {
        set_error(reply, Error::FailErrno);
        reply.data[1] = uint8_t(error);
        reply.size = 2;
    }
}

void GCS_FTP::set_u32(Packet &reply, uint32_t value)
{
    put_u32(reply.data, value);
    reply.size = 4;
}

// Blocks the caller while the link has no room, retrying until PUSH_TIMEOUT_MS has passed. After
// that the reply is dropped and the caller is not told.
void GCS_FTP::push_reply(Packet &reply)
{
    const uint32_t start = _link.now_ms();
    while (!_link.send_reply(reply)) {
        if (_link.now_ms() - start >= PUSH_TIMEOUT_MS) {
            return;
        }
        _link.sleep_ms(PUSH_RETRY_MS);
    }
    // The idle time that decides whether a session may be displaced counts from here, the last
    // reply that went out.
    _last_send_ms = reply.req_opcode == Opcode::TerminateSession ? 0 : _link.now_ms();
}

void GCS_FTP::prepare_reply(const Packet &request, Packet &reply) const
{
    reply = {};
    reply.chan = request.chan;
    reply.session = request.session;
    reply.sysid = request.sysid;
    reply.compid = request.compid;
    reply.req_opcode = request.opcode;
    // A reply bears the number after its request's; the cast makes 65535 wrap to 0.
    reply.seq_number = uint16_t(request.seq_number + 1);
}

// May be called with no file open. Session numbers arrive as one byte, so -1 matches no request
// and the next one goes through take_over_session.
void GCS_FTP::close_file()
{
    if (_fd != -1) {
        _files.close(_fd);
        _fd = -1;
    }
    _current_session = -1;
}

// --- Requests --------------------------------------------------------------------------

void GCS_FTP::handle_request(Packet &request)
{
    // The same sender repeating a request has probably lost the answer. If request 7 was answered
    // with number 8, a second 7 gets the saved reply again, so a rename or a write is not carried
    // out twice.
    if (_have_last_reply && request.session == _last_reply.session && request.sysid == _last_reply.sysid &&
        request.compid == _last_reply.compid && uint16_t(request.seq_number + 1) == _last_reply.seq_number) {
        push_reply(_last_reply);
        return;
    }
    Packet reply;
    prepare_reply(request, reply);
    // False means that nothing is to be sent, and the saved reply stays as it was.
    if (!dispatch(request, reply)) {
        return;
    }
    push_reply(reply);
    // After a burst this is its closing packet, the earlier ones having gone out already.
    _last_reply = reply;
    _have_last_reply = true;
}

// A request of another session than the one holding the file.
bool GCS_FTP::take_over_session(const Packet &request, Packet &reply)
{
    // Acknowledged without closing anything, so one session cannot end another's transfer this
    // way.
    if (request.opcode == Opcode::TerminateSession || request.opcode == Opcode::ResetSessions) {
        reply.opcode = Opcode::Ack;
        return false;
    }
    if (_fd != -1) {
        // The holder keeps its file while it has been answered recently; once idle for
        // SESSION_TIMEOUT_MS its file is closed and the newcomer goes on.
        if (_link.now_ms() - _last_send_ms < SESSION_TIMEOUT_MS) {
            set_error(reply, Error::InvalidSession);
            return false;
        }
        close_file();
    }
    return true;
}

// The name and its NUL lie within the data: a name filling all of it would be cut and
// could name another file.
bool GCS_FTP::valid_name(Packet &request)
{
    // The size must count the name without its NUL: "a.txt" needs size 5, and 6 is refused. This
    // also turns away empty names and names with a NUL inside.
    if (request.size == 0 || request.size >= DATA_SIZE ||
        text_length(reinterpret_cast<const char *>(request.data), DATA_SIZE) != request.size) {
        return false;
    }
    request.data[NAME_END] = 0;
    return true;
}

// Returns whether a reply is to be sent; errors count as replies too. The handlers rely on the
// size check made first, since they read and write up to request.size bytes of the data block.
bool GCS_FTP::dispatch(Packet &request, Packet &reply)
{
    if (request.size > DATA_SIZE) {
        set_error(reply, Error::InvalidDataSize);
        return true;
    }
    // On refusal take_over_session has already filled in the answer.
    if (request.session != _current_session && !take_over_session(request, reply)) {
        return true;
    }
    const char *name = reinterpret_cast<const char *>(request.data);
    switch (request.opcode) {
    case Opcode::None:
        reply.opcode = Opcode::Ack;
        return true;
    case Opcode::TerminateSession:
    case Opcode::ResetSessions:
        close_file();
        reply.opcode = Opcode::Ack;
        return true;
    case Opcode::ListDirectory:
        list_directory(request, reply);
        return true;
    case Opcode::OpenFileRO:
        open_read(request, reply);
        return true;
    case Opcode::ReadFile:
        read_file(request, reply);
        return true;
    case Opcode::CreateFile:
        open_write(request, reply, true);
        return true;
    case Opcode::OpenFileWO:
        open_write(request, reply, false);
        return true;
    case Opcode::WriteFile:
        write_file(request, reply);
        return true;
    case Opcode::RemoveFile:
    case Opcode::RemoveDirectory:
    case Opcode::CreateDirectory:
        if (!valid_name(request)) {
            set_error(reply, Error::InvalidDataSize);
        } else if ((request.opcode == Opcode::CreateDirectory ? _files.mkdir(name) : _files.unlink(name)) != 0) {
            set_errno_error(reply, errno);
        } else {
            reply.opcode = Opcode::Ack;
        }
        return true;
    case Opcode::Rename:
        rename(request, reply);
        return true;
    case Opcode::CalcFileCRC32:
        calc_crc(request, reply);
        return true;
    case Opcode::BurstReadFile:
        burst_read(request, reply);
        return true;
    case Opcode::Ack:
    case Opcode::Nack:
        // Answering an answer could keep two ends replying to each other without end.
        return false;
    }
    // Reached by opcodes that have no case above, as the switch has no default.
    _link.unsupported(uint8_t(request.opcode));
    set_error(reply, Error::Fail);
    return true;
}

void GCS_FTP::open_read(Packet &request, Packet &reply)
{
    if (_fd != -1) {
        // Even the session that holds the file is refused here until it has been idle for longer
        // than the timeout; then the old file gives way.
        if (_link.now_ms() - _last_send_ms <= SESSION_TIMEOUT_MS) {
            set_error(reply, Error::Fail);
            return;
        }
        close_file();
    }
    if (!valid_name(request)) {
        set_error(reply, Error::InvalidDataSize);
        return;
    }
    const char *name = reinterpret_cast<const char *>(request.data);
    NV_Stat st;
    // The size is needed for the reply, and asking first means a missing file is answered before
    // anything is opened.
    if (_files.stat(name, &st) != 0) {
        set_errno_error(reply, errno);
        return;
    }
    _fd = _files.open(name, NV_O_RDONLY);
    if (_fd == -1) {
        set_errno_error(reply, errno);
        return;
    }
    // Recorded only once the open has succeeded, so a failed one leaves no session in charge.
    _current_session = request.session;
    _mode = Mode::Read;
    reply.opcode = Opcode::Ack;
    set_u32(reply, st.size);
    static const char PARAM_FILE[] = "@PARAM/param.pck";
    // Compares only the beginning, without the NUL, so a name with something after it, such as
    // "@PARAM/param.pck?x", matches as well.
    if (strncmp(name, PARAM_FILE, sizeof(PARAM_FILE) - 1) == 0) {
        _link.banner_requested(request.chan);
    }
}

// Unlike open_read, this refuses whenever a file is still open, however long it has been idle.
// With create an existing file is emptied; without it the file must exist and its contents stay.
void GCS_FTP::open_write(Packet &request, Packet &reply, bool create)
{
    if (_fd != -1) {
        set_error(reply, Error::Fail);
        return;
    }
    if (!valid_name(request)) {
        set_error(reply, Error::InvalidDataSize);
        return;
    }
    const int flags = NV_O_WRONLY | (create ? NV_O_CREAT | NV_O_TRUNC : 0);
    _fd = _files.open(reinterpret_cast<const char *>(request.data), flags);
    if (_fd == -1) {
        set_errno_error(reply, errno);
        return;
    }
    _current_session = request.session;
    _mode = Mode::Write;
    reply.opcode = Opcode::Ack;
}

// An open file that was opened for reading.
bool GCS_FTP::readable(Packet &reply)
{
    // On false the error is already in the reply, so callers just return. FileNotFound here means
    // that no file is open.
    if (_fd == -1) {
        set_error(reply, Error::FileNotFound);
        return false;
    }
    if (_mode != Mode::Read) {
        set_error(reply, Error::Fail);
        return false;
    }
    return true;
}

void GCS_FTP::read_file(const Packet &request, Packet &reply)
{
    if (!readable(reply)) {
        return;
    }
    // Seeking for each request lets the ground station ask for pieces in any order and fetch a
    // lost one again.
    if (_files.lseek(_fd, int32_t(request.offset), NV_SEEK_SET) == -1) {
        set_errno_error(reply, errno);
        return;
    }
    const int32_t n = _files.read(_fd, reply.data, request.size);
    if (n < 0) {
        set_errno_error(reply, errno);
        return;
    }
    // Only an empty read is the end of the file; a short one is a normal reply whose size gives
    // the bytes read.
    if (n == 0) {
        set_error(reply, Error::EndOfFile);
        return;
    }
    reply.opcode = Opcode::Ack;
    reply.offset = request.offset;
    reply.size = uint8_t(n);
}

void GCS_FTP::write_file(const Packet &request, Packet &reply)
{
    if (_fd == -1) {
        set_error(reply, Error::FileNotFound);
        return;
    }
    if (_mode != Mode::Write) {
        set_error(reply, Error::Fail);
        return;
    }
    if (_files.lseek(_fd, int32_t(request.offset), NV_SEEK_SET) == -1) {
        set_errno_error(reply, errno);
        return;
    }
    const int32_t n = _files.write(_fd, request.data, request.size);
    // A short write sets no errno, so it is reported as full storage. The bytes that did fit
    // remain in the file.
    if (n != int32_t(request.size)) {
        set_errno_error(reply, n < 0 ? errno : NV_ENOSPC);
        return;
    }
    reply.opcode = Opcode::Ack;
    reply.offset = request.offset;
}

// The data holds both names with a NUL between them, and the size must match exactly: "a" to "bc"
// needs 1 + 1 + 2 = 4.
void GCS_FTP::rename(Packet &request, Packet &reply)
{
    request.data[NAME_END] = 0;
    const char *from = reinterpret_cast<const char *>(request.data);
    const size_t from_len = text_length(from, DATA_SIZE);
    const char *to = from + from_len + 1;
    // Measured only if the second name starts inside the data; otherwise the unsigned subtraction
    // could wrap and the search run past the end.
    const size_t to_len = from_len + 1 < DATA_SIZE ? text_length(to, DATA_SIZE - from_len - 1) : 0;
    if (from_len == 0 || from_len > MAX_RENAME_FIRST_NAME || to_len == 0 ||
        request.size != from_len + 1 + to_len) {
        set_error(reply, Error::InvalidDataSize);
        return;
    }
    if (_files.rename(from, to) != 0) {
        set_errno_error(reply, errno);
        return;
    }
    reply.opcode = Opcode::Ack;
}

// Works by name, so it needs no open file and does not move the position of one.
void GCS_FTP::calc_crc(Packet &request, Packet &reply)
{
    if (!valid_name(request)) {
        set_error(reply, Error::InvalidDataSize);
        return;
    }
    uint32_t checksum = 0;
    if (!_files.crc32(reinterpret_cast<const char *>(request.data), checksum)) {
        set_errno_error(reply, errno);
        return;
    }
    reply.opcode = Opcode::Ack;
    set_u32(reply, checksum);
}

// Sends every reply but the last itself and leaves that one to handle_request. Unless
// MAX_BURST_REPLIES comes first, 500 bytes in chunks of 200 give offsets 0, 200 and 400, then an
// EndOfFile error; for request 7 these are numbered 8 to 11.
void GCS_FTP::burst_read(const Packet &request, Packet &reply)
{
    if (!readable(reply)) {
        return;
    }
    if (_files.lseek(_fd, int32_t(request.offset), NV_SEEK_SET) == -1) {
        set_errno_error(reply, errno);
        return;
    }
    const uint8_t chunk = request.size == 0 ? uint8_t(CHUNK_OF_ZERO) : request.size;
    const uint32_t pause_ms = _link.burst_pause_ms(request.chan, chunk);
    uint32_t offset = request.offset;
    for (uint16_t i = 0; i < MAX_BURST_REPLIES; i++) {
        const int32_t n = _files.read(_fd, reply.data, chunk);
        if (n <= 0) {
            if (n < 0) {
                set_errno_error(reply, errno);
            } else {
                set_error(reply, Error::EndOfFile);
            }
            reply.burst_complete = true;
            return;
        }
        reply.opcode = Opcode::Ack;
        reply.offset = offset;
        reply.size = uint8_t(n);
        // At the limit the burst ends with data instead of an error, and the ground station has to
        // ask again from the next offset.
        reply.burst_complete = i == MAX_BURST_REPLIES - 1;
        offset += uint32_t(n);
        if (reply.burst_complete) {
            return;  // the caller sends the last reply
        }
        // A reply dropped on timeout does not stop the burst; the jump in offset shows the ground
        // station what to fetch again.
        push_reply(reply);
        if (pause_ms != 0) {
            _link.sleep_ms(pause_ms);
        }
        reply.seq_number++;
        // The next chunk may be shorter, and encode would send the old bytes behind it.
        memset(reply.data, 0, sizeof(reply.data));
    }
}

// --- Listing ---------------------------------------------------------------------------

int GCS_FTP::gen_dir_entry(char *dest, size_t space, const char *path, const NV_Dirent &entry)
{
    // Returns the length of the entry with its closing NUL counted, or -1 if it does not fit or
    // cannot be read. The %c prints that NUL: "a.bin" of 1200 bytes becomes F, the name, a tab and
    // 1200, so 1 + 5 + 1 + 4 + 1 = 12.
    if (space <= 2) {
        return -1;
    }
    if (entry.d_type == NV_DT_DIR) {
        const int n = snprintf(dest, space, "D%s%c", entry.d_name, 0);
        return n < 0 || size_t(n) >= space ? -1 : n;
    }
    char full[DATA_SIZE + sizeof(entry.d_name) + 2];
    const size_t len = strlen(path);
    // Adds a slash only where the path lacks one, to build the full name that stat needs for the
    // size.
    const char *sep = len > 0 && path[len - 1] == '/' ? "" : "/";
    if (snprintf(full, sizeof(full), "%s%s%s", path, sep, entry.d_name) >= int(sizeof(full))) {
        return -1;
    }
    NV_Stat st;
    if (_files.stat(full, &st) != 0) {
        return -1;
    }
    const int n = snprintf(dest, space, "F%s\t%u%c", entry.d_name, unsigned(st.size), 0);
    return n < 0 || size_t(n) >= space ? -1 : n;
}

// The offset counts entries, not bytes: 10 means that ten entries have been received. The
// directory is read from the start for each request, so the listing is consistent only if the
// order stays the same in between.
void GCS_FTP::list_directory(Packet &request, Packet &reply)
{
    if (!valid_name(request)) {
        set_error(reply, Error::InvalidDataSize);
        return;
    }
    const char *path = reinterpret_cast<const char *>(request.data);
    void *dir = _files.opendir(path);
    if (dir == nullptr) {
        set_errno_error(reply, errno);
        return;
    }
    // The 16 extra bytes cover the F, the tab, up to ten digits of size and the NULs.
    char entry_text[sizeof(NV_Dirent::d_name) + 16];
    uint32_t skip = request.offset;
    size_t used = 0;
    NV_Dirent *entry;
    while ((entry = _files.readdir(dir)) != nullptr) {
        const int n = gen_dir_entry(entry_text, sizeof(entry_text), path, *entry);
        // Entries that cannot be described are left out before the skip count, so the offset
        // counts only those that were or could be sent.
        if (n < 0) {
            continue;
        }
        if (skip > 0) {
            skip--;
            continue;
        }
        // Every entry is followed by a second NUL; one that would end past the last data
        // byte waits for the next request.
        if (used + size_t(n) + 1 > DATA_SIZE) {
            break;
        }
        memcpy(reply.data + used, entry_text, size_t(n));
        used += size_t(n) + 1;
    }
    _files.closedir(dir);
    // An empty directory or an offset past the last entry ends up here, which tells the ground
    // station that the listing is complete.
    if (used == 0) {
        set_error(reply, Error::EndOfFile);
        return;
    }
    memset(reply.data + used, 0, DATA_SIZE - used);
    reply.opcode = Opcode::Ack;
    reply.size = uint8_t(used);
}
