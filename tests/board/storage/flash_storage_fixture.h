// The board's storage driver on the flash model under the core test board, erased and
// powered at the start of each test; `boot` makes a new driver, as after a reset.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "board/chibios/flash.h"
#include "board/chibios/storage.h"
#include "platform/mcu/host/flash_model.h"
#include "tests/core/support/test_board.h"

class FlashStorageTest : public ::testing::Test {
protected:
    static constexpr size_t FLASH_SIZE = 1024 * 1024;

    void SetUp() override
    {
        static ChibiOS::Flash board_flash;
        mcu::host::flash_attach(nullptr);
        memset(mcu::host::flash_bytes(), 0xFF, FLASH_SIZE);
        mcu::host::set_hsi_running(true);
        mcu::host::flash_restore_power();
        test_board::hal_object().flash = &board_flash;
        test_board::util().set_soft_armed(false);
        test_board::console().clear();
        boot();
    }
    void TearDown() override
    {
        test_board::hal_object().storage = &test_board::ram_storage();
        mcu::host::flash_restore_power();
    }
    void boot()
    {
        storage.reset(new ChibiOS::Storage());
        test_board::hal_object().storage = storage.get();
    }

    std::unique_ptr<ChibiOS::Storage> storage;
};
