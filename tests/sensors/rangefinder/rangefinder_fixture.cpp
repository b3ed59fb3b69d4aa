/*
 * Lets the rangefinder front end run against simulated serial devices and scripted backends.
 * `SetUp()` builds the serial manager and the front end in static storage; inside `run()` a body
 * sets parameters, calls `start()` and then steps time with `updates()`. `EndpointPort` carries a
 * serial driver's bytes to and from the attached device, while `TestRangeFinder` puts test
 * backends in the instances its masks select.
 */
#include "tests/sensors/rangefinder/rangefinder_fixture.h"

#include <string.h>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "can/manager/can_manager.h"
#include "platform/kernel/host/simulation.h"

namespace rangefinder_test {

namespace {

// The CAN sensors register with the CAN manager; its port stays off here.
NV_CANManager can_manager;
// The parameter table keeps these addresses, so every rebuilt object must be constructed in the
// same place.
alignas(NV_SerialManager) uint8_t manager_storage[sizeof(NV_SerialManager)];
alignas(TestRangeFinder) uint8_t rangefinder_storage[sizeof(TestRangeFinder)];

const NV_Param::Info var_info[] = {
    {"SERIAL", manager_storage, NV_Param::group(NV_SerialManager::var_info), 0, 119, nv_var_type::GROUP},
    {"RNGFND", rangefinder_storage, NV_Param::group(RangeFinder::var_info), 0, 53, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

}  // namespace

// The model takes both roles: writes go to it as the endpoint, reads come from it as the model.
void EndpointPort::attach(sim::devices::SerialRangefinder *m)
{
    endpoint = m;
    model = m;
}

void EndpointPort::_begin(uint32_t b, uint16_t rx_space, uint16_t tx_space)
{
    // A baud of 0 keeps the rate set earlier: after 115200 then 0, `baud` is still 115200, though
    // both calls are recorded and the model is told the format again.
    if (b != 0) {
        baud = b;
    }
    begin_bauds.push_back(b);
    begin_rx_sizes.push_back(rx_space);
    begin_tx_sizes.push_back(tx_space);
    if (model != nullptr) {
        sim::LineFormat format;
        format.baud = baud;
        model->board_setting(format);
    }
}

// Reports everything as written even with nothing attached, so a driver never sees a short write.
size_t EndpointPort::_write(const uint8_t *data, size_t length)
{
    if (endpoint != nullptr) {
        endpoint->write(data, length);
    }
    return length;
}

// An attached model is read in preference to a plain endpoint; with neither, the port is just
// silent.
int32_t EndpointPort::_read(uint8_t *buffer, uint16_t count)
{
    if (model != nullptr) {
        return int32_t(model->take(buffer, count));
    }
    return endpoint == nullptr ? 0 : int32_t(endpoint->read(buffer, count));
}

uint32_t EndpointPort::_available()
{
    if (model != nullptr) {
        return uint32_t(model->pending());
    }
    return endpoint == nullptr ? 0 : uint32_t(endpoint->available());
}

bool EndpointPort::_discard_input()
{
    uint8_t sink[64];
    while (_read(sink, sizeof(sink)) > 0) {
    }
    return true;
}

// A forced status wins and leaves a pending `next_m` for a later update. Otherwise `next_m` is
// used once and then set to -1, meaning none; 0 is a real reading. With nothing pending the state
// is left alone, so the last reading grows old.
void TestBackend::update()
{
    if (force_status) {
        set_status(forced_status);
        return;
    }
    if (next_m >= 0.0f) {
        state.distance_m = next_m;
        state.last_reading_ms = NV_HAL::millis();
        next_m = -1.0f;
        update_status();
    }
}

bool TestCanBackend::handle_frame(NV_HAL::CANFrame &frame)
{
    // Only the standard id bits are compared, so an extended 0x1ABCDE10 matches as 0x610. False
    // leaves the frame for other drivers.
    if (!is_correct_id(frame.id & NV_HAL::CANFrame::MaskStdID)) {
        return false;
    }
    // The first two bytes are centimetres, high byte first: 0x01 0xF4 is 500, or 5.0 m.
    accumulate_distance_m(float((frame.data[0] << 8) | frame.data[1]) / 100.0f);
    frames_used++;
    return true;
}

// A mask bit picks the test backend whatever the instance's parameters say, and
// `test_backend_mask` wins if both are set. Every call is counted, including those passed on to
// the real detection.
void TestRangeFinder::detect_instance(uint8_t instance, uint8_t &serial_instance)
{
    detections++;
    if ((test_backend_mask & (1U << instance)) != 0) {
        _add_backend(test_backends[instance] = new TestBackend(state[instance], params[instance]), instance);
        return;
    }
    if ((can_backend_mask & (1U << instance)) != 0) {
        _add_backend(can_backends[instance] = new TestCanBackend(state[instance], params[instance]), instance);
        return;
    }
    RangeFinder::detect_instance(instance, serial_instance);
}

void RangeFinderTest::SetUp()
{
    test_board::install_serial_ports(ports, NV_SerialManager::SERIALMANAGER_NUM_PORTS);
    // Clears the stored parameters so that one test's values don't reach the next.
    memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
    new (manager_storage) NV_SerialManager();
    new (rangefinder_storage) TestRangeFinder();
}

// Placement new needs explicit destructor calls. They run in the reverse order of `SetUp()`, and
// the ports are withdrawn only after both objects are gone.
void RangeFinderTest::TearDown()
{
    // The CAN backends leave the CAN drivers' list under its lock: on a running board.
    if (kernel::host::running()) {
        rangefinder().~TestRangeFinder();
    } else {
        ASSERT_TRUE(test_board::run([this] { rangefinder().~TestRangeFinder(); }));
    }
    serial_manager().~NV_SerialManager();
    test_board::install_serial_ports<EndpointPort>(nullptr, 0);
}

// Gives a test a second fresh start. The ports are remade while uninstalled, which drops their
// attached devices and recorded `_begin` calls, so devices must be attached again.
void RangeFinderTest::rebuild()
{
    TearDown();
    for (EndpointPort &p : ports) {
        p.~EndpointPort();
        new (&p) EndpointPort();
    }
    SetUp();
}

TestRangeFinder &RangeFinderTest::rangefinder()
{
    return *reinterpret_cast<TestRangeFinder *>(rangefinder_storage);
}

NV_SerialManager &RangeFinderTest::serial_manager()
{
    return *reinterpret_cast<NV_SerialManager *>(manager_storage);
}

void RangeFinderTest::run(const std::function<void()> &body)
{
    ASSERT_TRUE(test_board::run([&body] {
        // As at boot: the parameter area's header and stored values, and the saver.
        NV_Param::setup();
        NV_Param::load_all();
        body();
    }));
}

void RangeFinderTest::rangefinder_port(uint8_t serial, int32_t baud)
{
    const std::string prefix = "SERIAL" + std::to_string(serial);
    set_param((prefix + "_PROTOCOL").c_str(), NV_SerialManager::PROTOCOL_RANGEFINDER);
    set_param((prefix + "_BAUD").c_str(), float(baud));
}

// Call it from a `run()` body once the port and instance parameters are set; the ports are
// initialised before the front end that uses them.
void RangeFinderTest::start()
{
    serial_manager().init();
    rangefinder().init(ROTATION_PITCH_270);
}

// Each round lasts `UPDATE_MS`, 1 ms of it before the update. `before`, if given, gets the round's
// index and can feed that round's input.
void RangeFinderTest::updates(uint32_t count, const std::function<void(uint32_t)> &before)
{
    for (uint32_t i = 0; i < count; i++) {
        if (before) {
            before(i);
        }
        // Bytes fed now arrive before the update reads them.
        hal.scheduler->delay(1);
        rangefinder().update();
        hal.scheduler->delay(UPDATE_MS - 1);
    }
}

bool RangeFinderTest::updates_until(const std::function<bool()> &done, uint32_t max_ms)
{
    for (uint32_t t = 0; t < max_ms && !done(); t += UPDATE_MS) {
        updates(1);
    }
    return done();
}

}  // namespace rangefinder_test
