// How the compass front end finds its compasses and gives each a state slot and a
// priority: registration, the probe order at start-up and DroneCAN compasses that join
// or replace a lost one later.

#include <utility>

#include "board/chibios/raw_console.h"
#include "board/hal/device.h"
#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "sensors/compass/compass.h"
#include "sensors/compass/compass_backend.h"
#include "sensors/compass/compass_probes.h"

namespace {

// Every compass on I2C is asked for at this clock, without SMBus, with this time-out.
constexpr uint32_t I2C_BUS_CLOCK = 400000;
constexpr uint32_t I2C_TIMEOUT_MS = 4;
// One bus per bit of the 32-bit masks in probe_i2c_step; a larger value would shift past the width
// of the mask.
constexpr uint8_t MAX_I2C_BUSES = 32;

using Probes = NV_Compass_Probes;

bool is_dronecan_id(uint32_t dev_id)
{
    return NV_HAL::Device::devid_get_bus_type(dev_id) == NV_HAL::Device::BUS_TYPE_DRONECAN;
}

}  // namespace

// One step of the I2C probe order: a driver on a set of buses at one or more
// consecutive addresses (each bus in turn, all addresses on it).
struct Compass::I2CProbeStep {
    // EXTERNAL and INTERNAL take their bus mask from the I2C manager at run time, while
    // BOARD_BUS_0 is the fixed mask 1, that is bus 0 alone.
    enum class Buses : uint8_t { EXTERNAL, INTERNAL, BOARD_BUS_0 };

    DriverType driver;
    // Exactly one of the two probe pointers is set. probe_i2c_device picks the call by testing
    // probe_behind_host for null, so a step with both set would ignore this one. They point at
    // members of the probe table, which lets the steps be compile-time constants while the table
    // is looked up when probing.
    Probes::Probe Probes::*probe;
    Probes::ProbeBehindHost Probes::*probe_behind_host;
    Buses buses;
    uint8_t address;
    uint8_t address_count;
    // Used only with probe_behind_host; single() leaves it at 0.
    uint8_t host_address;
    bool force_external;
    Rotation rotation;
};

namespace {

using Step = Compass::I2CProbeStep;
using Buses = Step::Buses;

constexpr Step single(Compass::DriverType driver, Probes::Probe Probes::*probe, Buses buses, uint8_t address,
                      bool force_external, Rotation rotation, uint8_t address_count = 1)
{
    return {driver, probe, nullptr, buses, address, address_count, 0, force_external, rotation};
}

// The compass itself answers at 0x0C; host_address is the chip it sits behind, which the probe
// gets as a second device. Because the step carries DRIVER_ICM20948, disabling that driver skips
// these steps but not the plain AK09916 steps at the same address.
constexpr Step behind_host(Buses buses, uint8_t host_address, bool force_external)
{
    return {Compass::DRIVER_ICM20948, nullptr, &Probes::ak09916_icm20948, buses, 0x0C, 1, host_address,
            force_external, ROTATION_PITCH_180_YAW_90};
}

constexpr Buses EXT = Buses::EXTERNAL;
constexpr Buses INT = Buses::INTERNAL;

// The start-up order on the external and internal buses.
constexpr Step EXTERNAL_I2C_STEPS[] = {
    single(Compass::DRIVER_HMC5843, &Probes::hmc5843, EXT, 0x1E, true, ROTATION_ROLL_180),
    single(Compass::DRIVER_HMC5843, &Probes::hmc5843, INT, 0x1E, false, ROTATION_YAW_270),
    single(Compass::DRIVER_QMC5883L, &Probes::qmc5883l, EXT, 0x0D, true, ROTATION_ROLL_180),
    behind_host(EXT, 0x69, true),
    behind_host(EXT, 0x68, true),
    behind_host(INT, 0x69, false),
    behind_host(INT, 0x68, false),
    single(Compass::DRIVER_LIS3MDL, &Probes::lis3mdl, INT, 0x1C, false, ROTATION_NONE),
    single(Compass::DRIVER_LIS3MDL, &Probes::lis3mdl, INT, 0x1E, false, ROTATION_NONE),
    single(Compass::DRIVER_LIS3MDL, &Probes::lis3mdl, EXT, 0x1C, true, ROTATION_YAW_90),
    single(Compass::DRIVER_LIS3MDL, &Probes::lis3mdl, EXT, 0x1E, true, ROTATION_YAW_90),
    single(Compass::DRIVER_AK09916, &Probes::ak09916, EXT, 0x0C, true, ROTATION_YAW_270),
    single(Compass::DRIVER_AK09916, &Probes::ak09916, INT, 0x0C, false, ROTATION_NONE),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, EXT, 0x0C, true, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, INT, 0x0C, false, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, EXT, 0x0D, true, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, INT, 0x0D, false, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, EXT, 0x0E, true, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, INT, 0x0E, false, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, EXT, 0x0F, true, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8310, &Probes::ist8310, INT, 0x0F, false, ROTATION_PITCH_180),
    single(Compass::DRIVER_IST8308, &Probes::ist8308, EXT, 0x0C, true, ROTATION_NONE),
    single(Compass::DRIVER_IST8308, &Probes::ist8308, INT, 0x0C, false, ROTATION_NONE),
    single(Compass::DRIVER_MMC3416, &Probes::mmc3416, EXT, 0x30, true, ROTATION_NONE),
    single(Compass::DRIVER_MMC3416, &Probes::mmc3416, INT, 0x30, false, ROTATION_NONE),
    single(Compass::DRIVER_RM3100, &Probes::rm3100, EXT, 0x20, true, ROTATION_NONE, 4),
    single(Compass::DRIVER_RM3100, &Probes::rm3100, INT, 0x20, false, ROTATION_NONE, 4),
    single(Compass::DRIVER_BMM150, &Probes::bmm150, EXT, 0x10, true, ROTATION_NONE, 4),
};

// The board's own compasses.
constexpr Step BOARD_I2C_STEPS[] = {
    single(Compass::DRIVER_BMM150, &Probes::bmm150, Buses::BOARD_BUS_0, 0x10, false, ROTATION_NONE),
    single(Compass::DRIVER_LIS3MDL, &Probes::lis3mdl, Buses::BOARD_BUS_0, 0x1C, false, ROTATION_NONE),
};

}  // namespace

// --- Registration -------------------------------------------------------------------------

Compass::Priority Compass::_update_priority_list(int32_t dev_id)
{
    // A compass already in the list keeps its place, so this search must finish before a free
    // place is considered. _compass_count is the highest used index plus one, not a tally: with
    // the list A, 0, C, finding C at index 2 makes it 3, and a new B that then takes index 1
    // leaves it at 3.
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        if (runtime_priority(i) == dev_id) {
            _compass_count = i.get() + 1 > _compass_count ? i.get() + 1 : _compass_count;
            return i;
        }
    }
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        // Free means that the stored id is 0. The id of a compass that is absent this boot
        // therefore keeps its place reserved, and a newcomer can't take it here.
        if (stored_priority(i).get() != 0) {
            continue;
        }
        // With saving suppressed the id is set for this boot only, so the stored list stays as it
        // was.
        if (_suppress_devid_save) {
            stored_priority(i).set(dev_id);
        } else {
            stored_priority(i).set_and_save(dev_id);
        }
        runtime_priority(i) = dev_id;
        _compass_count = i.get() + 1 > _compass_count ? i.get() + 1 : _compass_count;
        return i;
    }
    // One past the last valid priority means none was free; callers must compare against it before
    // using the result as an index.
    return Priority(MAX_INSTANCES);
}

bool Compass::register_compass(int32_t dev_id, uint8_t &instance)
{
    // The slot that expects this compass, then an unused slot, then the slot of a compass
    // that is gone; each only when the compass gets a priority. A slot is never claimed
    // twice in a boot: two drivers would write one record.
    for (uint8_t pass = 0; pass < 3; pass++) {
        for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
            mag_state &slot = _state[s];
            // The passes go from the best match to the weakest, over all slots each time. If slot
            // 0 is unused and slot 1 expects this id, pass 0 skips slot 0 and picks slot 1, so the
            // compass gets back the slot set aside for it. The last pass takes whatever slot is
            // still unregistered, even one that expects another compass.
            const bool candidate = !slot.registered && (pass == 0   ? slot.expected_dev_id == uint32_t(dev_id)
                                                        : pass == 1 ? slot.dev_id.get() == 0
                                                                    : true);
            if (!candidate) {
                continue;
            }
            // Asked for only once a slot is available, because success may write the id into the
            // priority list. A failure changes nothing, so the remaining candidates fail as well
            // and the compass ends up among the extra ids.
            const Priority p = _update_priority_list(dev_id);
            if (!(p < Priority(MAX_INSTANCES))) {
                continue;
            }
            slot.registered = true;
            slot.priority = p;
            instance = s;
            return true;
        }
    }
    // The result is false in every case, yet instance is still written, with a value of
    // MAX_INSTANCES or more. A driver must therefore check the result before it uses the instance.
    return register_extra_id(dev_id, instance);
}

// A compass beyond the slots is shown in COMPASS_DEV_ID4..8 (never saved). When those are
// full the registration is refused: a crowded CAN bus must not stop the vehicle.
bool Compass::register_extra_id(int32_t dev_id, uint8_t &instance)
{
    // An id that is already listed keeps its entry, so probing the same compass again doesn't use
    // up a second one.
    for (uint8_t k = 0; k < MAX_UNREG_DEV; k++) {
        if (extra_dev_id[k].get() == dev_id) {
            _unreg_compass_count = k + 1 > _unreg_compass_count ? k + 1 : _unreg_compass_count;
            instance = MAX_INSTANCES + k;
            return false;
        }
    }
    for (uint8_t k = 0; k < MAX_UNREG_DEV; k++) {
        if (extra_dev_id[k].get() == 0) {
            extra_dev_id[k].set(dev_id);
            _unreg_compass_count = k + 1 > _unreg_compass_count ? k + 1 : _unreg_compass_count;
            instance = MAX_INSTANCES + k;
            return false;
        }
    }
    if (!_reported_extra_ids_full) {
        console_printf("Too many compass instances\n");
        _reported_extra_ids_full = true;
    }
    // One past the last extra entry, so this value matches neither a slot nor an extra id.
    instance = MAX_INSTANCES + MAX_UNREG_DEV;
    return false;
}

// Accepts only a DroneCAN compass that is new to this vehicle: its id is neither among the earlier
// unregistered ones nor expected by any slot. Without these tests, a known spare or a compass that
// already has its own place could be taken for a replacement.
bool Compass::is_replacement_mag(uint32_t dev_id) const
{
    if (dev_id == 0 || !is_dronecan_id(dev_id)) {
        return false;
    }
    for (uint32_t previous : _previously_unreg_mag) {
        if (previous == dev_id) {
            return false;
        }
    }
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        if (_state[s].expected_dev_id == dev_id) {
            return false;
        }
    }
    return true;
}

void Compass::remove_unreg_dev_id(uint32_t dev_id)
{
    if (!is_dronecan_id(dev_id)) {
        return;
    }
    // Zeroing the entry makes it free again for register_extra_id, which looks for an id of 0.
    for (NV_Int32 &id : extra_dev_id) {
        if (uint32_t(id.get()) == dev_id) {
            id.set(0);
            return;
        }
    }
}

bool Compass::_add_backend(NV_Compass_Backend *backend)
{
    // Null is the ordinary result of a probe that found nothing, so callers can pass a probe's
    // result straight in.
    if (backend == nullptr || _backend_count == MAX_BACKENDS) {
        return false;
    }
    _backends[_backend_count++] = backend;
    return true;
}

// --- Start-up detection ---------------------------------------------------------------------

void Compass::_detect_backends()
{
    // The order decides who gets the slots and priorities: DroneCAN compasses first, then the I2C
    // step list, then the board's own. Each later stage is skipped once the extra ids are full,
    // since another compass could no longer even be listed.
    probe_dronecan_compasses();
    if (!extra_ids_full()) {
        _probe_external_i2c_compasses();
    }
    if (!extra_ids_full()) {
        probe_i2c_spi_compasses();
    }
    if (_backend_count == 0 || _compass_count == 0) {
        console_printf("No Compass backends available\n");
    }
}

void Compass::probe_dronecan_compasses()
{
    if (driver_disabled(DRIVER_DRONECAN)) {
        return;
    }
    const Probes &probes = Probes::table();
    for (uint8_t k = 0; k < DRONECAN_DETECTION_ENTRIES && !extra_ids_full(); k++) {
        _add_backend(probes.dronecan(k));
    }
    // Replacing rewrites the stored priorities, so it is done only when saving ids is allowed. It
    // must follow the loop above: until every detected compass has had its chance to register, a
    // missing one can't be told from one not probed yet.
    if ((uint16_t(_options.get()) & OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT) != 0 && !_suppress_devid_save) {
        replace_lost_dronecan_compasses();
    }
}

// A priority whose DroneCAN compass did not come back is given to a DroneCAN compass
// never seen before.
void Compass::replace_lost_dronecan_compasses()
{
    const Probes &probes = Probes::table();
    for (Priority i; i < Priority(MAX_INSTANCES); ++i) {
        // A priority is lost when it names a DroneCAN compass but no driver registered for it in
        // this start-up. Priorities naming a compass on another bus are left alone, as those are
        // probed later.
        if (!is_dronecan_id(uint32_t(runtime_priority(i))) || state(i).registered) {
            continue;
        }
        for (uint8_t k = 0; k < DRONECAN_DETECTION_ENTRIES; k++) {
            const uint32_t candidate = probes.dronecan_device_id(k);
            if (is_replacement_mag(candidate)) {
                replace_lost_dronecan_compass(i, k, candidate);
                break;
            }
        }
    }
}

void Compass::replace_lost_dronecan_compass(Priority lost, uint8_t entry, uint32_t new_id)
{
    const uint32_t lost_id = uint32_t(runtime_priority(lost));
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_ALERT, "Mag: Compass #%d with DEVID %lu replaced", int(lost.get()),
                          (unsigned long)lost_id);
    // Both lists are cleared so that registration can find this priority free; lost_id was copied
    // beforehand because the slot search below still needs it.
    stored_priority(lost).set_and_save(0);
    runtime_priority(lost) = 0;

    // A replacement that has a slot already moves up to the freed priority.
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        mag_state &slot = _state[s];
        if (slot.registered && slot.detected_dev_id == new_id) {
            // A lower index is a higher priority, and a replacement only ever moves up. If
            // priority 0 is lost and the new compass holds 2, then 2 is emptied and 0 gets its id;
            // if it holds 0 and 1 is lost, it stays put and 1 remains empty.
            if (slot.priority > lost) {
                stored_priority(slot.priority).set_and_save(0);
                runtime_priority(slot.priority) = 0;
                stored_priority(lost).set_and_save(int32_t(new_id));
                runtime_priority(lost) = int32_t(new_id);
                slot.priority = lost;
            }
            return;
        }
    }

    // Otherwise it takes the lost compass's slot. During start-up the compasses on I2C are
    // probed after this, so "a slot not registered yet" could be one of theirs.
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        if (!_state[s].registered && _state[s].expected_dev_id == lost_id) {
            // This has to come before the driver is created: its init() registers the compass, and
            // the first pass of register_compass then finds this slot by its expected id. It also
            // makes is_replacement_mag refuse the same compass for another lost priority.
            _state[s].expected_dev_id = new_id;
            break;
        }
    }
    NV_Compass_Backend *backend = Probes::table().dronecan(entry);
    if (backend != nullptr) {
        _add_backend(backend);
        // The compass may have been listed as an extra id when the first round of probing found no
        // free priority. Now that it has a driver, that entry is given back.
        remove_unreg_dev_id(new_id);
    }
}

void Compass::_probe_external_i2c_compasses()
{
    for (const Step &step : EXTERNAL_I2C_STEPS) {
        probe_i2c_step(step);
    }
}

void Compass::probe_i2c_spi_compasses()
{
    for (const Step &step : BOARD_I2C_STEPS) {
        probe_i2c_step(step);
    }
}

void Compass::probe_i2c_step(const I2CProbeStep &step)
{
    // The driver check covers the whole step, so a disabled driver causes no bus traffic at all.
    if (hal.i2c == nullptr || driver_disabled(step.driver)) {
        return;
    }
    const uint32_t buses = step.buses == Buses::EXTERNAL   ? hal.i2c->get_bus_mask_external()
                           : step.buses == Buses::INTERNAL ? hal.i2c->get_bus_mask_internal()
                                                           : 1U;
    for (uint8_t bus = 0; bus < MAX_I2C_BUSES; bus++) {
        if ((buses & (1UL << bus)) == 0) {
            continue;
        }
        // Addresses run upwards from the first: 0x20 with a count of 4 tries 0x20, 0x21, 0x22 and
        // 0x23 before moving to the next bus.
        for (uint8_t a = 0; a < step.address_count; a++) {
            // Tested before each address, not once per step, because any single probe can fill the
            // last extra entry.
            if (extra_ids_full()) {
                return;
            }
            probe_i2c_device(step, bus, uint8_t(step.address + a));
        }
    }
}

void Compass::probe_i2c_device(const I2CProbeStep &step, uint8_t bus, uint8_t address)
{
    // Several chips share an address: 0x0C is tried for the ICM20948's compass, the AK09916, the
    // IST8310 and the IST8308. The first to register there wins and later steps skip the address,
    // so the order of the step table matters.
    if (_have_i2c_driver(bus, address)) {
        return;
    }
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev = hal.i2c->get_device(bus, address, I2C_BUS_CLOCK, false, I2C_TIMEOUT_MS);
    if (!dev) {
        return;
    }
    const Probes &probes = Probes::table();
    if (step.probe_behind_host == nullptr) {
        _add_backend((probes.*step.probe)(std::move(dev), step.force_external, step.rotation));
        return;
    }
    NV_HAL::OwnPtr<NV_HAL::I2CDevice> host =
        hal.i2c->get_device(bus, step.host_address, I2C_BUS_CLOCK, false, I2C_TIMEOUT_MS);
    if (!host) {
        return;
    }
    // Both devices are handed over to the probe; neither may be used here afterwards.
    _add_backend((probes.*step.probe_behind_host)(std::move(dev), std::move(host), step.force_external, step.rotation));
}

bool Compass::_have_i2c_driver(uint8_t bus, uint8_t address) const
{
    // The last argument, the device type, is 0 here and is set to 0 in each slot's id too, so the
    // comparison covers bus type, bus and address whichever chip was found. Compasses listed only
    // as extra ids hold no slot and don't count.
    const uint32_t wanted = NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_I2C, bus, address, 0);
    for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
        if (_state[s].registered && NV_HAL::Device::change_bus_id(uint32_t(_state[s].dev_id.get()), 0) == wanted) {
            return true;
        }
    }
    return false;
}

// --- DroneCAN compasses joining later ---------------------------------------------------

void Compass::_detect_runtime()
{
    if (!available() || hal.util->get_soft_armed()) {
        return;
    }
    const uint32_t now = NV_HAL::millis();
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x00000100 gives 512.
    if (now - _last_runtime_detect_ms < RUNTIME_DETECT_INTERVAL_MS) {
        return;
    }
    _last_runtime_detect_ms = now;
    if (driver_disabled(DRIVER_DRONECAN)) {
        return;
    }
    const Probes &probes = Probes::table();
    for (uint8_t k = 0; k < DRONECAN_DETECTION_ENTRIES; k++) {
        // NV_Compass_DroneCAN::probe returns null for an entry that already has a driver, so each
        // round adds only newcomers.
        _add_backend(probes.dronecan(k));
    }
}
