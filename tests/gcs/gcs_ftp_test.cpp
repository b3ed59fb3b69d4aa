// File transfer over the link of the test vehicle, on files in memory: the worker
// thread's replies, bursts paced for a port without flow control, sessions, repeated
// requests and malformed requests. The card and the board's virtual files are the
// file-system test's (tests/core/filesystem/ftp_card_test.cpp).
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/crc/crc.h"
#include "gcs/gcs_ftp_link.h"
#include "tests/gcs/ftp_client.h"
#include "tests/gcs/gcs_test_support.h"

using namespace gcs_test;

namespace {

// Files in memory; "@ROMFS/" is read-only, directories are the paths' prefixes.
class MemoryFiles final : public GCS_FTP::Files {
public:
    int open(const char *path, int flags) override
    {
        const bool write = (flags & NV_O_ACCMODE) != NV_O_RDONLY;
        // Comes before the test for existence, so a write to a read-only path gives NV_EROFS
        // whether or not the file is there. The worker reports that as FailErrno, not as
        // FileNotFound.
        if (write && std::string(path).rfind("@ROMFS/", 0) == 0) {
            return fail(NV_EROFS);
        }
        if (files.count(path) == 0) {
            if ((flags & NV_O_CREAT) == 0) {
                return fail(NV_ENOENT);
            }
            files[path] = "";
        }
        if ((flags & NV_O_TRUNC) != 0) {
            files[path].clear();
        }
        // Descriptors count up and are not reused, so one that was closed cannot reach a file
        // opened later.
        open_files[next_fd] = {path, 0};
        return next_fd++;
    }
    int close(int fd) override { return open_files.erase(fd) == 1 ? 0 : fail(NV_EBADF); }
    int32_t read(int fd, void *buffer, uint32_t count) override
    {
        Open &o = open_files.at(fd);
        const std::string &f = files[o.path];
        // A position at or past the end reads 0 bytes; without that test the unsigned subtraction
        // would wrap. With 700 bytes, position 650 and count 100, n is 50.
        const uint32_t n = o.pos < f.size() ? std::min<uint32_t>(count, uint32_t(f.size() - o.pos)) : 0;
        memcpy(buffer, f.data() + o.pos, n);
        o.pos += n;
        return int32_t(n);
    }
    int32_t write(int fd, const void *data, uint32_t count) override
    {
        Open &o = open_files.at(fd);
        std::string &f = files[o.path];
        // A write past the end first grows the file with NULs: 5 bytes at position 3 of an empty
        // file make 8, the first three NUL.
        if (f.size() < o.pos + count) {
            f.resize(o.pos + count);
        }
        f.replace(o.pos, count, static_cast<const char *>(data), count);
        o.pos += count;
        // Counts calls and not bytes, which lets a test see that a repeated WriteFile was not
        // carried out again.
        writes++;
        return int32_t(count);
    }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        // Positions are absolute. One past the end is accepted, and the next read there returns 0.
        if (whence != NV_SEEK_SET || offset < 0) {
            return fail(NV_EINVAL);
        }
        return int32_t(open_files.at(fd).pos = uint32_t(offset));
    }
    int stat(const char *path, NV_Stat *st) override
    {
        if (files.count(path) == 0) {
            return fail(NV_ENOENT);
        }
        *st = {};
        // Size is the one field filled in; a directory is not found here, since the map holds
        // files alone.
        st->size = uint32_t(files[path].size());
        return 0;
    }
    int unlink(const char *path) override
    {
        if (std::string(path).rfind("@ROMFS/", 0) == 0) {
            return fail(NV_EROFS);
        }
        return files.erase(path) == 1 ? 0 : fail(NV_ENOENT);
    }
    // Directories exist only as prefixes of file names, so there is nothing to create.
    int mkdir(const char *) override { return fail(NV_EACCES); }
    int rename(const char *from, const char *to) override
    {
        if (files.count(from) == 0) {
            return fail(NV_ENOENT);
        }
        files[to] = files[from];
        files.erase(from);
        return 0;
    }
    void *opendir(const char *path) override
    {
        // The names are copied when the directory is opened, so later changes to the map do not
        // disturb a listing in progress. The Listing belongs to the caller until closedir deletes
        // it.
        Listing *l = new Listing;
        for (const auto &f : files) {
            // The added slash keeps "@SYS" from matching a longer name that merely begins the same
            // way. The map is sorted, so entries come out in name order, on which the expected
            // listing text relies.
            const std::string prefix = std::string(path) + "/";
            if (f.first.rfind(prefix, 0) == 0) {
                l->names.push_back(f.first.substr(prefix.size()));
            }
        }
        // Without entries a prefix is no directory at all, hence NV_ENOENT and not an empty
        // listing.
        if (l->names.empty()) {
            delete l;
            fail(NV_ENOENT);
            return nullptr;
        }
        return l;
    }
    NV_Dirent *readdir(void *dir) override
    {
        Listing *l = static_cast<Listing *>(dir);
        if (l->next == l->names.size()) {
            return nullptr;
        }
        l->entry = {};
        // A longer name is cut. The entry was zeroed just before and its last byte is not written,
        // so the name stays terminated. The entry lives in the Listing and is overwritten by the
        // next call.
        strncpy(l->entry.d_name, l->names[l->next++].c_str(), sizeof(l->entry.d_name) - 1);
        l->entry.d_type = NV_DT_REG;
        return &l->entry;
    }
    int closedir(void *dir) override
    {
        delete static_cast<Listing *>(dir);
        return 0;
    }
    bool crc32(const char *path, uint32_t &checksum) override
    {
        if (files.count(path) == 0) {
            // fail returns -1, so the comparison gives false while errno is still set.
            return fail(NV_ENOENT) == 0;
        }
        checksum = crc_of(files[path]);
        return true;
    }

    // As the board's file system computes it.
    static uint32_t crc_of(const std::string &bytes)
    {
        return crc_crc32(0, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }

    std::map<std::string, std::string> files;
    int writes = 0;

private:
    struct Open {
        std::string path;
        uint32_t pos;
    };
    struct Listing {
        std::vector<std::string> names;
        size_t next = 0;
        NV_Dirent entry;
    };
    // Sets errno and returns -1 in one expression, as the worker expects from a file system: the
    // tests below see NV_ENOENT arrive as FileNotFound and NV_EROFS as FailErrno with a second
    // byte.
    static int fail(int error)
    {
        errno = error;
        return -1;
    }
    std::map<int, Open> open_files;
    int next_fd = 3;
};

struct FtpVehicle {
    FtpVehicle()
    {
        files.files["@ROMFS/hwdef.dat"] = "# a board definition\nMCU STM32F4xx STM32F405xx\nFLASH_SIZE_KB 1024\n";
        files.files["@PARAM/param.pck"] = std::string(700, 'p');
        files.files["@SYS/threads.txt"] = "ThreadsV2\n";
        files.files["@SYS/storage.bin"] = std::string(15360, '\0');
        // The memory files are put in place before the vehicle starts, so no request reaches the
        // service without them.
        v.front.set_ftp_files(&files);
        v.peers = {&gcs_peer};
        v.start();
        v.run(1100);
    }

    // Sends the request with the next sequence number and returns its replies.
    std::vector<GCS_FTP::Packet> exchange(GCS_FTP::Packet request, uint32_t run_ms = 40)
    {
        request.seq_number = seq;
        // Steps well past the last number, so that a new request is not taken for a repeat. Tests
        // that need a certain number set it themselves and call resend.
        seq = uint16_t(seq + 10);
        return resend(request, run_ms);
    }
    // Sends the packet with the number it already has, which is how a test repeats a request.
    std::vector<GCS_FTP::Packet> resend(const GCS_FTP::Packet &request, uint32_t run_ms = 40)
    {
        // The peer keeps what it received, so the replies of this call are those beyond the
        // earlier count. One that arrives after run_ms is not returned here.
        const size_t before = ftp_replies(gcs_peer).size();
        gcs_peer.send_bytes(ftp_frame(gcs_peer, request));
        v.run(run_ms);
        const std::vector<GCS_FTP::Packet> all = ftp_replies(gcs_peer);
        return std::vector<GCS_FTP::Packet>(all.begin() + long(before), all.end());
    }
    GCS_FTP::Packet ask(const GCS_FTP::Packet &request, uint32_t run_ms = 40)
    {
        const std::vector<GCS_FTP::Packet> r = exchange(request, run_ms);
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? GCS_FTP::Packet{} : r.back();
    }

    // Declared before the vehicle, which uses it, so it is destroyed after the vehicle.
    MemoryFiles files;
    Vehicle v;
    // Needs the port of v for its initialiser, so it has to follow v.
    Peer gcs_peer{v.ports.port[0]};
    uint16_t seq = 100;
};

void expect_nack(const GCS_FTP::Packet &reply, FtpError error, const char *what)
{
    EXPECT_EQ(reply.opcode, FtpOp::Nack) << what;
    EXPECT_EQ(reply.data[0], uint8_t(error)) << what;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        // The second term breaks the 256-byte period of i * 7: byte 256 is (1792 + 1) & 0xFF = 1
        // where byte 0 is 0, so data from the wrong place does not compare equal by chance.
        s[i] = char((i * 7 + i / 251) & 0xFF);
    }
    return s;
}

}  // namespace

TEST(GcsFtp, BurstReadOfALargeFileIsPacedAndComplete)
{
    in_board([] {
        // 122500 bytes: 500 full payloads of 239 and 3000 bytes more, so that one burst cannot
        // carry the whole file.
        const std::string file = pattern(500 * 239 + 3000);
        FtpVehicle f;
        f.files.files["big.bin"] = file;
        f.v.ports.port[0].bandwidth = 57600;
        f.v.ports.port[0].tx_capacity = 65536;
        // At 10 messages a second the idle count over 2 s is about 20, enough to show a slowdown
        // by four.
        f.v.front.link(0).set_stream_rate(GCS_MAVLINK_Parameters::STREAM_EXTRA1, 10);
        // Lets the new rate settle before anything is counted.
        f.v.run(2000);

        const GCS_FTP::Packet open = f.ask(ftp_request(FtpOp::OpenFileRO, "big.bin"));
        ASSERT_EQ(open.opcode, FtpOp::Ack);
        EXPECT_EQ(ftp_u32(open), file.size());

        // Streams run four times slower within 500 ms of a reply: count a stream message
        // over 2 s of idle link, then over 2 s of burst.
        const size_t idle_before = f.gcs_peer.count(MAVLINK_MSG_ID_ATTITUDE);
        f.v.run(2000);
        const size_t idle = f.gcs_peer.count(MAVLINK_MSG_ID_ATTITUDE) - idle_before;

        GCS_FTP::Packet burst = ftp_request(FtpOp::BurstReadFile, "", 0, 239);
        // Fixes the reply numbers: the first is 501 and the 500th is 1000.
        burst.seq_number = 500;
        // Starts the counts from zero, so the attitude messages and replies found below belong to
        // the burst. It is sent by hand and not through exchange because the streams are counted
        // while it is still running.
        f.gcs_peer.clear();
        f.gcs_peer.send_bytes(ftp_frame(f.gcs_peer, burst));
        f.v.run(2000);
        const size_t busy = f.gcs_peer.count(MAVLINK_MSG_ID_ATTITUDE);
        EXPECT_GT(idle, 15u);
        // Four times slower turns about 20 messages into 5, and 5 * 3 = 15 is still below 20. The
        // factor of 3 leaves room for a message at either edge of the window.
        EXPECT_LT(busy * 3, idle);
        // (239 + 12 + 15) x 3 frames at 57600 bytes/s: 13 ms between replies.
        f.v.run(6000);
        std::vector<GCS_FTP::Packet> replies = ftp_replies(f.gcs_peer);
        // At about 14 ms apart 500 replies take roughly 7 s, which fits the 8 s run since the
        // request. The burst stops there although 3000 bytes are left.
        ASSERT_EQ(replies.size(), 500u);
        const std::vector<uint64_t> t = f.gcs_peer.times(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
        for (size_t i = 1; i < t.size(); i++) {
            // Times are in microseconds; 12500 is slightly below the 13 ms worked out above, to
            // allow for the timing of the steps.
            EXPECT_GE(t[i] - t[i - 1], 12500u) << i;
        }
        std::string got;
        for (size_t i = 0; i < replies.size(); i++) {
            EXPECT_EQ(replies[i].opcode, FtpOp::Ack);
            EXPECT_EQ(replies[i].seq_number, 501 + i);
            // The offset has to equal the bytes collected so far, so a gap, a repeat or a swapped
            // piece fails at the reply where it happens.
            EXPECT_EQ(replies[i].offset, got.size());
            // Set on the 500th reply alone, which tells the client to ask for the rest.
            EXPECT_EQ(replies[i].burst_complete, i == 499) << i;
            got += ftp_data(replies[i]);
        }
        // The rest in a second burst, which ends with EndOfFile.
        const std::vector<GCS_FTP::Packet> rest =
            f.exchange(ftp_request(FtpOp::BurstReadFile, "", uint32_t(got.size()), 239), 1000);
        // 3000 bytes make 12 full pieces, one of 132 and the Nack. The bound is loose, since the
        // comparison of the whole file below settles the content.
        ASSERT_GE(rest.size(), 2u);
        for (size_t i = 0; i + 1 < rest.size(); i++) {
            got += ftp_data(rest[i]);
        }
        expect_nack(rest.back(), FtpError::EndOfFile, "burst end");
        EXPECT_TRUE(rest.back().burst_complete);
        EXPECT_TRUE(got == file);
        // The purpose of the pacing: the port's transmit buffer has never been overrun.
        EXPECT_EQ(f.v.ports.port[0].overflow, 0u);
    });
}

TEST(GcsFtp, RequestsAnsweredWithTheirAckOrNack)
{
    in_board([] {
        FtpVehicle f;
        struct Case {
            const char *what;
            GCS_FTP::Packet request;
            FtpOp opcode;
            FtpError error;
        };
        // Fills the whole payload, which leaves no room for a terminating NUL.
        std::string no_nul(GCS_FTP::DATA_SIZE, 'a');
        // The last argument of ftp_request, where given, states a size that need not match the
        // data: 4 ends inside the name, and 5 claims more than the three bytes of "a\0b". The
        // cases run on one vehicle and none may leave a file open, as the reads, the writes and
        // the final terminate count on that.
        const std::vector<Case> cases = {
            {"none", ftp_request(FtpOp::None), FtpOp::Ack, FtpError::None},
            {"size 240", ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat", 0, 240), FtpOp::Nack,
             FtpError::InvalidDataSize},
            {"name without its NUL", ftp_request(FtpOp::OpenFileRO, no_nul, 0, GCS_FTP::DATA_SIZE), FtpOp::Nack,
             FtpError::InvalidDataSize},
            {"size shorter than the name", ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat", 0, 4), FtpOp::Nack,
             FtpError::InvalidDataSize},
            {"empty name", ftp_request(FtpOp::RemoveFile, ""), FtpOp::Nack, FtpError::InvalidDataSize},
            {"read without a file", ftp_request(FtpOp::ReadFile, "", 0, 100), FtpOp::Nack, FtpError::FileNotFound},
            {"write without a file", ftp_request(FtpOp::WriteFile, "abc"), FtpOp::Nack, FtpError::FileNotFound},
            {"burst without a file", ftp_request(FtpOp::BurstReadFile), FtpOp::Nack, FtpError::FileNotFound},
            {"missing virtual file", ftp_request(FtpOp::OpenFileRO, "@SYS/nope.txt"), FtpOp::Nack,
             FtpError::FileNotFound},
            {"rom file created", ftp_request(FtpOp::CreateFile, "@ROMFS/new.txt"), FtpOp::Nack, FtpError::FailErrno},
            {"rom file written", ftp_request(FtpOp::OpenFileWO, "@ROMFS/hwdef.dat"), FtpOp::Nack,
             FtpError::FailErrno},
            {"rom file removed", ftp_request(FtpOp::RemoveFile, "@ROMFS/hwdef.dat"), FtpOp::Nack,
             FtpError::FailErrno},
            {"rename of one name", ftp_request(FtpOp::Rename, "a", 0, 1), FtpOp::Nack, FtpError::InvalidDataSize},
            {"rename with a wrong size", ftp_request(FtpOp::Rename, std::string("a\0b", 3), 0, 5), FtpOp::Nack,
             FtpError::InvalidDataSize},
            {"empty listing offset", ftp_request(FtpOp::ListDirectory, "@SYS", 50), FtpOp::Nack,
             FtpError::EndOfFile},
            {"opcode 12", ftp_request(FtpOp(12)), FtpOp::Nack, FtpError::Fail},
            {"opcode 200", ftp_request(FtpOp(200)), FtpOp::Nack, FtpError::Fail},
            {"terminate", ftp_request(FtpOp::TerminateSession), FtpOp::Ack, FtpError::None},
        };
        for (const Case &c : cases) {
            const GCS_FTP::Packet reply = f.ask(c.request);
            EXPECT_EQ(reply.opcode, c.opcode) << c.what;
            // A client matches a reply to its request by these fields, so they must be echoed in a
            // Nack as well.
            EXPECT_EQ(reply.req_opcode, c.request.opcode) << c.what;
            EXPECT_EQ(reply.session, c.request.session) << c.what;
            if (c.opcode == FtpOp::Nack) {
                EXPECT_EQ(reply.data[0], uint8_t(c.error)) << c.what;
                // FailErrno is followed by the errno, two bytes in all; the other errors are the
                // code alone.
                EXPECT_EQ(reply.size, c.error == FtpError::FailErrno ? 2 : 1) << c.what;
            }
        }
        const std::vector<std::string> texts = f.gcs_peer.texts();
        // An unknown opcode is also reported to the operator as a status text, besides its Nack.
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Unsupported FTP: 12"), texts.end());
        // Replies to Ack and Nack would start a loop between two ends: none.
        EXPECT_TRUE(f.exchange(ftp_request(FtpOp::Ack)).empty());
        EXPECT_TRUE(f.exchange(ftp_request(FtpOp::Nack)).empty());

        // The listing: "F<name>\t<size>" or "D<name>", each followed by two NULs.
        const GCS_FTP::Packet listing = f.ask(ftp_request(FtpOp::ListDirectory, "@SYS"));
        ASSERT_EQ(listing.opcode, FtpOp::Ack);
        const std::string text = ftp_data(listing);
        // The lengths are 20 for storage.bin and 17 for threads.txt, 37 together, with the NULs
        // counted.
        EXPECT_EQ(text, std::string("Fstorage.bin\t15360\0\0Fthreads.txt\t10\0\0", 37));

        // The CRC-32 of a file is the file system's.
        const GCS_FTP::Packet crc = f.ask(ftp_request(FtpOp::CalcFileCRC32, "@ROMFS/hwdef.dat"));
        ASSERT_EQ(crc.opcode, FtpOp::Ack);
        EXPECT_EQ(ftp_u32(crc), MemoryFiles::crc_of(f.files.files["@ROMFS/hwdef.dat"]));
    });
}

TEST(GcsFtp, SessionsRepeatsAndEndOfFile)
{
    in_board([] {
        FtpVehicle f;
        const GCS_FTP::Packet open = f.ask(ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat"));
        ASSERT_EQ(open.opcode, FtpOp::Ack);
        const uint32_t size = ftp_u32(open);

        // A repeated request gets the identical reply, not a new read.
        GCS_FTP::Packet read = ftp_request(FtpOp::ReadFile, "", 10, 50);
        // A number set by hand, outside the range the counter reaches here, so that resend can
        // send the same request twice.
        read.seq_number = 900;
        const std::vector<GCS_FTP::Packet> first = f.resend(read);
        ASSERT_EQ(first.size(), 1u);
        const std::vector<GCS_FTP::Packet> again = f.resend(read);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(memcmp(&first[0].data, &again[0].data, sizeof(first[0].data)), 0);
        // The repeat has the first reply's number too, 900 + 1, so a client that lost the first
        // can use this one in its place.
        EXPECT_EQ(again[0].seq_number, 901);
        EXPECT_EQ(again[0].size, 50);

        expect_nack(f.ask(ftp_request(FtpOp::ReadFile, "", size, 100)), FtpError::EndOfFile, "at the end");
        expect_nack(f.ask(ftp_request(FtpOp::ReadFile, "", size + 5000, 100)), FtpError::EndOfFile, "past the end");
        expect_nack(f.ask(ftp_request(FtpOp::WriteFile, "x")), FtpError::Fail, "write to a file opened for reading");
        // The file opened at the start is still open after the errors above; a second open is
        // refused even from the same session and for the same file.
        expect_nack(f.ask(ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat")), FtpError::Fail, "second open");

        // Another session within 3 s of the last reply is refused; after 3 s it takes over.
        // A repeated WriteFile is written once.
        expect_nack(f.ask(ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat", 0, -1, 2)), FtpError::InvalidSession,
                    "other session");
        // ResetSessions is answered with Ack even from a third session while the first is recent.
        EXPECT_EQ(f.ask(ftp_request(FtpOp::ResetSessions, "", 0, -1, 3)).opcode, FtpOp::Ack);
        // Just over the 3 s limit, with no request in between that would renew it.
        f.v.run(3100);
        EXPECT_EQ(f.ask(ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat", 0, -1, 2)).opcode, FtpOp::Ack);
        // Sent from the default session again, which is now the outsider, as session 2 has just
        // been answered.
        expect_nack(f.ask(ftp_request(FtpOp::ReadFile, "", 0, 10)), FtpError::InvalidSession,
                    "the first session lost the file");
        EXPECT_EQ(f.ask(ftp_request(FtpOp::TerminateSession, "", 0, -1, 2)).opcode, FtpOp::Ack);
        // Right after TerminateSession any session may open.
        EXPECT_EQ(f.ask(ftp_request(FtpOp::CreateFile, "new.txt", 0, -1, 4)).opcode, FtpOp::Ack);
        // Starts at offset 3 of an empty file, so the result also shows that the gap is filled
        // with NULs.
        GCS_FTP::Packet write = ftp_request(FtpOp::WriteFile, "hello", 3, -1, 4);
        write.seq_number = 2000;
        EXPECT_EQ(f.resend(write).at(0).offset, 3u);
        EXPECT_EQ(f.resend(write).at(0).seq_number, 2001);
        // The second request got its reply with the same number, but the file system saw one
        // write.
        EXPECT_EQ(f.files.writes, 1);
        EXPECT_EQ(f.files.files["new.txt"], std::string("\0\0\0hello", 8));
        expect_nack(f.ask(ftp_request(FtpOp::ReadFile, "", 0, 10, 4)), FtpError::Fail, "read of a file being written");
    });
}

TEST(GcsFtp, ParameterFileSendsTheStartUpTextsFirst)
{
    in_board([] {
        FtpVehicle f;
        f.gcs_peer.clear();
        const GCS_FTP::Packet open = f.ask(ftp_request(FtpOp::OpenFileRO, "@PARAM/param.pck"), 100);
        ASSERT_EQ(open.opcode, FtpOp::Ack);
        // Both start one past the last index, meaning not found. Should no text arrive, first_text
        // stays there and the comparison below fails.
        size_t first_text = f.gcs_peer.received.size();
        size_t reply_at = f.gcs_peer.received.size();
        for (size_t i = 0; i < f.gcs_peer.received.size(); i++) {
            const uint32_t id = f.gcs_peer.received[i].msgid;
            // Keeps the first text and ignores later ones, while reply_at takes the last transfer
            // reply; ask has already checked that there is one.
            if (id == MAVLINK_MSG_ID_STATUSTEXT && first_text == f.gcs_peer.received.size()) {
                first_text = i;
            }
            if (id == MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL) {
                reply_at = i;
            }
        }
        EXPECT_LT(first_text, reply_at);
        const std::vector<std::string> texts = f.gcs_peer.texts();
        ASSERT_FALSE(texts.empty());
        // A prefix test, so whatever follows the version in the text may vary. A new version
        // number has to be entered here as well.
        EXPECT_EQ(texts[0].rfind("Skelvar V4.5.7", 0), 0u) << texts[0];
        // Only once: the next reply comes alone.
        f.gcs_peer.clear();
        f.ask(ftp_request(FtpOp::ReadFile, "", 0, 100));
        EXPECT_EQ(f.gcs_peer.count(MAVLINK_MSG_ID_STATUSTEXT), 0u);
    });
}

TEST(GcsFtp, BoardOptionTurnsTheServiceOff)
{
    in_board([] {
        FtpVehicle f;
        mavlink_param_set_t set{};
        set.param_value = 2;  // BRD_OPTIONS bit 1
        set.target_system = 1;
        set.target_component = 1;
        // Copies the 11 letters without a NUL; the rest of the field is already zero from the
        // initialiser.
        memcpy(set.param_id, "BRD_OPTIONS", 11);
        f.gcs_peer.send(MAVLINK_MSG_ID_PARAM_SET, set);
        // Gives the vehicle time to take in the parameter before the request is sent.
        f.v.run(100);
        // The service stays silent and does not even send a Nack. The wait is 200 ms and not the
        // usual 40, so a late reply would be noticed.
        EXPECT_TRUE(f.exchange(ftp_request(FtpOp::OpenFileRO, "@ROMFS/hwdef.dat"), 200).empty());
    });
}
