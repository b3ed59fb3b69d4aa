// Serial port assignment on the test board with four recording ports.
#include <gtest/gtest.h>

#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "board/hal/empty_uart_driver.h"
#include "board/hal/hal.h"
#include "board/hal/uart_driver.h"
#include "core/serial_manager/serial_manager.h"
#include "tests/core/support/test_board.h"
#include "tests/core/support/test_params.h"

namespace {

using SM = NV_SerialManager;

// Raw bytes instead of a plain object, so the parameter table below can hold a fixed address while
// each test builds a fresh manager there with placement new.
alignas(NV_SerialManager) uint8_t manager_storage[sizeof(NV_SerialManager)];

// The group prefix is joined to the manager's own names, giving for example SERIAL1_BAUD. The
// entry with the empty name and type NONE ends the table.
const NV_Param::Info var_info[] = {
    {"SERIAL", manager_storage, NV_Param::group(NV_SerialManager::var_info), 0, 1, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

using test_board::get_param;
using test_board::set_param;

// A port that records how it was opened and set up.
class RecordingUart : public Empty::UARTDriver {
public:
    struct Begin {
        uint32_t baud;
        uint16_t rx_space;
        uint16_t tx_space;
    };

    // Tied to the recorded opens: the port counts as initialized from its first _begin until
    // forget() empties the list.
    bool is_initialized() override { return !begins.empty(); }
    uint32_t txspace() override { return 0; }
    void uart_info(ExpandingString &) override {}
    // The value is counted and kept even when refuse_options makes the call report failure, so a
    // test can check both the refusal and what was asked for.
    bool set_options(uint16_t value) override
    {
        option_sets++;
        options = value;
        return !refuse_options;
    }
    void set_flow_control(flow_control value) override { flow = value; }
    void configure_parity(uint8_t value) override { parity = value; }
    void set_stop_bits(int value) override { stop_bits = value; }
    bool set_unbuffered_writes(bool on) override
    {
        unbuffered = on;
        return true;
    }
    void disable_rxtx() const override { disabled = true; }

    // Puts the recorded state back to the initial values of the fields below, because a port
    // outlives the managers that a test rebuilds. The option value and refuse_options are left as
    // they are.
    void forget()
    {
        begins.clear();
        option_sets = 0;
        flow = FLOW_CONTROL_AUTO;
        parity = 0;
        stop_bits = 1;
        unbuffered = false;
        disabled = false;
    }

    std::vector<Begin> begins;
    uint32_t option_sets = 0;
    bool refuse_options = false;
    flow_control flow = FLOW_CONTROL_AUTO;
    int parity = 0;
    int stop_bits = 1;
    bool unbuffered = false;
    // Mutable because disable_rxtx() is const and still has to leave a trace.
    mutable bool disabled = false;

protected:
    // Appends instead of overwriting, so the length of begins tells how often the port was opened
    // and a repeated open shows up.
    void _begin(uint32_t baud, uint16_t rx_space, uint16_t tx_space) override
    {
        begins.push_back({baud, rx_space, tx_space});
    }
};

// has_uart() turns true with the first add_uart(), and adds would reveal a second handover that
// the pointer alone could hide.
class RecordingRcInput : public NV_SerialManager::RCInputPortUser {
public:
    bool has_uart() override { return uart != nullptr; }
    void add_uart(NV_HAL::UARTDriver *port) override
    {
        uart = port;
        adds++;
    }
    NV_HAL::UARTDriver *uart = nullptr;
    uint32_t adds = 0;
};

class SerialManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_ports(ports);
        manager = new (manager_storage) NV_SerialManager();
        NV_SerialManager::set_rc_input_user(&rc_input);
        // Zeroed so that values saved by an earlier test are not loaded by this one.
        memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
        test_board::console().clear();
    }
    void TearDown() override
    {
        // The ports and rc_input are members of the fixture and end with it, so the global
        // references to them are replaced with null first.
        NV_SerialManager::set_rc_input_user(nullptr);
        install_ports(nullptr);
        // The object came from placement new in static storage, so it needs an explicit destructor
        // call and must not be deleted.
        manager->~NV_SerialManager();
    }

    static void install_ports(RecordingUart *uarts)
    {
        test_board::install_serial_ports(uarts, NV_SerialManager::SERIALMANAGER_NUM_PORTS);
    }

    // Loads the stored parameters as at boot, then runs the manager's start-up.
    void boot_and_init()
    {
        // A fatal assertion here leaves this helper but not the calling test, which would go on to
        // its next line.
        ASSERT_TRUE(test_board::run([&] {
            NV_Param::setup();
            // Loading comes before init() so that start-up sees the stored values. A value a test
            // has set without storing it survives this step, as the zeroed storage holds nothing
            // to replace it.
            NV_Param::load_all();
            manager->init();
            // Gives the io thread time to write queued saves; a test that reboots afterwards
            // depends on them.
            test_board::scheduler().delay(5);
        }));
    }

    NV_SerialManager *manager = nullptr;
    RecordingUart ports[NV_SerialManager::SERIALMANAGER_NUM_PORTS];
    RecordingRcInput rc_input;
};

TEST_F(SerialManagerTest, BaudCodes)
{
    // Codes of zero or less fall back to 57600. Small codes are thousands, with the usual rates
    // rounded out: 12 gives 12000, but 57 gives 57600 and 111 gives 111100. The switch lies
    // between 2000, still scaled to 2000000, and 2001, taken as the rate itself.
    const std::pair<int32_t, uint32_t> cases[] = {
        {-5, 57600},  {0, 57600},     {1, 1200},      {2, 2400},       {3, 3000},       {4, 4800},
        {9, 9600},    {12, 12000},    {19, 19200},    {38, 38400},     {57, 57600},     {100, 100000},
        {111, 111100}, {115, 115200}, {230, 230400},  {256, 256000},   {460, 460800},   {500, 500000},
        {921, 921600}, {1500, 1500000}, {2000, 2000000}, {2001, 2001}, {250000, 250000},
    };
    for (const auto &[code, rate] : cases) {
        EXPECT_EQ(NV_SerialManager::map_baudrate(code), rate) << code;
    }
}

TEST_F(SerialManagerTest, DefaultsOpenTheConsoleTwoMavlinkPortsAndGps)
{
    // Read before any boot, so these are the defaults of a newly built manager, not values from
    // storage.
    EXPECT_EQ(get_param("SERIAL0_BAUD"), 115);
    EXPECT_EQ(get_param("SERIAL0_PROTOCOL"), 2);
    EXPECT_EQ(get_param("SERIAL1_PROTOCOL"), 2);
    EXPECT_EQ(get_param("SERIAL1_BAUD"), 57);
    EXPECT_EQ(get_param("SERIAL2_PROTOCOL"), 2);
    EXPECT_EQ(get_param("SERIAL2_BAUD"), 57);
    EXPECT_EQ(get_param("SERIAL3_PROTOCOL"), 5);
    EXPECT_EQ(get_param("SERIAL3_BAUD"), 230);
    EXPECT_EQ(get_param("SERIAL3_OPTIONS"), 0);
    EXPECT_EQ(get_param("SERIAL_PASS1"), 0);
    EXPECT_EQ(get_param("SERIAL_PASS2"), -1);
    EXPECT_EQ(get_param("SERIAL_PASSTIMO"), 15);
    nv_var_type type;
    EXPECT_EQ(NV_Param::find("SERIAL0_OPTIONS", &type), nullptr);

    boot_and_init();
    // Asserted rather than expected, since begins[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(ports[0].begins.size(), 1u);
    EXPECT_EQ(ports[0].begins[0].baud, 115200u);
    EXPECT_EQ(ports[0].begins[0].rx_space, 128u);
    EXPECT_EQ(ports[0].begins[0].tx_space, 512u);
    for (uint8_t i : {1, 2}) {
        ASSERT_EQ(ports[i].begins.size(), 1u);
        EXPECT_EQ(ports[i].begins[0].baud, 57600u);
        EXPECT_EQ(ports[i].begins[0].rx_space, 128u);
        EXPECT_EQ(ports[i].begins[0].tx_space, 256u);
        EXPECT_EQ(ports[i].option_sets, 1u);
    }
    ASSERT_EQ(ports[3].begins.size(), 1u);
    EXPECT_EQ(ports[3].begins[0].baud, 230400u);
    EXPECT_EQ(ports[3].begins[0].rx_space, 256u);
    EXPECT_EQ(ports[3].begins[0].tx_space, 16u);

    // The console opens once.
    manager->init_console();
    EXPECT_EQ(ports[0].begins.size(), 1u);
}

TEST_F(SerialManagerTest, EachProtocolOpensItsPortAsItNeeds)
{
    using Flow = NV_HAL::UARTDriver::flow_control;
    // The same value the recorder starts with, so KEEP cannot tell an untouched port from one
    // explicitly set to AUTO.
    constexpr Flow KEEP = NV_HAL::UARTDriver::FLOW_CONTROL_AUTO;
    constexpr Flow OFF = NV_HAL::UARTDriver::FLOW_CONTROL_DISABLE;
    struct Case {
        int8_t protocol;
        int32_t baud_code;
        bool opened;
        uint32_t baud;
        uint16_t rx_space;
        uint16_t tx_space;
        // What SERIAL1_BAUD must hold after init(), as some protocols replace the user's code.
        // Protocol 7 turns 57 into 115 and opens at 115200; protocol 3 turns 57 into 9 although
        // its port stays closed.
        int32_t baud_code_after;
        Flow flow;
        bool unbuffered;
    };
    const Case cases[] = {
        {-1, 57, false, 0, 0, 0, 57, KEEP, false},
        {0, 57, true, 57600, 128, 256, 57, KEEP, false},
        {1, 921, true, 921600, 128, 256, 921, KEEP, false},
        {43, 57, true, 57600, 128, 256, 57, KEEP, false},
        {3, 57, false, 0, 0, 0, 9, KEEP, false},
        {4, 115, false, 0, 0, 0, 57, KEEP, false},
        {10, 115, false, 0, 0, 0, 57, KEEP, false},
        {5, 38, true, 38400, 256, 16, 38, KEEP, false},
        {6, 230, true, 230400, 256, 16, 230, KEEP, false},
        {7, 57, true, 115200, 128, 128, 115, KEEP, false},
        {8, 57, true, 115200, 128, 128, 115, KEEP, false},
        {9, 19, true, 19200, 0, 0, 19, KEEP, false},
        {14, 57, true, 115200, 128, 128, 115, OFF, true},
        {15, 57, true, 100000, 16, 32, 100, OFF, true},
        {16, 57, true, 115200, 30, 30, 115, OFF, false},
        {18, 115, true, 115200, 0, 0, 115, KEEP, false},
        {19, 57, true, 57600, 128, 128, 57, OFF, true},
        {22, 57, true, 57600, 128, 128, 57, KEEP, false},
        {23, 115, false, 0, 0, 0, 115, KEEP, false},
        {24, 57, true, 115200, 512, 16, 115, OFF, false},
        {30, 57, false, 0, 0, 0, 57, KEEP, false},
        {99, 57, true, 57600, 0, 0, 57, KEEP, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.protocol));
        ports[1].forget();
        // A rebuilt manager starts from defaults again, so a baud code forced by one row cannot
        // leak into the next.
        manager->~NV_SerialManager();
        manager = new (manager_storage) NV_SerialManager();
        set_param("SERIAL1_PROTOCOL", c.protocol);
        set_param("SERIAL1_BAUD", float(c.baud_code));
        ASSERT_TRUE(test_board::run([&] { manager->init(); }));
        const RecordingUart &port = ports[1];
        ASSERT_EQ(port.begins.size(), c.opened ? 1u : 0u);
        if (c.opened) {
            EXPECT_EQ(port.begins[0].baud, c.baud);
            EXPECT_EQ(port.begins[0].rx_space, c.rx_space);
            EXPECT_EQ(port.begins[0].tx_space, c.tx_space);
        }
        EXPECT_EQ(get_param("SERIAL1_BAUD"), float(c.baud_code_after));
        EXPECT_EQ(port.flow, c.flow);
        EXPECT_EQ(port.unbuffered, c.unbuffered);
        // Protocol 15 is the one row that needs parity 2 and two stop bits; the others must leave
        // the recorder's 0 and 1.
        EXPECT_EQ(port.parity, c.protocol == 15 ? 2 : 0);
        EXPECT_EQ(port.stop_bits, c.protocol == 15 ? 2 : 1);
        EXPECT_EQ(port.disabled, c.protocol == -1);
    }
}

TEST_F(SerialManagerTest, FindByProtocolAndInstance)
{
    // Protocol 6 instead of the default 5, to show that a lookup for PROTOCOL_GPS also accepts the
    // second GPS number.
    set_param("SERIAL3_PROTOCOL", 6);
    ASSERT_TRUE(test_board::run([&] { manager->init(); }));
    // Port 0 is MAVLink too; the MAVLink numbers match each other.
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_MAVLINK1, 0), &ports[0]);
    // Instances count matching ports from zero in port order: ports 0, 1 and 2 match here, so
    // instance 3 finds nothing.
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_MAVLINK1, 1), &ports[1]);
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_MAVLINK2_ALT, 2), &ports[2]);
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_MAVLINK2, 3), nullptr);
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_GPS, 0), &ports[3]);
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_GPS, 1), nullptr);
    EXPECT_TRUE(manager->have_serial(SM::PROTOCOL_GPS2, 0));
    EXPECT_FALSE(manager->have_serial(SM::PROTOCOL_RC_INPUT, 0));
    EXPECT_EQ(manager->find_baudrate(SM::PROTOCOL_GPS, 0), 230400u);
    EXPECT_EQ(manager->find_baudrate(SM::PROTOCOL_RANGEFINDER, 0), 0u);
    const SM::UARTState *gps = manager->find_protocol_instance(SM::PROTOCOL_GPS, 0);
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->get_index(), 3u);
    EXPECT_EQ(manager->get_serial_by_id(3), &ports[3]);
    // Ids run from 0 to 3 with four ports, so 4 is the first one out of range.
    EXPECT_EQ(manager->get_serial_by_id(4), nullptr);

    // Finding a port applies its options again.
    const uint32_t sets = ports[3].option_sets;
    manager->find_serial(SM::PROTOCOL_GPS, 0);
    // Compared with a count taken just before, because init() and the lookups above have already
    // applied the options.
    EXPECT_EQ(ports[3].option_sets, sets + 1);
}

TEST_F(SerialManagerTest, RcInputPortIsHandedOverUnopened)
{
    set_param("SERIAL1_PROTOCOL", 23);
    set_param("SERIAL2_PROTOCOL", 23);
    ASSERT_TRUE(test_board::run([&] { manager->init(); }));
    EXPECT_EQ(rc_input.uart, &ports[1]);
    EXPECT_EQ(rc_input.adds, 1u);
    // The decoder opens it on the thread that reads it.
    EXPECT_TRUE(ports[1].begins.empty());
    EXPECT_TRUE(ports[2].begins.empty());
    // The second port was neither opened nor handed over, yet it is found: the lookup goes by the
    // configured protocol.
    EXPECT_TRUE(manager->have_serial(SM::PROTOCOL_RC_INPUT, 1));
}

TEST_F(SerialManagerTest, ConsoleProtocolMustBeMavlink)
{
    set_param("SERIAL0_PROTOCOL", 5);
    ASSERT_TRUE(test_board::run([&] { manager->init(); }));
    EXPECT_EQ(get_param("SERIAL0_PROTOCOL"), 2);
    // With port 0 put back to 2, the first GPS match is port 3, whose default protocol is 5.
    EXPECT_EQ(manager->find_serial(SM::PROTOCOL_GPS, 0), &ports[3]);
}

TEST_F(SerialManagerTest, RefusedOptionsAreReported)
{
    ports[2].refuse_options = true;
    set_param("SERIAL2_OPTIONS", 8);
    ASSERT_TRUE(test_board::run([&] { manager->init(); }));
    // An exact match, so any other console output during init() fails the test as well.
    EXPECT_EQ(test_board::console(), "Unable to setup options for Serial2\n");
    EXPECT_EQ(ports[2].get_options(), 8u);
}

TEST_F(SerialManagerTest, RetiredRangefinderNumberIsRewrittenAndStored)
{
    set_param("SERIAL2_PROTOCOL", 12);
    boot_and_init();
    EXPECT_EQ(get_param("SERIAL2_PROTOCOL"), 9);
    // The rewrite takes effect at the next boot; in this one the port stays closed.
    EXPECT_TRUE(ports[2].begins.empty());

    // After a reboot the stored 9 opens the port as a rangefinder.
    ports[2].forget();
    manager->~NV_SerialManager();
    manager = new (manager_storage) NV_SerialManager();
    // The new object shows the default 2, which proves that the 9 seen after the next boot came
    // from storage.
    EXPECT_EQ(get_param("SERIAL2_PROTOCOL"), 2);
    boot_and_init();
    EXPECT_EQ(get_param("SERIAL2_PROTOCOL"), 9);
    ASSERT_EQ(ports[2].begins.size(), 1u);
    // Zero buffer space is what the protocol 9 row of the table above expects too.
    EXPECT_EQ(ports[2].begins[0].rx_space, 0u);
}

TEST_F(SerialManagerTest, PassThroughSettings)
{
    set_param("SERIAL_PASS2", 3);
    boot_and_init();
    // A pass-through never survives a reboot.
    EXPECT_EQ(get_param("SERIAL_PASS2"), -1);

    NV_HAL::UARTDriver *port1 = nullptr;
    NV_HAL::UARTDriver *port2 = nullptr;
    uint8_t timeout_s = 0;
    uint32_t baud1 = 0;
    uint32_t baud2 = 0;
    EXPECT_FALSE(manager->get_passthru(port1, port2, timeout_s, baud1, baud2));

    set_param("SERIAL_PASS2", 3);
    ASSERT_TRUE(manager->get_passthru(port1, port2, timeout_s, baud1, baud2));
    EXPECT_EQ(port1, &ports[0]);
    EXPECT_EQ(port2, &ports[3]);
    EXPECT_EQ(baud1, 115200u);
    EXPECT_EQ(baud2, 230400u);
    EXPECT_EQ(timeout_s, 15u);

    set_param("SERIAL_PASSTIMO", -5);
    ASSERT_TRUE(manager->get_passthru(port1, port2, timeout_s, baud1, baud2));
    // A negative timeout becomes 0; a bare conversion to uint8_t would turn -5 into 251.
    EXPECT_EQ(timeout_s, 0u);

    set_param("SERIAL_PASS2", 4);
    EXPECT_FALSE(manager->get_passthru(port1, port2, timeout_s, baud1, baud2));
    // A valid second port, so the refusal below can be due to SERIAL_PASS1 alone.
    set_param("SERIAL_PASS2", 1);
    set_param("SERIAL_PASS1", -1);
    EXPECT_FALSE(manager->get_passthru(port1, port2, timeout_s, baud1, baud2));

    manager->disable_passthru();
    // The value was 1 just before, so the -1 comes from disable_passthru().
    EXPECT_EQ(get_param("SERIAL_PASS2"), -1);
}

}  // namespace
