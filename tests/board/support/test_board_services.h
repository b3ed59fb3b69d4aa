// The board spine as the foundations' tests need it: a persistent record, a chosen main
// thread, the watchdog option and a delay on the kernel's sleep.
#pragma once

#include "board/common/board_services.h"
#include "platform/kernel/kernel.h"

class TestBoardServices final : public NV_HAL::BoardServices {
public:
    TestBoardServices() { NV_HAL::set_board_services(this); }
    ~TestBoardServices() { NV_HAL::set_board_services(nullptr); }
    TestBoardServices(const TestBoardServices &) = delete;
    TestBoardServices &operator=(const TestBoardServices &) = delete;

    PersistentData record{};
    kernel::Thread *main_thread = nullptr;
    bool watchdog = true;
    int saves = 0;

    bool in_main_thread() override { return main_thread != nullptr && kernel::self() == main_thread; }
    PersistentData &persistent_data() override { return record; }
    bool watchdog_enabled() override { return watchdog; }
    void save_persistent_data() override { saves++; }
    void delay(uint16_t ms) override
    {
        for (uint16_t i = 0; i < ms; i++) {
            kernel::sleep(1000);
        }
    }
};
