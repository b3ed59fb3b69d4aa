// An SD card (high capacity, SPI mode) on a host SPI controller, its blocks in an image
// file. The image is a sparse file of the card's full size, so a card of gigabytes
// takes only the space of what was written, and a Linux user can read it with mtools
// or a loop mount.
//
// The card answers the commands a host uses in SPI mode: reset (CMD0), interface
// condition (CMD8), initialisation (CMD55 + ACMD41), OCR (CMD58), CSD (CMD9), block
// length (CMD16), status (CMD13), single and multiple block reads (CMD17, CMD18 with
// CMD12) and writes (CMD24, CMD25 with the stop token). Data blocks carry their CRC16;
// a block written with a wrong CRC is refused. Faults: removal (no answers until a new
// reset after reinsertion) and write errors.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/mcu/gpio.h"
#include "platform/mcu/host/spi_model.h"

namespace sim::sdcard {

class SdCard final : public mcu::host::SpiTarget {
public:
    static constexpr uint32_t BLOCK_SIZE = 512;
    // ACMD41 calls the card answers "still idle" before it is ready.
    static constexpr uint8_t INIT_POLLS = 2;

    // A card of `blocks` blocks over the image file at `path`.
    SdCard(std::string path, uint32_t blocks);
    ~SdCard();
    SdCard(const SdCard &) = delete;
    SdCard &operator=(const SdCard &) = delete;

    // Opens the image, creating it (sparse, zero-filled) or growing it to the card's
    // size; an existing larger image keeps its size. False with the reason on failure.
    bool open(std::string *error = nullptr);
    void attach(uint8_t controller, mcu::Line chip_select);
    void detach();

    // Removal and reinsertion. A reinserted card needs a reset and initialisation.
    void remove();
    void insert();
    bool inserted() const { return inserted_; }
    // After `blocks` more blocks have been written, every write is answered with a write
    // error; negative: never.
    void fail_writes_after(int64_t blocks) { writes_before_failure_ = blocks; }

    uint32_t blocks() const { return blocks_; }
    uint64_t blocks_read() const { return blocks_read_; }
    uint64_t blocks_written() const { return blocks_written_; }
    bool initialised() const { return ready_; }

    void select() override;
    void deselect() override;
    uint8_t exchange(uint8_t mosi) override;

private:
    enum class Mode { COMMAND, WRITE_TOKEN, WRITE_DATA };

    void power_off();
    uint8_t next_out();
    void take_command_byte(uint8_t mosi);
    void take_write_byte(uint8_t mosi);
    void execute();
    void respond(std::initializer_list<uint8_t> bytes);
    void queue_block(uint32_t block);
    void finish_write_block();
    uint8_t r1() const { return ready_ ? 0x00 : 0x01; }
    bool read_image(uint32_t block, uint8_t *out);
    bool write_image(uint32_t block, const uint8_t *data);
    void build_csd(uint8_t csd[16]) const;

    std::string path_;
    uint32_t blocks_;
    int fd_ = -1;
    uint8_t controller_ = 0;
    bool attached_ = false;

    bool inserted_ = true;
    bool spi_mode_ = false;  // CMD0 received since power-up
    bool ready_ = false;
    bool app_command_ = false;
    bool if_cond_ = false;
    uint8_t init_polls_ = 0;

    Mode mode_ = Mode::COMMAND;
    uint8_t command_[6] = {};
    uint8_t command_length_ = 0;
    std::deque<uint8_t> out_;
    uint32_t busy_bytes_ = 0;
    bool streaming_ = false;
    bool multi_write_ = false;
    uint32_t next_block_ = 0;
    std::vector<uint8_t> write_buffer_;

    int64_t writes_before_failure_ = -1;
    uint64_t blocks_read_ = 0;
    uint64_t blocks_written_ = 0;
};

}  // namespace sim::sdcard
