// The corpus of malformed input (also the fuzzer's seed corpus): each case is refused
// with the listed counts, and the parser takes every good frame that follows.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/mavlink/test_bytes.h"

namespace {

const Bytes HEARTBEAT = from_hex("fd090000000101000000050000000203510303590e");
constexpr uint32_t FOLLOWING_FRAMES = 20;  // more bytes than the longest frame

TEST(MavlinkMalformedCorpus, RefusedWithCountsAndRecovered) {
    std::ifstream file(MALFORMED_FRAMES_FILE);
    ASSERT_TRUE(file.is_open()) << MALFORMED_FRAMES_FILE;
    Bytes following;
    for (uint32_t i = 0; i < FOLLOWING_FRAMES; i++) {
        following = following + HEARTBEAT;
    }
    std::string line;
    int cases = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string name, hex;
        uint32_t accepted = 0, dropped = 0, crc_errors = 0;
        ASSERT_TRUE(fields >> name >> accepted >> dropped >> crc_errors >> hex) << line;
        mavlink_status_t status{};
        const auto msgs = parse_all(status, from_hex(hex) + following);
        EXPECT_EQ(msgs.size(), accepted + FOLLOWING_FRAMES) << name;
        EXPECT_EQ(status.rx_success_count, accepted + FOLLOWING_FRAMES) << name;
        EXPECT_EQ(status.rx_drop_count, dropped) << name;
        EXPECT_EQ(status.rx_crc_error_count, crc_errors) << name;
        cases++;
    }
    EXPECT_GE(cases, 10);
}

}  // namespace
