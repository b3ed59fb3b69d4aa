// The file transfer's worker on the board's file system: the simulated SD card and the
// virtual files, every opcode with its reply, paths that try to leave the card or a
// virtual root, and the card image checked by the host's FAT tools afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "core/filesystem/filesystem.h"
#include "gcs/gcs_ftp.h"
#include "gcs/gcs_ftp_files.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/gcs/ftp_client.h"

namespace {

using namespace gcs_test;
using card_board::CardBoard;
using card_board::shell;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Replies in memory; every send succeeds, bursts are not paced.
class RecordingLink final : public GCS_FTP::Link {
public:
    bool send_reply(const GCS_FTP::Packet &reply) override
    {
        // Each reply is copied in the order sent, so a burst can be checked packet by packet
        // afterwards.
        replies.push_back(reply);
        return true;
    }
    uint32_t burst_pause_ms(mavlink_channel_t, uint8_t) override { return 0; }
    void banner_requested(mavlink_channel_t) override { banners++; }
    void unsupported(uint8_t) override {}
    uint32_t now_ms() override { return NV_HAL::millis(); }
    void sleep_ms(uint32_t ms) override { hal.scheduler->delay(uint16_t(ms)); }

    std::vector<GCS_FTP::Packet> replies;
    int banners = 0;
};

struct Worker {
    GCS_FTP_BoardFiles files;
    RecordingLink link;
    // Built from files and link, so it must stay declared after them: members are initialised in
    // the order of their declaration.
    GCS_FTP ftp{files, link};
    uint16_t seq = 0;

    std::vector<GCS_FTP::Packet> exchange(GCS_FTP::Packet request)
    {
        request.seq_number = seq;
        // A fresh number for each request keeps the worker from taking it for a repeat, even when
        // the same request is asked twice, as with the second mkdir below. The cast wraps the
        // count to 16 bits.
        seq = uint16_t(seq + 2);
        // Cleared first so that the returned vector holds this request's replies alone. The worker
        // is called directly, with no thread between, so they are there as soon as handle_request
        // returns.
        link.replies.clear();
        ftp.handle_request(request);
        return link.replies;
    }
    // For requests with exactly one reply; a burst has to go through exchange.
    GCS_FTP::Packet ask(FtpOp op, const std::string &data = "", uint32_t offset = 0, int size = -1)
    {
        const std::vector<GCS_FTP::Packet> r = exchange(ftp_request(op, data, offset, size));
        EXPECT_EQ(r.size(), 1u);
        // back() on an empty vector is undefined, so a reply that never came yields a blank
        // packet; the check above has already recorded the failure.
        return r.empty() ? GCS_FTP::Packet{} : r.back();
    }
};

void expect_reply(const GCS_FTP::Packet &reply, FtpOp opcode, FtpError error, const std::string &what)
{
    EXPECT_EQ(reply.opcode, opcode) << what;
    // An error code is carried by a Nack alone, so the error argument is ignored for an Ack and
    // callers pass None.
    if (opcode == FtpOp::Nack) {
        EXPECT_EQ(reply.data[0], uint8_t(error)) << what;
    }
}

// Makes misplaced data visible. Moving a 239-byte piece by one place changes its bytes by 35 or
// 36, since 239 * 13 = 3107 is 35 modulo 256 and i / 700 adds at most one. The slow term also
// breaks the 256-byte period of the first: byte 512 is 0 but byte 768 is 1.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char(i * 13 + i / 700);
    }
    return s;
}

class FtpCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so a host without the tools
        // reports a skip and not a failure.
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat, fsck.fat and mtools are needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    TempDir dir;
    // Takes its path from dir, so it is declared after it; in reverse order it is also destroyed
    // before the directory object.
    CardBoard board{dir.path()};
};

}  // namespace

// One worker goes through the life of a file, and the steps depend on each other: each expects the
// card as the ones before left it, so moving a line changes the right answer of later ones.
TEST_F(FtpCard, EveryOpcodeOnTheCard)
{
    // An ASSERT inside a lambda returns from that lambda alone, so the outcome is checked again at
    // each level, here and at board.run.
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            ASSERT_TRUE(NV::FS().retry_mount());
            Worker w;
            // 3000 is not a multiple of the 239-byte payload: 12 pieces make 2868 bytes and the
            // last has 132, so the short piece is tested too.
            const std::string content = pattern(3000);

            expect_reply(w.ask(FtpOp::CreateDirectory, "ftp"), FtpOp::Ack, FtpError::None, "mkdir");
            expect_reply(w.ask(FtpOp::CreateDirectory, "ftp"), FtpOp::Nack, FtpError::FileExists, "mkdir again");
            // An existing directory without entries is answered with EndOfFile, the same reply as
            // a listing offset past the last entry.
            expect_reply(w.ask(FtpOp::ListDirectory, "ftp"), FtpOp::Nack, FtpError::EndOfFile, "empty listing");
            // Opening for writing does not create the file; CreateFile does, and leaves it open
            // for the writes that follow.
            expect_reply(w.ask(FtpOp::OpenFileWO, "ftp/a.bin"), FtpOp::Nack, FtpError::FileNotFound, "open missing");
            expect_reply(w.ask(FtpOp::CreateFile, "ftp/a.bin"), FtpOp::Ack, FtpError::None, "create");
            for (uint32_t at = 0; at < content.size(); at += GCS_FTP::DATA_SIZE) {
                const std::string piece = content.substr(at, GCS_FTP::DATA_SIZE);
                // The size is passed explicitly because the pieces hold binary data with NULs in
                // it.
                const GCS_FTP::Packet r = w.ask(FtpOp::WriteFile, piece, at, int(piece.size()));
                ASSERT_EQ(r.opcode, FtpOp::Ack) << at;
                EXPECT_EQ(r.offset, at);
            }
            // The worker holds one open file, so the written one must be closed before the next
            // open.
            expect_reply(w.ask(FtpOp::TerminateSession), FtpOp::Ack, FtpError::None, "close");

            // Read back whole, by piece and by burst.
            const GCS_FTP::Packet open = w.ask(FtpOp::OpenFileRO, "ftp/a.bin");
            ASSERT_EQ(open.opcode, FtpOp::Ack);
            EXPECT_EQ(ftp_u32(open), content.size());
            const GCS_FTP::Packet piece = w.ask(FtpOp::ReadFile, "", 1000, 100);
            EXPECT_TRUE(ftp_data(piece) == content.substr(1000, 100));
            // Size 0 still gets full payloads, and the burst starts at its own offset 0, not where
            // the ReadFile before it stopped.
            const std::vector<GCS_FTP::Packet> burst = w.exchange(ftp_request(FtpOp::BurstReadFile, "", 0, 0));
            ASSERT_EQ(burst.size(), 14u);  // 12 full pieces, a short one, and EndOfFile
            std::string got;
            // Stops before the last reply, whose data is an error code and not file content.
            for (size_t i = 0; i + 1 < burst.size(); i++) {
                got += ftp_data(burst[i]);
            }
            EXPECT_TRUE(got == content);
            expect_reply(burst.back(), FtpOp::Nack, FtpError::EndOfFile, "burst end");
            const GCS_FTP::Packet crc = w.ask(FtpOp::CalcFileCRC32, "ftp/a.bin");
            EXPECT_EQ(ftp_u32(crc), card_board::reference_crc32(content));
            expect_reply(w.ask(FtpOp::ResetSessions), FtpOp::Ack, FtpError::None, "reset");
            // The file was still open for reading until ResetSessions, so this open succeeding
            // shows the reset closed it. It does not truncate either: the listing below still
            // gives 3000 bytes.
            expect_reply(w.ask(FtpOp::OpenFileWO, "ftp/a.bin"), FtpOp::Ack, FtpError::None, "open for writing");
            expect_reply(w.ask(FtpOp::TerminateSession), FtpOp::Ack, FtpError::None, "close");

            // Both names travel in one payload with a NUL between: 9 + 1 + 9 = 19. Without the
            // explicit length the string would end at that NUL.
            expect_reply(w.ask(FtpOp::Rename, std::string("ftp/a.bin\0ftp/b.bin", 19)), FtpOp::Ack, FtpError::None,
                         "rename");
            expect_reply(w.ask(FtpOp::Rename, std::string("ftp/a.bin\0ftp/c.bin", 19)), FtpOp::Nack,
                         FtpError::FileNotFound, "rename of a missing file");
            const GCS_FTP::Packet listing = w.ask(FtpOp::ListDirectory, "ftp");
            EXPECT_EQ(ftp_data(listing), std::string("Fb.bin\t3000\0\0", 13));
            // The offset of a listing counts entries, not bytes: 1 skips the single file and
            // nothing is left.
            expect_reply(w.ask(FtpOp::ListDirectory, "ftp", 1), FtpOp::Nack, FtpError::EndOfFile, "listing skip");
            expect_reply(w.ask(FtpOp::RemoveDirectory, "ftp"), FtpOp::Nack, FtpError::FailErrno, "full directory");
            expect_reply(w.ask(FtpOp::RemoveFile, "ftp/a.bin"), FtpOp::Nack, FtpError::FileNotFound, "missing");
            // FileNotFound is sent as its code alone, one byte, with no errno after it.
            EXPECT_EQ(w.ask(FtpOp::RemoveFile, "ftp/a.bin").size, 1);
            expect_reply(w.ask(FtpOp::RemoveFile, "ftp/b.bin"), FtpOp::Ack, FtpError::None, "remove");
            expect_reply(w.ask(FtpOp::RemoveDirectory, "ftp"), FtpOp::Ack, FtpError::None, "rmdir");

            // The virtual roots beside the card.
            expect_reply(w.ask(FtpOp::OpenFileRO, "@PARAM/param.pck"), FtpOp::Ack, FtpError::None, "parameters");
            // Opening the parameter file asks the link for the banner, once; none of the requests
            // before it did.
            EXPECT_EQ(w.link.banners, 1);
            expect_reply(w.ask(FtpOp::TerminateSession), FtpOp::Ack, FtpError::None, "close");
            const GCS_FTP::Packet sys = w.ask(FtpOp::ListDirectory, "@SYS");
            // A prefix test: the first entry is fixed, and what follows it in the listing is left
            // open.
            EXPECT_EQ(ftp_data(sys).rfind(std::string("Fthreads.txt\t100000\0\0", 21), 0), 0u);
        }));
    }));
    // Runs after the board is done with the image. With -n fsck.fat repairs nothing, and a status
    // other than 0 means it found errors or could not check.
    const card_board::Shell fsck = shell("fsck.fat -n " + board.image());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

TEST_F(FtpCard, PathsStayInsideTheCardAndTheVirtualRoots)
{
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            ASSERT_TRUE(NV::FS().retry_mount());
            Worker w;
            // Taken before the attempts, as the reference for the comparison at the end.
            const GCS_FTP::Packet root_before = w.ask(FtpOp::ListDirectory, "/");
            struct Case {
                FtpOp op;
                const char *path;
            };
            // Parent steps from the root, from a directory and from virtual roots, followed by
            // changes to the read-only roots. Opcodes that read, create, remove and checksum are
            // mixed, so one unguarded handler is enough to fail the test.
            const std::vector<Case> escapes = {
                {FtpOp::OpenFileRO, ".."},           {FtpOp::OpenFileRO, "/../.."},
                {FtpOp::OpenFileRO, "NVX/../../x"},  {FtpOp::OpenFileRO, "@SYS/../.."},
                {FtpOp::OpenFileRO, "@PARAM/../x"},  {FtpOp::ListDirectory, "/.."},
                {FtpOp::ListDirectory, "@SYS/.."},   {FtpOp::CreateFile, "../evil.txt"},
                {FtpOp::CreateFile, "/../../evil"},  {FtpOp::CreateDirectory, "NVX/../../d"},
                {FtpOp::RemoveFile, "../NVX"},       {FtpOp::RemoveDirectory, "/.."},
                {FtpOp::CreateFile, "@ROMFS/x.txt"}, {FtpOp::OpenFileWO, "@ROMFS/hwdef.dat"},
                {FtpOp::RemoveFile, "@ROMFS/hwdef.dat"}, {FtpOp::CreateFile, "@SYS/storage.bin"},
                {FtpOp::CalcFileCRC32, "/../x"},
            };
            for (const Case &c : escapes) {
                const GCS_FTP::Packet r = w.ask(c.op, c.path);
                EXPECT_EQ(r.opcode, FtpOp::Nack) << c.path;
                // Which error is sent is left open; it just has to be a non-zero code.
                EXPECT_NE(r.data[0], 0) << c.path;
                // A file left open would also make later opens fail, and their Nack would then
                // prove nothing about the path.
                EXPECT_FALSE(w.ftp.file_open()) << c.path;
            }
            // Here the first name is harmless and the second leaves the card, so both names have
            // to be checked. The length is 3 + 1 + 7 = 11.
            expect_reply(w.ask(FtpOp::Rename, std::string("NVX\0../NVX2", 11)), FtpOp::Nack, FtpError::FailErrno,
                         "rename out");
            expect_reply(w.ask(FtpOp::Rename, std::string("@ROMFS/hwdef.dat\0x", 18)), FtpOp::Nack,
                         FtpError::FailErrno, "rename of a rom file");
            // Nothing appeared on the card and the rom file is unchanged.
            const GCS_FTP::Packet root_after = w.ask(FtpOp::ListDirectory, "/");
            EXPECT_EQ(ftp_data(root_after), ftp_data(root_before));
            NV_Stat st;
            EXPECT_EQ(NV::FS().stat("@ROMFS/x.txt", &st), -1);
            EXPECT_EQ(NV::FS().stat("@ROMFS/hwdef.dat", &st), 0);
        }));
    }));
    const card_board::Shell fsck = shell("fsck.fat -n " + board.image());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}
