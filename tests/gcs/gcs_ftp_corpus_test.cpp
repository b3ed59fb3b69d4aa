// The file-transfer fuzz target's seed corpus and random request bytes, run through the
// same harness as a normal test.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/gcs/fuzz/ftp_fuzz_harness.h"

namespace {

// Reads one request sequence per line, two hex digits to a byte. An odd digit at the end is
// dropped: "0a1" gives the single byte 0x0a. A file that cannot be opened gives an empty result.
std::vector<std::vector<uint8_t>> corpus()
{
    std::vector<std::vector<uint8_t>> out;
    std::ifstream in(FTP_REQUESTS_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2) {
            bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        out.push_back(bytes);
    }
    return out;
}

}  // namespace

TEST(FtpCorpus, SeedSequencesAndGarbageLeaveAWorkingVolume)
{
    const std::vector<std::vector<uint8_t>> seeds = corpus();
    // Catches an unreadable corpus, and keeps the modulo by seeds.size() below from dividing by
    // zero.
    ASSERT_GE(seeds.size(), 5u);
    for (const std::vector<uint8_t> &seed : seeds) {
        ftp_fuzz::run(seed.data(), seed.size());
    }
    // Garbage, and seeds with bytes flipped.
    std::mt19937 rng(60);
    for (int i = 0; i < 200; i++) {
        std::vector<uint8_t> bytes = seeds[size_t(i) % seeds.size()];
        // Even rounds use up to 1999 random bytes, possibly none; odd rounds overwrite up to eight
        // bytes of a seed. The generator's fixed seed repeats the same inputs in each run.
        if (i % 2 == 0) {
            bytes.assign(size_t(rng() % 2000), 0);
            for (uint8_t &b : bytes) {
                b = uint8_t(rng());
            }
        } else {
            for (int flips = 0; flips < 8 && !bytes.empty(); flips++) {
                bytes[rng() % bytes.size()] = uint8_t(rng());
            }
        }
        ftp_fuzz::run(bytes.data(), bytes.size());
    }
}
