#pragma once

#include <cstddef>
#include <cstdint>

// The diagnostic record that survives a watchdog reset: copied word by word into the RTC
// backup registers 1 to 19, so the layout (76 bytes, little-endian) is fixed.
struct PersistentData {
    float attitude_roll;       // rad
    float attitude_pitch;      // rad
    float attitude_yaw;        // rad
    int32_t home_lat;          // 1e-7 deg
    int32_t home_lng;          // 1e-7 deg
    int32_t home_alt;          // cm
    uint32_t fault_address;
    uint32_t fault_icsr;       // interrupt control and state register at the fault
    uint32_t fault_lr;         // link register of the faulting code
    uint32_t ierr_mask;        // internal-error bits
    uint16_t ierr_count;
    uint16_t ierr_line;        // line of the last internal error
    uint32_t spi_transfers;
    uint32_t i2c_transfers;
    uint32_t i2c_isr_events;
    uint16_t mission_wp;       // current mission command index
    uint16_t last_msg_id;      // last MAVLink message id received
    uint16_t last_cmd_id;      // last MAVLink command handled
    uint16_t waiting_sem_line; // source line where the main thread waits for a semaphore, 0 = none
    uint16_t fault_line;       // which fault handler stopped the processor
    uint8_t fault_kind;        // exception number, 0 = no fault recorded
    uint8_t fault_prio;        // priority of the thread running at the fault
    char fault_thread[4];      // first letters of that thread's name, not terminated
    int8_t task_index;         // main-loop task running (-1 none, -3 waiting for the IMU)
    bool was_armed;
    uint8_t safety_state;
    uint8_t padding;
};

static_assert(sizeof(PersistentData) == 76, "PersistentData is stored as 19 words");
static_assert(offsetof(PersistentData, waiting_sem_line) == 62, "PersistentData layout");
static_assert(offsetof(PersistentData, fault_line) == 64, "PersistentData layout");
static_assert(offsetof(PersistentData, fault_thread) == 68, "PersistentData layout");
static_assert(offsetof(PersistentData, task_index) == 72, "PersistentData layout");
