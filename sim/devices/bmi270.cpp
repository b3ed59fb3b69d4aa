/*
 * Simulates an IMU on SPI that works out its samples only when someone looks. Accesses that depend
 * on elapsed time call catch_up, which turns the instants passed since the last call into FIFO
 * frames. After a reset the host has to spend one read to switch the interface to SPI, then upload
 * the configuration image; finish_init judges the upload, and only then do the two sample timers
 * run. Writes to sampling settings are bracketed by catch_up before and restart_sampling after, so
 * that no frame mixes old timing with new settings.
 */
#include "sim/devices/bmi270.h"

#include <cmath>

#include "platform/kernel/kernel.h"
#include "sensors/inertial_sensor/bmi270_config_image.h"

namespace sim::devices {

namespace {

constexpr double kGravity = 9.80665;
constexpr double kDegToRad = world::kPi / 180.0;
// The generated image starts with the register it is sent to.
constexpr const uint8_t *kImage = BMI270_CONFIG_IMAGE + 1;
constexpr size_t kImageBytes = BMI270_CONFIG_IMAGE_SIZE - 1;

constexpr uint8_t PWR_CONF_POWER_SAVE = 0x01;
constexpr uint8_t PWR_GYRO = 0x02;
constexpr uint8_t PWR_ACCEL = 0x04;
constexpr uint8_t PWR_TEMPERATURE = 0x08;
constexpr uint8_t FIFO_STOP_ON_FULL = 0x01;
constexpr uint8_t FIFO_HEADERS = 0x10;
constexpr uint8_t FIFO_ACCEL = 0x40;
constexpr uint8_t FIFO_GYRO = 0x80;
constexpr uint8_t INIT_ERROR = 0x02;

constexpr uint8_t HEADER_GYRO_ACCEL = 0x8C;
constexpr uint8_t HEADER_GYRO = 0x88;
constexpr uint8_t HEADER_ACCEL = 0x84;

// Output data rate of a rate code: 100 Hz x 2^(code - 8), codes 1 to 13.
double rate_hz(uint8_t code)
{
    // Code 8 gives 100 Hz and code 12 gives 1600 Hz; a code outside the range gives 0.
    return code >= 1 && code <= 13 ? 100.0 * std::ldexp(1.0, int(code) - 8) : 0.0;
}

// Lists the registers that bus_write and on_write treat as a change of sampling. One left out
// would take effect without the timers being restarted.
bool changes_sampling(uint8_t reg)
{
    switch (reg) {
    case Bmi270::REG_ACC_CONF:
    case Bmi270::REG_ACC_RANGE:
    case Bmi270::REG_GYR_CONF:
    case Bmi270::REG_GYR_RANGE:
    case Bmi270::REG_FIFO_DOWNS:
    case Bmi270::REG_FIFO_CONFIG_1:
    case Bmi270::REG_PWR_CTRL:
        return true;
    default:
        return false;
    }
}

}  // namespace

Bmi270::Bmi270(uint8_t controller, mcu::Line chip_select, ImuFeed feed, const world::Quat &mount)
    : axes(std::move(feed), mount), port(*this, controller, chip_select, 0x80, 1)
{
    for (uint8_t reg : {REG_CHIP_ID, REG_ERR, REG_INTERNAL_STATUS, REG_TEMPERATURE, uint8_t(REG_TEMPERATURE + 1),
                        REG_FIFO_LENGTH, uint8_t(REG_FIFO_LENGTH + 1), REG_FIFO_DATA}) {
        set_read_only(reg);
    }
    // A burst stays on these two registers, so it streams FIFO bytes out or image bytes in.
    set_no_increment(REG_FIFO_DATA);
    set_no_increment(REG_INIT_DATA);
    power_on_state();
}

// The registers' reset values, an empty FIFO, and the interface back in I2C mode.
void Bmi270::power_on_state()
{
    // Zeroes everything first, so only registers with another reset value follow. The identity
    // comes from the chip_id member, so one given to set_chip_id survives a reset.
    for (unsigned reg = 0; reg < kRegisters; reg++) {
        set(uint8_t(reg), 0);
    }
    set(REG_CHIP_ID, chip_id);
    set(REG_ACC_CONF, 0xA8);
    set(REG_ACC_RANGE, 0x02);
    set(REG_GYR_CONF, 0xA9);
    set(REG_FIFO_DOWNS, 0x88);
    set(REG_FIFO_CONFIG_0, 0x02);
    set(REG_FIFO_CONFIG_1, 0x10);
    set(REG_PWR_CONF, 0x03);
    fifo.clear();
    gyro_timer.stop();
    accel_timer.stop();
    spi_mode = false;
    image_matches = false;
    image_length = 0;
}

uint8_t Bmi270::bus_read(uint8_t reg)
{
    // The first read after a reset only switches the interface and returns junk. Until it happens,
    // bus_write drops what it is given.
    if (!spi_mode) {
        spi_mode = true;
        RegisterFile::bus_read(reg);
        return JUNK;
    }
    switch (reg) {
    case REG_ERR:
        // The overflow flag is raised only in catch_up, so it must run before the register is
        // read.
        catch_up();
        break;
    case REG_TEMPERATURE:
        latch_temperature();
        break;
    case REG_FIFO_LENGTH:
        catch_up();
        // Reading the low byte fixes both bytes, so the high byte read after it belongs to the
        // same count.
        latch_fifo_length();
        break;
    case REG_FIFO_DATA:
        RegisterFile::bus_read(reg);
        // The register's own value is dropped in favour of the FIFO's. There is no catch_up here,
        // so frames that fell due since the length was read do not join this burst.
        return fifo.read_byte();
    default:
        break;
    }
    return RegisterFile::bus_read(reg);
}

// In I2C mode the chip does not hear SPI writes. A change of what it samples applies
// from the present instant: the samples before it are taken with the old settings.
void Bmi270::bus_write(uint8_t reg, uint8_t value)
{
    if (!spi_mode) {
        return;
    }
    if (changes_sampling(reg)) {
        catch_up();
    }
    RegisterFile::bus_write(reg, value);
}

void Bmi270::on_write(uint8_t reg, uint8_t value)
{
    switch (reg) {
    case REG_CMD:
        set(REG_CMD, 0);
        if (value == CMD_SOFT_RESET) {
            resets++;
            power_on_state();
        } else if (value == CMD_FIFO_FLUSH) {
            flush();
        }
        break;
    case REG_INIT_CTRL:
        if (value == 0) {
            // Writing 0 opens a fresh upload and writing 1 judges it; other values do nothing.
            image_matches = true;
            image_length = 0;
        } else if (value == 1) {
            finish_init();
        }
        break;
    case REG_INIT_DATA:
        // In power-save mode the chip misses the bytes of a burst.
        image_matches = image_matches && (get(REG_PWR_CONF) & PWR_CONF_POWER_SAVE) == 0 &&
                        image_length < kImageBytes && value == kImage[image_length];
        // Wrong bytes count too. Once a byte mismatches, image_matches stays false until a new
        // upload is opened.
        image_length++;
        break;
    default:
        if (changes_sampling(reg)) {
            restart_sampling();
        }
        break;
    }
}

void Bmi270::finish_init()
{
    // The length test catches an image that was right as far as it went but stopped short.
    const bool ok = image_matches && image_length == kImageBytes && !init_fails;
    set(REG_INTERNAL_STATUS, ok ? INIT_OK : INIT_ERROR);
    // Comes after the status is set, because sampling() asks whether the chip is initialised.
    restart_sampling();
}

void Bmi270::end_of_access()
{
    fifo.end_of_burst();
}

bool Bmi270::sampling() const
{
    return initialised() && !stalled;
}

// Each sensor enters the FIFO at its rate divided by its down-sampling, from now.
void Bmi270::restart_sampling()
{
    const uint64_t now = kernel::now_us();
    const uint8_t power = get(REG_PWR_CTRL);
    const uint8_t config = get(REG_FIFO_CONFIG_1);
    const uint8_t downs = get(REG_FIFO_DOWNS);
    const bool headers = (config & FIFO_HEADERS) != 0;
    // A sensor needs its power bit, its FIFO bit and header mode, or its rate is 0. The reset
    // value 0xA9 has code 9, 200 Hz; a down-sampling field of 2 would divide that by 4, to 50 Hz.
    const double gyro_hz = (power & PWR_GYRO) && (config & FIFO_GYRO) && headers
                               ? rate_hz(get(REG_GYR_CONF) & 0x0F) / double(1 << (downs & 0x07))
                               : 0.0;
    const double accel_hz = (power & PWR_ACCEL) && (config & FIFO_ACCEL) && headers
                                ? rate_hz(get(REG_ACC_CONF) & 0x0F) / double(1 << ((downs >> 4) & 0x07))
                                : 0.0;
    // Stopped before the check, so a chip that is stalled or not initialised is left with no timer
    // running.
    gyro_timer.stop();
    accel_timer.stop();
    if (sampling()) {
        gyro_timer.start(now, gyro_hz);
        accel_timer.start(now, accel_hz);
    }
}

// Queues the frames of every instant that has passed: gyro and accel together when they
// fall on the same instant. A full FIFO in stop-on-full mode loses them and says so.
void Bmi270::catch_up()
{
    if (!sampling()) {
        return;
    }
    const uint64_t now = kernel::now_us();
    const bool stop_on_full = (get(REG_FIFO_CONFIG_0) & FIFO_STOP_ON_FULL) != 0;
    for (;;) {
        const bool gyro_due = gyro_timer.running() && gyro_timer.next_us() <= now;
        const bool accel_due = accel_timer.running() && accel_timer.next_us() <= now;
        if (!gyro_due && !accel_due) {
            return;
        }
        // Finds the earliest due instant, so frames enter the FIFO in time order. With periods of
        // 5 ms and 10 ms from one start, every second gyro frame also carries the accel.
        uint64_t instant = now;
        if (gyro_due && gyro_timer.next_us() < instant) {
            instant = gyro_timer.next_us();
        }
        if (accel_due && accel_timer.next_us() < instant) {
            instant = accel_timer.next_us();
        }
        const bool gyro = gyro_due && gyro_timer.next_us() == instant;
        const bool accel = accel_due && accel_timer.next_us() == instant;
        // One header byte plus six for each sensor: 7 or 13 bytes.
        if (stop_on_full && !fifo.fits(1 + (gyro ? 6 : 0) + (accel ? 6 : 0))) {
            set(REG_ERR, uint8_t(get(REG_ERR) | ERR_FIFO));
            // Gives up the whole backlog up to now, not just this frame, so one pass through a
            // full FIFO ends here.
            gyro_timer.skip_to(now + 1);
            accel_timer.skip_to(now + 1);
            return;
        }
        queue(gyro, accel, instant);
        // The timers advance even when queue found nothing to sample; otherwise the same instant
        // would stay due and the loop would not end.
        if (gyro) {
            gyro_timer.advance();
        }
        if (accel) {
            accel_timer.advance();
        }
    }
}

void Bmi270::queue(bool gyro, bool accel, uint64_t instant_us)
{
    world::ImuSample s;
    if (!axes.sample(instant_us, s)) {
        return;
    }
    // Range code 0 spans 2000 degrees per second and each step halves it; the accel range instead
    // doubles from 2 g, so code 2 spans 8 g. Both are converted to SI units per count.
    const double gyro_lsb = 2000.0 / double(1 << (get(REG_GYR_RANGE) & 0x07)) * kDegToRad / 32768.0;
    const double accel_lsb = 2.0 * double(1 << (get(REG_ACC_RANGE) & 0x03)) * kGravity / 32768.0;
    uint8_t frame[13];
    size_t length = 1;
    frame[0] = gyro && accel ? HEADER_GYRO_ACCEL : (gyro ? HEADER_GYRO : HEADER_ACCEL);
    // A one-shot replacement for the header byte, negative when none is waiting. The body keeps
    // its true layout and length.
    if (next_header >= 0) {
        frame[0] = uint8_t(next_header);
        next_header = -1;
    }
    if (gyro) {
        put_axes(frame + length, s.gyro, gyro_lsb);
        length += 6;
    }
    if (accel) {
        put_axes(frame + length, s.accel, accel_lsb);
        length += 6;
    }
    // Makes room by losing the oldest frames. In stop-on-full mode catch_up has already checked
    // the fit, so nothing is dropped here.
    while (!fifo.fits(length)) {
        fifo.drop_oldest();
    }
    fifo.push(frame, length);
    queued++;
}

void Bmi270::latch_fifo_length()
{
    uint16_t length = uint16_t(fifo.bytes());
    // Falsifies only the reported length, for a set number of latches; the FIFO's contents are
    // untouched.
    if (length_overrides > 0) {
        length_overrides--;
        length = length_override;
    }
    set(REG_FIFO_LENGTH, uint8_t(length));
    set(REG_FIFO_LENGTH + 1, uint8_t(length >> 8));
}

// Valid while a sensor runs: 0.002 K per count from 23 C.
void Bmi270::latch_temperature()
{
    // This value stands for no valid temperature and remains when no sensor runs or the feed has
    // no sample.
    int16_t counts = -32768;
    world::ImuSample s;
    if (initialised() && (get(REG_PWR_CTRL) & (PWR_GYRO | PWR_ACCEL | PWR_TEMPERATURE)) != 0 &&
        axes.sample(kernel::now_us(), s)) {
        // 25 C is 2 K above the base, which gives 1000 counts. A real reading that lands on the
        // invalid marker is moved up by one count.
        counts = to_counts(s.temperature_c - 23.0, 0.002);
        counts = counts == -32768 ? int16_t(-32767) : counts;
    }
    set(REG_TEMPERATURE, uint8_t(counts));
    set(REG_TEMPERATURE + 1, uint8_t(uint16_t(counts) >> 8));
}

void Bmi270::flush()
{
    // The overflow flag goes with the bytes; other error bits are kept.
    fifo.clear();
    set(REG_ERR, uint8_t(get(REG_ERR) & ~ERR_FIFO));
    flushes++;
}

void Bmi270::set_chip_id(uint8_t id)
{
    chip_id = id;
    set(REG_CHIP_ID, id);
}

void Bmi270::override_fifo_length(uint16_t length, uint32_t count)
{
    length_override = length;
    length_overrides = count;
}

void Bmi270::set_stalled(bool stop)
{
    // When a stall begins, this queues what was due while the chip still sampled. When one ends,
    // stalled is still set, so it does nothing, and restart_sampling starts the timers from now:
    // the stalled time leaves no frames.
    catch_up();
    stalled = stop;
    if (!stop) {
        restart_sampling();
    }
}

}  // namespace sim::devices
