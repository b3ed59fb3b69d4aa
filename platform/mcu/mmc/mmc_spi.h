// SD cards over SPI: the card protocol in SPI mode (reset, interface condition,
// initialisation, OCR and CSD, single and multiple block reads and writes).
//
// The driver does not drive an SPI controller itself: it calls hooks that the board
// defines (below), so that the card shares its bus, bus lock, DMA streams and clock
// rules with the other devices on the bus. Every card exchange happens between a select
// and an unselect hook.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mcu {

// Driver states.
enum MmcState : uint8_t {
    MMC_UNINIT = 0,
    MMC_STOP = 1,
    MMC_ACTIVE = 2,
    MMC_CONNECTING = 3,
    MMC_DISCONNECTING = 4,
    MMC_READY = 5,
    MMC_READING = 6,
    MMC_WRITING = 7,
};

constexpr uint32_t kMmcBlockSize = 512;
constexpr size_t kMmcWorkBufferSize = 16;

struct MmcConfig {
    void *spi;               // handed to the hooks
    const void *low_speed;   // configuration for the hooks while the card initialises
    const void *high_speed;  // and once it is ready
};

class MmcDriver {
public:
    // `work` is a DMA-safe buffer of kMmcWorkBufferSize bytes for commands and responses.
    void init(uint8_t *work);
    void start(const MmcConfig &config);
    void stop();

    // Resets and initialises the card; true when it is ready for block transfers.
    bool connect();
    void disconnect();

    // Multiple-block transfers: start at a block, move blocks one by one, stop.
    bool start_sequential_read(uint32_t block);
    bool sequential_read(uint8_t *buffer);
    bool stop_sequential_read();
    bool start_sequential_write(uint32_t block);
    bool sequential_write(const uint8_t *buffer);
    bool stop_sequential_write();

    // Single-block transfers.
    bool read_block(uint32_t block, uint8_t *buffer);
    bool write_block(uint32_t block, const uint8_t *buffer);

    // The capacity in blocks, from the card's CSD; false when not connected.
    bool get_capacity(uint32_t &blocks) const;

    MmcState state() const { return state_; }
    bool is_high_capacity() const { return block_addressed_; }
    const uint8_t *csd() const { return csd_; }
    uint32_t ocr() const { return ocr_; }

    // The capacity a CSD register describes (structure 1 and 2), 0 for any other.
    static uint32_t csd_capacity(const uint8_t csd[16]);

private:
    bool initialise_card();
    uint8_t command(uint8_t index, uint32_t argument);
    uint8_t command_unselected(uint8_t index, uint32_t argument);
    uint8_t app_command(uint8_t index, uint32_t argument);
    bool receive_word(uint32_t &word);
    bool receive_data(uint8_t *buffer, size_t n);
    bool send_data(uint8_t token, const uint8_t *buffer);
    bool wait_not_busy(uint32_t timeout_us);
    uint32_t address_of(uint32_t block) const;
    void select();
    void unselect();
    uint8_t receive_byte();

    uint8_t *work_ = nullptr;
    MmcConfig config_{};
    MmcState state_ = MMC_UNINIT;
    bool block_addressed_ = false;
    uint32_t ocr_ = 0;
    uint8_t csd_[16] = {};
};

// Hooks the board defines: its SPI device stands in for the controller.
void spiStartHook(void *spi, const void *config);
void spiStopHook(void *spi);
void spiAcquireBusHook(void *spi);
void spiReleaseBusHook(void *spi);
void spiSelectHook(void *spi);
void spiUnselectHook(void *spi);
// `n` bytes of clock with the chip select released.
void spiIgnoreHook(void *spi, size_t n);
void spiSendHook(void *spi, size_t n, const void *data);
void spiReceiveHook(void *spi, size_t n, void *data);
// Card-detect and write-protect switches.
bool mmc_lld_is_card_inserted(MmcDriver *mmc);
bool mmc_lld_is_write_protected(MmcDriver *mmc);

}  // namespace mcu
