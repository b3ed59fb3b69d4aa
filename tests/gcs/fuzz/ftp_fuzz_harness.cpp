/*
 * Drives GCS_FTP with requests cut from a byte string, against a FAT volume on a RAM disk. The
 * worker's file calls go through VolumeFiles, which turns FAT results into errno codes, and its
 * replies go to CheckingLink, which compares them with the request being handled. The link
 * therefore needs its request pointer set before each handle_request. Volumes use whichever disk
 * is attached, so a disk is attached before mounting and detached only after the volume is done
 * with it.
 */
#include "tests/gcs/fuzz/ftp_fuzz_harness.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "gcs/gcs_ftp.h"
#include "platform/fat/host/ram_disk.h"
#include "platform/fat/volume.h"

namespace ftp_fuzz {
namespace {

constexpr uint32_t CARD_SECTORS = 2048 * 40;  // 40 MiB, enough for FAT32
constexpr uint8_t MAX_FILES = 4;
constexpr size_t REQUEST_HEADER = 6;

// Traps rather than asserts, so the checks also hold in builds with NDEBUG, and the fuzzer sees a
// crash.
void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Sets errno and returns -1, so a caller can return the result directly. Results without a case of
// their own become NV_EIO.
int fail_with(fat::Result r)
{
    switch (r) {
    case fat::FR_NO_FILE:
    case fat::FR_NO_PATH:
        errno = NV_ENOENT;
        break;
    case fat::FR_EXIST:
        errno = NV_EEXIST;
        break;
    case fat::FR_INVALID_NAME:
        errno = NV_EINVAL;
        break;
    default:
        errno = NV_EIO;
        break;
    }
    return -1;
}

// The worker's files straight on a FAT volume.
class VolumeFiles final : public GCS_FTP::Files {
public:
    explicit VolumeFiles(fat::Volume &vol) : vol(vol) {}

    int open(const char *path, int flags) override
    {
        for (int fd = 0; fd < MAX_FILES; fd++) {
            if (files[fd].is_open()) {
                continue;
            }
            // Any access mode but read-only counts as writing. Truncate is tested before create,
            // so both flags together give kCreateAlways, while create alone gives kOpenAlways.
            const bool write = (flags & NV_O_ACCMODE) != NV_O_RDONLY;
            const uint8_t how = (flags & NV_O_TRUNC) ? fat::kCreateAlways
                                : (flags & NV_O_CREAT) ? fat::kOpenAlways
                                                       : fat::kOpenExisting;
            const fat::Result r = vol.open(files[fd], path, uint8_t((write ? fat::kWrite : fat::kRead) | how));
            return r == fat::FR_OK ? fd : fail_with(r);
        }
        errno = NV_ENFILE;
        return -1;
    }
    int close(int fd) override { return check(fd) ? result(files[fd].close()) : -1; }
    int32_t read(int fd, void *buffer, uint32_t count) override
    {
        uint32_t done = 0;
        // A bad descriptor stops the chain before the file is touched and leaves errno at
        // NV_EBADF. A short read returns the smaller count in done.
        return check(fd) && result(files[fd].read(buffer, count, done)) == 0 ? int32_t(done) : -1;
    }
    int32_t write(int fd, const void *data, uint32_t count) override
    {
        uint32_t done = 0;
        return check(fd) && result(files[fd].write(data, count, done)) == 0 ? int32_t(done) : -1;
    }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        if (!check(fd) || whence != NV_SEEK_SET || offset < 0) {
            errno = NV_EINVAL;
            return -1;
        }
        // Returns the position the file reports after the seek, not the offset asked for.
        return result(files[fd].seek(uint32_t(offset))) == 0 ? int32_t(files[fd].tell()) : -1;
    }
    int stat(const char *path, NV_Stat *st) override
    {
        fat::FileInfo info;
        if (result(vol.stat(path, info)) != 0) {
            return -1;
        }
        *st = {};
        st->size = info.size;
        return 0;
    }
    int unlink(const char *path) override { return result(vol.unlink(path)); }
    int mkdir(const char *path) override { return result(vol.mkdir(path)); }
    int rename(const char *from, const char *to) override { return result(vol.rename(from, to)); }
    void *opendir(const char *path) override
    {
        // There is a single Dir object, so a second listing is refused until closedir. The flag is
        // set only after a successful open, so a failed one does not block the next.
        if (dir_open) {
            errno = NV_ENFILE;
            return nullptr;
        }
        if (result(vol.opendir(dir, path)) != 0) {
            return nullptr;
        }
        dir_open = true;
        return &dir;
    }
    NV_Dirent *readdir(void *) override
    {
        fat::FileInfo info;
        // An empty name marks the end of the directory. A read error also returns null, so the
        // caller sees both as the end.
        if (vol.mounted() && dir.read(info) == fat::FR_OK && info.name[0] != '\0') {
            memcpy(entry.d_name, info.name, sizeof(entry.d_name));
            entry.d_name[sizeof(entry.d_name) - 1] = 0;
            entry.d_type = (info.attributes & fat::kAttrDirectory) ? NV_DT_DIR : NV_DT_REG;
            // The entry belongs to this object and is overwritten by the next readdir.
            return &entry;
        }
        return nullptr;
    }
    int closedir(void *) override
    {
        dir_open = false;
        return result(dir.close());
    }
    bool crc32(const char *path, uint32_t &checksum) override
    {
        fat::File f;
        if (result(vol.open(f, path, fat::kRead)) != 0) {
            return false;
        }
        // Reflected CRC-32 that starts at 0 and has no final inversion, unlike zlib's. An empty
        // file gives 0, and a file with the single byte 0x01 gives 0x77073096.
        checksum = 0;
        uint8_t buf[64];
        uint32_t done = 0;
        while (f.read(buf, sizeof(buf), done) == fat::FR_OK && done > 0) {
            for (uint32_t i = 0; i < done; i++) {
                checksum ^= buf[i];
                for (int b = 0; b < 8; b++) {
                    checksum = (checksum & 1) ? (checksum >> 1) ^ 0xEDB88320U : checksum >> 1;
                }
            }
        }
        f.close();
        return true;
    }

private:
    bool check(int fd)
    {
        // The range is tested first, because the descriptor is used as an index right after.
        if (fd < 0 || fd >= MAX_FILES || !files[fd].is_open()) {
            errno = NV_EBADF;
            return false;
        }
        return true;
    }
    static int result(fat::Result r) { return r == fat::FR_OK ? 0 : fail_with(r); }

    fat::Volume &vol;
    fat::File files[MAX_FILES];
    fat::Dir dir;
    bool dir_open = false;
    NV_Dirent entry{};
};

// Checks each reply against its request; the clock moves only when the input says.
class CheckingLink final : public GCS_FTP::Link {
public:
    bool send_reply(const GCS_FTP::Packet &reply) override
    {
        require(reply.size <= GCS_FTP::DATA_SIZE);
        require(reply.opcode == GCS_FTP::Opcode::Ack || reply.opcode == GCS_FTP::Opcode::Nack);
        // Reads as an implication: a Nack must carry one or two data bytes.
        require(reply.opcode == GCS_FTP::Opcode::Ack || reply.size == 1 || reply.size == 2);
        // A repeated request gets the previous reply again, whatever it asks.
        const bool resent = replies > 0 && memcmp(&reply, &last, sizeof(reply)) == 0;
        require(resent || (reply.session == request->session && reply.req_opcode == request->opcode));
        last = reply;
        replies++;
        return true;
    }
    uint32_t burst_pause_ms(mavlink_channel_t, uint8_t) override { return 0; }
    void banner_requested(mavlink_channel_t) override {}
    void unsupported(uint8_t) override {}
    uint32_t now_ms() override { return clock_ms; }
    // Advances the clock instead of waiting, so a run takes no real delay and its timing is
    // repeatable.
    void sleep_ms(uint32_t ms) override { clock_ms += ms; }

    // Borrowed from run(), where it points at the packet of the current loop pass.
    const GCS_FTP::Packet *request = nullptr;
    GCS_FTP::Packet last{};
    uint32_t clock_ms = 1;
    uint32_t replies = 0;
};

// Builds the image once, on the first call, and leaves no disk attached. Callers must copy it,
// since later runs start from the same image.
const fat::host::RamDisk &formatted_card()
{
    static std::unique_ptr<fat::host::RamDisk> card;
    if (!card) {
        card = std::make_unique<fat::host::RamDisk>(CARD_SECTORS);
        fat::host::RamDisk::attach(card.get());
        fat::Volume vol;
        require(vol.mkfs(nullptr, 0) == fat::FR_OK);
        require(vol.mount() == fat::FR_OK);
        require(vol.mkdir("logs") == fat::FR_OK);
        fat::File f;
        require(vol.open(f, "logs/keep.bin", fat::kWrite | fat::kCreateAlways) == fat::FR_OK);
        uint8_t data[1000];
        for (size_t i = 0; i < sizeof(data); i++) {
            // The pattern wraps at 256: byte 37 is 259, stored as 3.
            data[i] = uint8_t(i * 7);
        }
        uint32_t done = 0;
        require(f.write(data, sizeof(data), done) == fat::FR_OK && f.close() == fat::FR_OK);
        vol.unmount();
        fat::host::RamDisk::attach(nullptr);
    }
    return *card;
}

}  // namespace

void run(const uint8_t *bytes, size_t length)
{
    // Copying the card undoes whatever the previous input did without formatting again.
    fat::host::RamDisk card = formatted_card();
    fat::host::RamDisk::attach(&card);
    {
        // The inner scope destroys the worker, its files and the volume while their disk is still
        // attached. The declaration order matters too, as each object refers to ones above it.
        fat::Volume vol;
        require(vol.mount() == fat::FR_OK);
        VolumeFiles files(vol);
        CheckingLink link;
        GCS_FTP ftp(files, link);
        uint16_t seq = 0;
        size_t at = 0;
        // Fewer than six bytes left over end the run.
        while (at + REQUEST_HEADER <= length) {
            const uint8_t *h = bytes + at;
            GCS_FTP::Packet request{};
            request.opcode = GCS_FTP::Opcode(h[0]);
            request.session = h[1];
            request.size = h[2];
            // A step of 0 repeats the sequence number, which is how an input can ask for a resend.
            // The sum wraps from 65535 to 0.
            seq = uint16_t(seq + h[3]);
            request.seq_number = seq;
            request.offset = uint32_t(h[4]) | uint32_t(h[5]) << 8;
            at += REQUEST_HEADER;
            // The size field keeps its claimed value while the copy is limited by the input and by
            // DATA_SIZE. With size 10 and 4 bytes left, 4 are copied and the rest stay zero.
            size_t n = length - at < request.size ? length - at : request.size;
            if (n > GCS_FTP::DATA_SIZE) {
                n = GCS_FTP::DATA_SIZE;
            }
            memcpy(request.data, bytes + at, n);
            at += n;
            // A step byte of 0x13 adds 19 to the sequence number but only 3 × 500 = 1500 ms to the
            // clock.
            link.clock_ms += 500u * (h[3] & 0x0F);
            link.request = &request;
            // Kept to check that handling leaves the request's opcode and session alone.
            const GCS_FTP::Packet sent = request;
            ftp.handle_request(request);
            require(sent.opcode == request.opcode && sent.session == request.session);
        }
        vol.unmount();
        // What the requests left is still a volume that mounts and lists.
        fat::Volume again;
        require(again.mount() == fat::FR_OK);
        fat::Dir root;
        require(again.opendir(root, "") == fat::FR_OK);
        fat::FileInfo info;
        // The limit ends the walk even if a damaged directory never reports its end.
        for (int i = 0; i < 10000 && root.read(info) == fat::FR_OK && info.name[0] != '\0'; i++) {
        }
        root.close();
        again.unmount();
    }
    fat::host::RamDisk::attach(nullptr);
}

}  // namespace ftp_fuzz
