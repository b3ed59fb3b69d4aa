// The card file backend on the host board's SD card: log files and their numbering,
// LASTLOG.TXT, the write pattern of the log I/O thread, the buffer reserve, old logs
// removed for space, the rate limiter and logs that never saw arming.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/chibios/semaphores.h"
#include "board/hal/spi_device.h"
#include "core/filesystem/filesystem.h"
#include "platform/kernel/kernel.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/logger_harness.h"

namespace {

using card_board::CardBoard;
using logtest::Rig;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

bool write_file(const std::string &path, const std::string &data)
{
    const int fd = NV::FS().open(path.c_str(), NV_O_WRONLY | NV_O_CREAT | NV_O_TRUNC);
    if (fd < 0) {
        return false;
    }
    const bool ok = data.empty() || NV::FS().write(fd, data.data(), uint32_t(data.size())) == int32_t(data.size());
    return NV::FS().close(fd) == 0 && ok;
}

std::string read_file(const std::string &path)
{
    const int fd = NV::FS().open(path.c_str(), NV_O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    std::string out;
    char buf[1024];
    int32_t n;
    while ((n = NV::FS().read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, size_t(n));
    }
    NV::FS().close(fd);
    return out;
}

int64_t file_size(const std::string &path)
{
    NV_Stat st;
    return NV::FS().stat(path.c_str(), &st) == 0 ? int64_t(st.size) : -1;
}

std::string log_name(unsigned n)
{
    char buf[40];
    snprintf(buf, sizeof(buf), "/NVX/LOGS/%08u.BIN", n);
    return buf;
}

void write_plain(uint8_t id, int16_t value, bool critical = false)
{
    const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, id, value);
    if (critical) {
        NV::logger()->WriteCriticalBlock(&r, sizeof(r));
    } else {
        NV::logger()->WriteBlock(&r, sizeof(r));
    }
}

kernel::Thread *thread_named(const char *name)
{
    kernel::SysLock lock;
    for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
        if (strcmp(kernel::thread_name(t), name) == 0) {
            return t;
        }
    }
    return nullptr;
}

// The lock of the card's SPI bus, which every card access takes.
kernel::Mutex *card_bus_lock()
{
    NV_HAL::OwnPtr<NV_HAL::SPIDevice> card = hal.spi->get_device("sdcard");
    return &static_cast<ChibiOS::Semaphore *>(card->get_semaphore())->mutex();
}

// Holds the card's bus from a thread of its own for `ms` of simulated time, so that a
// card access started meanwhile waits inside the file system.
void hold_card_bus_for(uint16_t ms)
{
    static uint16_t hold_ms;
    hold_ms = ms;
    kernel::create_thread_from_heap(nullptr, 4096, "bus_holder", 150, [](void *) {
        NV_HAL::OwnPtr<NV_HAL::SPIDevice> card = hal.spi->get_device("sdcard");
        card->get_semaphore()->take_blocking();
        hal.scheduler->delay(hold_ms);
        card->get_semaphore()->give();
    }, nullptr);
    hal.scheduler->delay(1);  // the holder has the bus
}

class LoggerFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!card_board::have_host_tools()) {
            GTEST_SKIP() << "mkfs.fat is needed";
        }
        ASSERT_TRUE(board.format_with_host_tools());
    }

    // Boots with the card mounted; `prepare` runs before the logger starts (files on the
    // card), `body` after its Init.
    void boot(const std::function<void()> &prepare, const std::function<void(Rig &)> &body,
              const std::function<void(Rig &)> &configure = {})
    {
        EXPECT_TRUE(in_fresh_process([&] {
            ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
                ASSERT_TRUE(NV::FS().retry_mount());
                NV::FS().mkdir("/NVX/LOGS");
                if (prepare) {
                    prepare();
                }
                Rig rig = Rig::make(1);
                rig.logger->_params.log_disarmed.set(1);
                rig.logger->_params.min_MB_free.set(0);  // the card is far smaller than the default
                if (configure) {
                    configure(rig);
                }
                rig.init();
                body(rig);
            }));
        }));
    }

    TempDir dir;
    CardBoard board{dir.path()};
};

TEST_F(LoggerFile, WritesNumberedLogsInAlignedChunksThatParse)
{
    boot({}, [](Rig &rig) {
        // The 1 Hz task asks the I/O thread for a log.
        std::vector<int64_t> sizes;
        int16_t value = 0;
        rig.loop->passes(2400, [&] {
            for (int k = 0; k < 4; k++) {
                write_plain(uint8_t(k), value++);
            }
            const int64_t size = file_size(log_name(1));
            if (size >= 0 && (sizes.empty() || sizes.back() != size)) {
                sizes.push_back(size);
            }
        });
        EXPECT_EQ(read_file("/NVX/LOGS/LASTLOG.TXT"), "1\r\n");
        ASSERT_GT(sizes.size(), 10u);
        for (size_t i = 1; i < sizes.size(); i++) {
            EXPECT_EQ(sizes[i] % 512, 0) << sizes[i];
            EXPECT_LE(sizes[i] - sizes[i - 1], 4096) << i;
        }
        NV::logger()->StopLogging();
        const std::string bytes = read_file(log_name(1));
        const logreader::Log log = logreader::parse(bytes);
        EXPECT_EQ(log.error, "");
        // A log that ends normally ends with whole records, the last one written included.
        EXPECT_FALSE(log.cut);
        EXPECT_EQ(log.consumed, bytes.size());
        ASSERT_GT(log.records.size(), 1000u);
        EXPECT_EQ(log.records[0].name, "FMT");
        // The records of the test come in the order written, none missing.
        int64_t expect = -1;
        for (const logreader::Record &r : log.records) {
            if (r.name == "TPLN") {
                if (expect >= 0) {
                    EXPECT_EQ(r["Value"].i, expect);
                }
                expect = r["Value"].i + 1;
            }
        }
        EXPECT_EQ(expect, value);
        EXPECT_EQ(NV::logger()->get_num_logs(), 1u);
    });
}

TEST_F(LoggerFile, FullBufferDropsAndCountsButKeepsRoomForCriticalRecords)
{
    boot({}, [](Rig &rig) {
        ASSERT_TRUE(rig.loop->passes_until([] { return NV::logger()->allow_start_ekf(); }, 2000));
        rig.loop->passes(800);  // the start-up data reaches the card
        const int64_t size_before = file_size(log_name(1));
        uint32_t accepted = 0;
        // One burst within one pass: the I/O thread gets no turn, nothing waits.
        rig.loop->passes(1, [&] {
            for (int i = 0; i < 1300; i++) {
                const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_PLAIN_MSG, 1, int16_t(i));
                accepted += NV::logger()->WriteBlock_first_succeed(&r, sizeof(r)) ? 1 : 0;
            }
            for (int i = 0; i < 20; i++) {
                write_plain(2, int16_t(i), true);
            }
        });
        EXPECT_EQ(file_size(log_name(1)), size_before);
        // 16 KB less the 1 KB reserve, in 14-byte records.
        EXPECT_GE(accepted, (16384u - 1024u) / 14u - 80u);
        EXPECT_LE(accepted, (16384u - 1024u) / 14u + 1u);
        rig.loop->passes(2000);
        NV::logger()->StopLogging();
        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        uint32_t burst = 0;
        uint32_t critical = 0;
        uint32_t dropped_reported = 0;
        for (const logreader::Record &r : log.records) {
            burst += r.name == "TPLN" && r["Id"].u == 1;
            critical += r.name == "TPLN" && r["Id"].u == 2;
            if (r.name == "DSF") {
                dropped_reported = uint32_t(r["Dp"].u);
            }
        }
        EXPECT_EQ(burst, accepted);
        EXPECT_EQ(critical, 20u);  // the reserve takes them
        EXPECT_GE(dropped_reported, 1300u - accepted);
    });
}

struct Numbering {
    const char *lastlog;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    int16_t max_files;
    std::string expected_file;
    std::string expected_lastlog;
};

TEST_F(LoggerFile, NextLogNumberFromLastlog)
{
    const std::vector<Numbering> cases = {
        {"17\r\n", {{"00000017.BIN", ""}}, 500, log_name(17), "17\r\n"},                 // empty: reused
        {"17\r\n", {{"00000017.BIN", "x"}}, 500, log_name(18), "18\r\n"},
        {"500\r\n", {{"00000500.BIN", "x"}}, 500, log_name(1), "1\r\n"},                // wraps
        {"9\r\n", {{"00000009.BIN", "x"}}, 9, log_name(1), "1\r\n"},                    // at LOG_MAX_FILES
        {"4\r\n", {{"00000004.BIN", "x"}, {"5.BIN", "old"}}, 500, "/NVX/LOGS/5.BIN", "5\r\n"},  // short name kept
        {"123456\r\n", {}, 500, log_name(1), "1\r\n"},                                // garbage counts as none
        {"-3\r\n", {}, 500, log_name(1), "1\r\n"},
        {"abc", {}, 500, log_name(1), "1\r\n"},
        {"71234567", {}, 500, log_name(1), "1\r\n"},
        {"1200\r\n", {}, 500, log_name(1), "1\r\n"},
    };
    for (const Numbering &c : cases) {
        SCOPED_TRACE(c.lastlog);
        std::remove(board.image().c_str());
        ASSERT_TRUE(board.format_with_host_tools());
        boot(
            [&] {
                ASSERT_TRUE(write_file("/NVX/LOGS/LASTLOG.TXT", c.lastlog));
                for (const auto &f : c.files) {
                    ASSERT_TRUE(write_file("/NVX/LOGS/" + f.first, f.second));
                }
            },
            [&](Rig &rig) {
                rig.loop->passes(1200, [] { write_plain(0, 0); });
                EXPECT_GT(file_size(c.expected_file), 100);
                const std::string lastlog = read_file("/NVX/LOGS/LASTLOG.TXT");
                // Written over the old text: only the start counts.
                EXPECT_EQ(lastlog.substr(0, c.expected_lastlog.size()), c.expected_lastlog);
            },
            [&](Rig &rig) { rig.logger->_params.max_log_files.set(c.max_files); });
    }
}

TEST_F(LoggerFile, WrappedNumberingCountsListsAndReadsLogs)
{
    boot(
        [] {
            ASSERT_TRUE(write_file("/NVX/LOGS/LASTLOG.TXT", "4\r\n"));
            for (unsigned n : {3u, 4u, 498u, 499u, 500u}) {
                ASSERT_TRUE(write_file(log_name(n), std::string(1500 + n, char(n))));
            }
            ASSERT_TRUE(write_file("/NVX/LOGS/JUNK.BIN", "x"));
            ASSERT_TRUE(write_file("/NVX/LOGS/.BIN", "x"));
            ASSERT_TRUE(write_file("/NVX/LOGS/00000600.BIN", "x"));  // above LOG_MAX_FILES
        },
        [](Rig &) {
            NV_Logger &l = *NV::logger();
            EXPECT_EQ(l.get_num_logs(), 7u);  // 498, 499, 500, 1, 2, 3, 4: gaps count
            struct Entry {
                uint16_t entry;
                uint32_t size;
            };
            for (const Entry &e : {Entry{1, 1998}, Entry{3, 2000}, Entry{4, 0}, Entry{6, 1503}, Entry{7, 1504}}) {
                uint32_t size = 99;
                uint32_t time_utc = 99;
                l.get_log_info(e.entry, size, time_utc);
                EXPECT_EQ(size, e.size) << e.entry;
                uint32_t start = 9;
                uint32_t end = 9;
                l.get_log_boundaries(e.entry, start, end);
                EXPECT_EQ(start, 0u);
                EXPECT_EQ(end, e.size / 1024) << e.entry;
            }
            uint8_t data[90];
            EXPECT_EQ(l.get_log_data(1, 1, 10, 90, data), 90);  // log 498 from byte 1034
            EXPECT_EQ(data[0], uint8_t(498 & 0xFF));
            EXPECT_EQ(l.get_log_data(1, 1, 960, 90, data), 1998 - 1984);
            EXPECT_EQ(l.get_log_data(4, 0, 0, 90, data), -1);  // log 1 does not exist
        });
}

TEST_F(LoggerFile, OldestLogsRemovedForFreeSpaceInOrder)
{
    boot(
        [] {
            ASSERT_TRUE(write_file("/NVX/LOGS/LASTLOG.TXT", "4\r\n"));
            for (unsigned n : {3u, 4u, 499u}) {
                ASSERT_TRUE(write_file(log_name(n), "data"));
            }
        },
        [](Rig &) {
            // More free space is wanted than the card has: every log goes, oldest first.
            const std::string &text = board_test::console;
            const size_t a = text.find("Removing (" + log_name(499) + ")");
            const size_t b = text.find("Removing (" + log_name(3) + ")");
            const size_t c = text.find("Removing (" + log_name(4) + ")");
            ASSERT_NE(a, std::string::npos) << text;
            ASSERT_NE(b, std::string::npos);
            ASSERT_NE(c, std::string::npos);
            EXPECT_LT(a, b);
            EXPECT_LT(b, c);
            EXPECT_NE(text.find("for minimum-space requirements ("), std::string::npos);
            for (unsigned n : {3u, 4u, 499u}) {
                EXPECT_EQ(file_size(log_name(n)), -1) << n;
            }
        },
        [](Rig &rig) { rig.logger->_params.min_MB_free.set(30000); });
}

TEST_F(LoggerFile, UnarmedLogIsMarkedAndDeletedAtTheNextBoot)
{
    boot({}, [](Rig &rig) {
        rig.loop->passes(1200, [] { write_plain(0, 0); });
        EXPECT_EQ(read_file("/NVX/LOGS/LASTLOG.TXT"), "1D\r\n");
        EXPECT_GT(file_size(log_name(1)), 0);
    }, [](Rig &rig) { rig.logger->_params.log_disarmed.set(3); });
    boot({}, [](Rig &rig) {
        // The unarmed log is gone and its number is used again.
        EXPECT_EQ(file_size(log_name(1)), -1);
        rig.loop->passes(1200, [] { write_plain(0, 0); });
        EXPECT_GT(file_size(log_name(1)), 0);
        // Arming keeps the log: the mark goes.
        hal.util->set_soft_armed(true);
        NV::logger()->set_vehicle_armed(true);
        rig.loop->passes(10);
        hal.util->set_soft_armed(false);  // the card is the main thread's again
        NV::logger()->set_vehicle_armed(false);
        EXPECT_EQ(read_file("/NVX/LOGS/LASTLOG.TXT").substr(0, 3), "1\r\n");
    }, [](Rig &rig) { rig.logger->_params.log_disarmed.set(3); });
}

TEST_F(LoggerFile, RateLimiterThinsStreamingMessagesOnly)
{
    boot({}, [](Rig &rig) {
        rig.loop->passes(2000, [] {
            // Two instances of a streaming message per loop, and a plain one.
            for (uint8_t instance = 0; instance < 2; instance++) {
                const logtest::log_Test r = logtest::test_record(logtest::LOG_TEST_STREAM_MSG, instance, 0);
                NV::logger()->WriteBlock(&r, sizeof(r));
            }
            write_plain(0, 0);
        });
        NV::logger()->StopLogging();
        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        std::vector<uint64_t> stream_times;
        uint32_t plain = 0;
        uint32_t instance1 = 0;
        uint64_t limiter_from = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name == "DSF" && limiter_from == 0) {
                limiter_from = r["TimeUS"].u;  // the 1 Hz task that creates the limiter
            }
            if (limiter_from == 0 || r["TimeUS"].u <= limiter_from + 2500) {
                continue;
            }
            if (r.name == "TSTR") {
                if (r["Id"].u == 0) {
                    stream_times.push_back(r["TimeUS"].u);
                } else {
                    instance1++;
                }
            }
            plain += r.name == "TPLN";
        }
        ASSERT_GT(stream_times.size(), 5u);
        for (size_t i = 1; i < stream_times.size(); i++) {
            EXPECT_GE(stream_times[i] - stream_times[i - 1], 99000u);
        }
        EXPECT_EQ(instance1, stream_times.size());  // both instances kept or both dropped
        EXPECT_GT(plain, 10 * stream_times.size());
    }, [](Rig &rig) { rig.logger->_params.file_ratemax.set(10.0f); });
}

// A stop that cannot have the file within its 20 ms, because the I/O thread is inside a
// card write, leaves the close to that thread: the descriptor is not closed under the
// write, and the log still ends with every record written before the stop.
TEST_F(LoggerFile, AStopDuringACardWriteLeavesTheCloseToTheWriter)
{
    boot({}, [](Rig &rig) {
        rig.loop->passes(1200, [] { write_plain(1, 0); });
        ASSERT_TRUE(NV::logger()->logging_started());
        rig.loop->passes(1000);  // the I/O thread is idle, the buffer written out
        kernel::Thread *io = thread_named("log_io");
        kernel::Mutex *bus = card_bus_lock();
        ASSERT_NE(io, nullptr);
        hold_card_bus_for(200);
        // More than a chunk: the I/O thread's next write waits for the bus.
        constexpr int16_t RECORDS = 320;
        rig.loop->passes(1, [] {
            for (int16_t i = 0; i < RECORDS; i++) {
                write_plain(2, i);
            }
        });
        ASSERT_TRUE(rig.loop->passes_until([&] { return kernel::blocked_on(io) == bus; }, 40));
        NV::logger()->StopLogging();
        EXPECT_EQ(kernel::blocked_on(io), bus);  // the stop did not wait for the write
        ASSERT_TRUE(rig.loop->passes_until([] { return !NV::logger()->logging_started(); }, 400));

        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        EXPECT_FALSE(log.cut);
        int16_t next = 0;
        for (const logreader::Record &r : log.records) {
            if (r.name == "TPLN" && r["Id"].u == 2) {
                EXPECT_EQ(r["Value"].i, next);
                next++;
            }
        }
        EXPECT_EQ(next, RECORDS);
    });
}

// Once shutdown has begun no log starts again, though logging while disarmed asks for
// one every second: the card is about to be unmounted.
TEST_F(LoggerFile, NoLogStartsOnceShutdownHasBegun)
{
    boot({}, [](Rig &rig) {
        rig.loop->passes(1200, [] { write_plain(1, 0); });
        ASSERT_TRUE(NV::logger()->logging_started());
        NV::logger()->StopLoggingForShutdown();
        rig.loop->passes(1200, [] { write_plain(2, 0); });
        EXPECT_FALSE(NV::logger()->logging_started());
        EXPECT_EQ(file_size(log_name(2)), -1);
        EXPECT_EQ(read_file("/NVX/LOGS/LASTLOG.TXT"), "1\r\n");
        const logreader::Log log = logreader::parse(read_file(log_name(1)));
        EXPECT_EQ(log.error, "");
        EXPECT_FALSE(log.cut);
    });
}

// A card without a file system does not mount: the logger says so once, as what it is,
// however often the 1 Hz task tries to start a log.
TEST(LoggerFileWithoutCard, ACardThatDoesNotMountIsReportedOnce)
{
    TempDir dir;
    CardBoard board{dir.path()};  // an image of zeros: no file system
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            EXPECT_FALSE(NV::FS().retry_mount());
            Rig rig = Rig::make(1);
            rig.logger->_params.log_disarmed.set(1);
            rig.init();
            const size_t before = board_test::console.size();
            rig.loop->passes(400 * 12);
            const std::string console = board_test::console.substr(before);
            EXPECT_EQ(console.find("ENOSPC"), std::string::npos) << console;
            const std::string report = "Failed to create log directory /NVX/LOGS : ENODEV\n";
            const size_t at = console.find(report);
            EXPECT_NE(at, std::string::npos) << console;
            EXPECT_EQ(console.find(report, at + 1), std::string::npos) << console;
            EXPECT_EQ(console.find("Log open fail"), std::string::npos) << console;
        }));
    }));
}

}  // namespace
