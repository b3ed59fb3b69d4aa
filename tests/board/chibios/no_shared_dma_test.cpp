// Built against the tables of a board on which no DMA stream has two users.
#include <gtest/gtest.h>

#include "board/chibios/serial_dma_table.h"
#include "board/chibios/shared_dma.h"

namespace {

using ChibiOS::Shared_DMA;

TEST(NoSharedDma, TheBoardHasNoSharedStreamAndNoSerialDma)
{
    EXPECT_EQ(ChibiOS::SHARED_DMA_STREAMS.size(), 0u);
    for (uint8_t id = 0; id <= Shared_DMA::SHARED_DMA_MAX_STREAM_ID; id++) {
        EXPECT_FALSE(Shared_DMA::is_shared(id)) << int(id);
    }
    for (const ChibiOS::SerialDef &port : ChibiOS::BOARD_SERIAL_PORTS) {
        EXPECT_EQ(port.kind, ChibiOS::SerialDef::Kind::usart);
        EXPECT_EQ(port.rx_dma_stream, mcu::dma::kNoStream);
        EXPECT_EQ(port.tx_dma_stream, mcu::dma::kNoStream);
    }
}

}  // namespace
