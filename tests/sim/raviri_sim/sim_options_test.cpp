// raviri-sim's command line: what each instance listens on and keeps its data in, and
// the arguments it refuses.
#include "sim/raviri_sim/sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using raviri_sim::Options;
using raviri_sim::Parsed;

struct Outcome {
    Parsed parsed;
    std::string text;  // what went to the error stream
};

// Puts a program name in front of `args`, since a command line's first entry is the program
// itself, and runs the real parser with a memory stream as its error output. The caller's
// `options` is filled directly; the result and the captured text come back together.
Outcome parse(std::vector<std::string> args, Options *options)
{
    args.insert(args.begin(), "raviri-sim");
    std::vector<char *> argv;
    // By reference, so each pointer leads into a string held by `args`, which must not change
    // again before the parser returns.
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    char *text = nullptr;
    size_t length = 0;
    FILE *err = open_memstream(&text, &length);
    const Parsed parsed = raviri_sim::parse_options(int(argv.size()), argv.data(), options, err);
    // Closing flushes the stream and brings `text` and `length` up to date, so it comes before
    // they are read. The buffer is then the caller's to free, once copied.
    fclose(err);
    Outcome outcome{parsed, std::string(text, length)};
    free(text);
    return outcome;
}

TEST(SimOptions, EachInstanceHasItsPortsAndDataFolder)
{
    // Ten ports apart per instance: 5760 + 10 * 2 + 1 = 5781. At instance 5977 serial 3 gets
    // 65533; instance 5978 would start at 65540, beyond 16 bits.
    EXPECT_EQ(raviri_sim::serial_tcp_port(0, 0), 5760);
    EXPECT_EQ(raviri_sim::serial_tcp_port(0, 3), 5763);
    EXPECT_EQ(raviri_sim::serial_tcp_port(2, 1), 5781);
    EXPECT_EQ(raviri_sim::serial_tcp_port(raviri_sim::kMaxInstance, 3), 65533);

    Options plain;
    ASSERT_EQ(parse({}, &plain).parsed, Parsed::run);
    EXPECT_EQ(plain.instance, 0);
    EXPECT_EQ(plain.data, "./sim-data");
    Options second;
    ASSERT_EQ(parse({"--instance", "2", "--speed", "0"}, &second).parsed, Parsed::run);
    EXPECT_EQ(second.instance, 2);
    EXPECT_EQ(second.data, "./sim-data-2");
    EXPECT_EQ(second.speed, 0.0);
    Options named;
    // A named folder wins over the instance's own, even with `--instance` coming after it.
    ASSERT_EQ(parse({"--data", "/tmp/x", "--instance", "3", "--wipe"}, &named).parsed, Parsed::run);
    EXPECT_EQ(named.data, "/tmp/x");
    EXPECT_TRUE(named.wipe);
    Options dronecan;
    ASSERT_EQ(parse({"--dronecan-escs", "--dronecan-nodes"}, &dronecan).parsed, Parsed::run);
    EXPECT_TRUE(dronecan.dronecan_escs);
    EXPECT_TRUE(dronecan.dronecan_nodes);
    EXPECT_FALSE(dronecan.piccolo_escs);
    Options help;
    EXPECT_EQ(parse({"--help"}, &help).parsed, Parsed::help);
}

TEST(SimOptions, RefusesWhatItCannotUseAndSaysWhy)
{
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--instance", "5978"}, "--instance needs a number from 0 to 5977"},
        {{"--instance", "-1"}, "--instance needs"},
        {{"--instance", "1x"}, "--instance needs"},
        {{"--instance", "+1"}, "--instance needs"},
        {{"--instance"}, "unknown or incomplete argument \"--instance\""},
        {{"--home", "47,8,400,361"}, "heading -360 to 360"},
        {{"--speed", "-1"}, "--speed needs a factor"},
        {{"--fly"}, "unknown or incomplete argument \"--fly\""},
        {{"--piccolo-escs", "--dronecan-escs"}, "one kind of ESC"},
    };
    for (const auto &c : cases) {
        Options options;
        const Outcome outcome = parse(c.args, &options);
        EXPECT_EQ(outcome.parsed, Parsed::refused) << c.args[0];
        // A substring match, so a case may give just the part of the message that matters to it.
        EXPECT_NE(outcome.text.find(c.reason), std::string::npos) << outcome.text;
    }
}

}  // namespace
