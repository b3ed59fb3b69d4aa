#pragma once

// The file-transfer protocol carried in FILE_TRANSFER_PROTOCOL messages: ground stations
// read, write, list, rename, remove and checksum files. One request at a time is turned
// into its replies here; the link queues the requests and runs this on a thread of its
// own, so that the main loop never waits for storage. One file can be open at a time,
// owned by one session.

#include <stddef.h>
#include <stdint.h>

#include "core/filesystem/posix_compat.h"
#include "platform/mavlink/mavlink_types.h"

class GCS_FTP {
public:
    static constexpr uint8_t DATA_SIZE = 239;
    // A reply that cannot be sent is given up after this long, so that a dead link does
    // not stall the transfer of every other link.
    static constexpr uint32_t PUSH_TIMEOUT_MS = 1000;
    static constexpr uint32_t PUSH_RETRY_MS = 2;
    // Another session may take over an open file after this long without a reply.
    static constexpr uint32_t SESSION_TIMEOUT_MS = 3000;
    static constexpr uint16_t MAX_BURST_REPLIES = 500;

    enum class Opcode : uint8_t {
        None = 0,
        TerminateSession = 1,
        ResetSessions = 2,
        ListDirectory = 3,
        OpenFileRO = 4,
        ReadFile = 5,
        CreateFile = 6,
        WriteFile = 7,
        RemoveFile = 8,
        CreateDirectory = 9,
        RemoveDirectory = 10,
        OpenFileWO = 11,
        Rename = 13,
        CalcFileCRC32 = 14,
        BurstReadFile = 15,
        Ack = 128,
        Nack = 129,
    };

    enum class Error : uint8_t {
        None = 0,
        Fail = 1,
        FailErrno = 2,
        InvalidDataSize = 3,
        InvalidSession = 4,
        EndOfFile = 6,
        FileExists = 8,
        FileNotFound = 10,
    };

    // One request or reply.
    struct Packet {
        uint32_t offset;
        mavlink_channel_t chan;
        uint16_t seq_number;
        Opcode opcode;
        Opcode req_opcode;
        bool burst_complete;
        uint8_t size;
        uint8_t session;
        uint8_t sysid;
        uint8_t compid;
        uint8_t data[DATA_SIZE];
    };

    // The payload of FILE_TRANSFER_PROTOCOL (after target network, system, component).
    static constexpr uint8_t PAYLOAD_SIZE = 251;
    static constexpr uint8_t HEADER_SIZE = 12;
    static void decode(const uint8_t payload[PAYLOAD_SIZE], Packet &packet);
    static void encode(const Packet &packet, uint8_t payload[PAYLOAD_SIZE]);

    // The file calls the worker makes; POSIX-like, -1 (or false, null) with errno set.
    class Files {
    public:
        virtual int open(const char *path, int flags) = 0;
        virtual int close(int fd) = 0;
        virtual int32_t read(int fd, void *buffer, uint32_t count) = 0;
        virtual int32_t write(int fd, const void *data, uint32_t count) = 0;
        virtual int32_t lseek(int fd, int32_t offset, int whence) = 0;
        virtual int stat(const char *path, NV_Stat *st) = 0;
        virtual int unlink(const char *path) = 0;
        virtual int mkdir(const char *path) = 0;
        virtual int rename(const char *old_path, const char *new_path) = 0;
        virtual void *opendir(const char *path) = 0;
        virtual NV_Dirent *readdir(void *dir) = 0;
        virtual int closedir(void *dir) = 0;
        virtual bool crc32(const char *path, uint32_t &checksum) = 0;

    protected:
        ~Files() = default;
    };

    // Where replies go, and the worker's clock.
    class Link {
    public:
        // One attempt: true when the reply went out.
        virtual bool send_reply(const Packet &reply) = 0;
        // The pause after each reply of a burst of `chunk`-byte replies on the channel.
        virtual uint32_t burst_pause_ms(mavlink_channel_t chan, uint8_t chunk) = 0;
        // A file whose opening makes the channel send its start-up texts first.
        virtual void banner_requested(mavlink_channel_t chan) = 0;
        // A request that no opcode answers.
        virtual void unsupported(uint8_t opcode) = 0;
        virtual uint32_t now_ms() = 0;
        virtual void sleep_ms(uint32_t ms) = 0;

    protected:
        ~Link() = default;
    };

    GCS_FTP(Files &files, Link &link) : _files(files), _link(link) {}
    GCS_FTP(const GCS_FTP &) = delete;
    GCS_FTP &operator=(const GCS_FTP &) = delete;

    // Answers one request (a repeated one with the reply it already had).
    void handle_request(Packet &request);

    // "F<name>\t<size>\0" for a file, "D<name>\0" for a directory: the length written
    // (with the NUL), or -1 for an entry that is neither or whose status is unknown.
    int gen_dir_entry(char *dest, size_t space, const char *path, const NV_Dirent &entry);

    bool file_open() const { return _fd != -1; }
    // When the last reply went out; 0 after a reply to TerminateSession.
    uint32_t last_send_ms() const { return _last_send_ms; }

private:
    enum class Mode : uint8_t { Read, Write };

    void prepare_reply(const Packet &request, Packet &reply) const;
    bool take_over_session(const Packet &request, Packet &reply);
    // Runs the request; false when it gets no reply at all.
    bool dispatch(Packet &request, Packet &reply);
    void push_reply(Packet &reply);
    void close_file();
    static bool valid_name(Packet &request);
    static void set_error(Packet &reply, Error error);
    static void set_errno_error(Packet &reply, int error);
    static void set_u32(Packet &reply, uint32_t value);

    void open_read(Packet &request, Packet &reply);
    void open_write(Packet &request, Packet &reply, bool create);
    void read_file(const Packet &request, Packet &reply);
    void write_file(const Packet &request, Packet &reply);
    void rename(Packet &request, Packet &reply);
    void calc_crc(Packet &request, Packet &reply);
    void list_directory(Packet &request, Packet &reply);
    // Sends all but the last reply of the burst itself; `reply` ends it.
    void burst_read(const Packet &request, Packet &reply);
    bool readable(Packet &reply);

    Files &_files;
    Link &_link;
    int _fd = -1;
    Mode _mode = Mode::Read;
    int16_t _current_session = 0;
    uint32_t _last_send_ms = 0;
    Packet _last_reply{};
    bool _have_last_reply = false;
};
