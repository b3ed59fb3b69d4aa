/*
 * Builds the serial manager and GPS front end afresh for each test, in static storage whose
 * addresses the parameter table holds. A test body runs under run(): it sets parameters, calls
 * start(), then alternates feeding ports with updates while simulated time passes. Backends that
 * detect() waits for appear in the recogniser, and fix() feeds their ports.
 */
#include "tests/sensors/gps/gps_fixture.h"

#include <string.h>

#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "platform/kernel/kernel.h"

namespace gps_test {

namespace {

alignas(NV_SerialManager) uint8_t manager_storage[sizeof(NV_SerialManager)];
alignas(NV_GPS) uint8_t gps_storage[sizeof(NV_GPS)];

const NV_Param::Info var_info[] = {
    {"SERIAL", manager_storage, NV_Param::group(NV_SerialManager::var_info), 0, 119, nv_var_type::GROUP},
    {"GPS", gps_storage, NV_Param::group(NV_GPS::var_info), 0, 16, nv_var_type::GROUP},
    {"", nullptr, 0.0f, 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

// The text sender's lambda captures nothing, so it finds the running fixture's texts through this
// pointer.
std::vector<std::string> *current_texts;

void install_ports(GpsPort *uarts)
{
    test_board::install_serial_ports(uarts, NV_SerialManager::SERIALMANAGER_NUM_PORTS);
}

}  // namespace

void GpsTest::SetUp()
{
    install_ports(ports);
    memset(test_board::ram_storage().image, 0, sizeof(test_board::ram_storage().image));
    new (manager_storage) NV_SerialManager();
    new (gps_storage) NV_GPS();
    current_texts = &texts;
    NV_HAL::set_gcs_text_sender([](uint8_t, const char *text) { current_texts->push_back(text); });
}

void GpsTest::TearDown()
{
    // Teardown reverses the set-up: the front end is destroyed before the serial manager it was
    // initialised with, and the ports are uninstalled last.
    NV_HAL::set_gcs_text_sender(nullptr);
    gps().~NV_GPS();
    serial_manager().~NV_SerialManager();
    install_ports(nullptr);
}

void GpsTest::rebuild()
{
    TearDown();
    for (GpsPort &p : ports) {
        // Reconstructed in place, so each port keeps its address but loses its bytes and recorded
        // begins.
        p.~GpsPort();
        new (&p) GpsPort();
    }
    recogniser = TestRecogniser();
    texts.clear();
    SetUp();
}

NV_GPS &GpsTest::gps()
{
    return *reinterpret_cast<NV_GPS *>(gps_storage);
}

NV_SerialManager &GpsTest::serial_manager()
{
    return *reinterpret_cast<NV_SerialManager *>(manager_storage);
}

void GpsTest::run(const std::function<void()> &body)
{
    ASSERT_TRUE(test_board::run(body));
}

void GpsTest::start()
{
    serial_manager().init();
    gps().set_recogniser(&recogniser);
    gps().set_attitude_view(&attitude);
    gps().init(serial_manager());
}

void GpsTest::sleep_ms(uint32_t ms)
{
    for (; ms > 0; ms--) {
        kernel::sleep(1000);
    }
}

void GpsTest::sleep_us(uint16_t us)
{
    kernel::sleep(us);
}

void GpsTest::updates(uint32_t ms, uint32_t period_ms)
{
    // The count rounds up: 50 ms at a period of 20 makes three updates and takes 60 ms. A zero
    // period would never end.
    for (uint32_t t = 0; t < ms; t += period_ms) {
        gps().update();
        sleep_ms(period_ms);
    }
}

ScriptedBackend *GpsTest::detect(uint8_t instance, uint32_t max_ms)
{
    for (uint32_t t = 0; t < max_ms && recogniser.backend[instance] == nullptr; t += 20) {
        for (GpsPort &p : ports) {
            // Feeding only empty ports stops lines piling up while detection leaves a port unread.
            if (p.rx.empty()) {
                p.feed("$SCR\n");
            }
        }
        gps().update();
        kernel::sleep(20000);
    }
    EXPECT_NE(recogniser.backend[instance], nullptr) << "instance " << int(instance);
    return recogniser.backend[instance];
}

void GpsTest::fix(uint8_t instance, const std::vector<std::pair<std::string, double>> &fields)
{
    ScriptedBackend *b = recogniser.backend[instance];
    ASSERT_NE(b, nullptr);
    static_cast<GpsPort *>(b->uart())->feed(line(fields));
}

}  // namespace gps_test
