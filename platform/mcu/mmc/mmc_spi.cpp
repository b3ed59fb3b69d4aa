/*
 * Drives an SD or MMC card over SPI, from identification to single-block and sequential transfers.
 * The driver needs init, start and a successful connect, after which the state is ready; each
 * transfer starts only from there. A transfer takes the bus and selects the card, then undoes both
 * before the state returns to ready. A sequential transfer holds them from its start call to its
 * stop call, and a failed block ends it at once. Command frames and short replies pass through the
 * caller's work buffer, and failures are reported only as false.
 */
#include "platform/mcu/mmc/mmc_spi.h"

#include "platform/kernel/kernel.h"
#include "platform/mcu/mmc/mmc_crc.h"

namespace mcu {

namespace {

constexpr uint8_t CMD_GO_IDLE_STATE = 0;
constexpr uint8_t CMD_SEND_OP_COND = 1;
constexpr uint8_t CMD_SEND_IF_COND = 8;
constexpr uint8_t CMD_SEND_CSD = 9;
constexpr uint8_t CMD_STOP_TRANSMISSION = 12;
constexpr uint8_t CMD_SET_BLOCKLEN = 16;
constexpr uint8_t CMD_READ_SINGLE_BLOCK = 17;
constexpr uint8_t CMD_READ_MULTIPLE_BLOCK = 18;
constexpr uint8_t CMD_WRITE_BLOCK = 24;
constexpr uint8_t CMD_WRITE_MULTIPLE_BLOCK = 25;
constexpr uint8_t CMD_APP_CMD = 55;
constexpr uint8_t CMD_READ_OCR = 58;
constexpr uint8_t ACMD_SD_SEND_OP_COND = 41;

constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL_COMMAND = 0x04;
constexpr uint8_t NO_RESPONSE = 0xFF;

constexpr uint32_t IF_COND_PATTERN = 0x1AA;  // 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t OP_COND_HCS = 1U << 30;  // the host takes high-capacity cards
constexpr uint32_t OCR_CCS = 1U << 30;      // the card is high-capacity (block addressed)

constexpr uint8_t TOKEN_START_BLOCK = 0xFE;
constexpr uint8_t TOKEN_START_MULTI_WRITE = 0xFC;
constexpr uint8_t TOKEN_STOP_MULTI_WRITE = 0xFD;
constexpr uint8_t DATA_RESPONSE_MASK = 0x1F;
constexpr uint8_t DATA_ACCEPTED = 0x05;

constexpr uint8_t RESET_ATTEMPTS = 10;
constexpr uint8_t WAKE_BYTES = 16;  // at least 74 clocks with the card deselected
constexpr uint8_t RESPONSE_BYTES = 9;
constexpr uint32_t INIT_TIMEOUT_US = 1000000;
constexpr uint32_t INIT_POLL_US = 10000;
constexpr uint32_t READ_TIMEOUT_US = 100000;
constexpr uint32_t WRITE_TIMEOUT_US = 500000;

// Past the 6-byte command frame at offset 0, so replies do not overwrite it. The longest reply
// placed here is 4 bytes, so the work buffer needs at least 12.
constexpr uint8_t BYTE_SLOT = 8;  // where single bytes and words land in the work buffer

// Bits hi..lo of a 128-bit register sent most significant byte first.
uint32_t register_bits(const uint8_t reg[16], uint8_t hi, uint8_t lo)
{
    uint32_t value = 0;
    // A signed counter, because with lo at 0 the loop ends only when the bit number drops below
    // zero.
    for (int bit = hi; bit >= lo; bit--) {
        // Bit 127 is the top bit of reg[0] and bit 0 the lowest of reg[15]; bits 73..62 run from
        // reg[6] to reg[8].
        const uint8_t byte = reg[15 - bit / 8];
        value = (value << 1) | ((byte >> (bit % 8)) & 1U);
    }
    return value;
}

}  // namespace

// Capacity in blocks of kMmcBlockSize, by the layout given in the top two bits. An unknown layout
// gives 0, which connect and get_capacity treat as failure.
uint32_t MmcDriver::csd_capacity(const uint8_t csd[16])
{
    switch (register_bits(csd, 127, 126)) {
    case 0: {
        const uint32_t c_size = register_bits(csd, 73, 62);
        const uint32_t mult = register_bits(csd, 49, 47);
        const uint32_t read_bl_len = register_bits(csd, 83, 80);
        // The product can need more than 32 bits. With c_size 3839, mult 7 and read_bl_len 9 it is
        // 3840 * 512 * 512 = 1006632960 bytes.
        const uint64_t bytes = (uint64_t(c_size + 1) << (mult + 2)) << read_bl_len;
        return uint32_t(bytes / kMmcBlockSize);
    }
    case 1: {
        const uint64_t blocks = (uint64_t(register_bits(csd, 69, 48)) + 1) * 1024;
        // The 22-bit field at its maximum gives 2^22 * 1024 = 2^32 blocks, one more than the
        // result can hold, hence the limit. A field of 7579 gives 7580 * 1024 = 7761920.
        return blocks > UINT32_MAX ? UINT32_MAX : uint32_t(blocks);
    }
    default:
        return 0;
    }
}

// Keeps the pointer and not a copy: the buffer must stay valid for as long as the driver is used.
void MmcDriver::init(uint8_t *work)
{
    work_ = work;
    state_ = MMC_STOP;
}

// Only stores the configuration; the SPI is first started by connect.
void MmcDriver::start(const MmcConfig &config)
{
    config_ = config;
    state_ = MMC_ACTIVE;
}

// A sequential transfer must be ended before this call, which neither unselects the card nor
// releases the bus.
void MmcDriver::stop()
{
    if (state_ != MMC_UNINIT) {
        spiStopHook(config_.spi);
        state_ = MMC_STOP;
    }
}

void MmcDriver::select()
{
    spiSelectHook(config_.spi);
}

void MmcDriver::unselect()
{
    spiUnselectHook(config_.spi);
}

uint8_t MmcDriver::receive_byte()
{
    spiReceiveHook(config_.spi, 1, work_ + BYTE_SLOT);
    return work_[BYTE_SLOT];
}

// Sends a command frame and returns its R1 response (NO_RESPONSE when none came).
uint8_t MmcDriver::command(uint8_t index, uint32_t argument)
{
    work_[0] = uint8_t(0x40 | index);
    work_[1] = uint8_t(argument >> 24);
    work_[2] = uint8_t(argument >> 16);
    work_[3] = uint8_t(argument >> 8);
    work_[4] = uint8_t(argument);
    // The CRC fills the upper seven bits and the end bit is 1: command 0 with argument 0 has CRC
    // 0x4A and ends in 0x95.
    work_[5] = uint8_t(mmc_crc7(work_, 5) << 1 | 1);
    spiSendHook(config_.spi, 6, work_);
    for (uint8_t i = 0; i < RESPONSE_BYTES; i++) {
        const uint8_t r1 = receive_byte();
        // An R1 response has its top bit clear; the line reads 0xFF until the card answers.
        if ((r1 & 0x80) == 0) {
            return r1;
        }
    }
    return NO_RESPONSE;
}

uint8_t MmcDriver::command_unselected(uint8_t index, uint32_t argument)
{
    select();
    const uint8_t r1 = command(index, argument);
    unselect();
    return r1;
}

uint8_t MmcDriver::app_command(uint8_t index, uint32_t argument)
{
    const uint8_t r1 = command_unselected(CMD_APP_CMD, 0);
    // Idle is no error here. Any other bit, or no response, is returned in place of the second
    // command's result.
    if (r1 > R1_IDLE) {
        return r1;
    }
    return command_unselected(index, argument);
}

// Most significant byte first. The result is always true, which lets the call stand in a condition
// after the R1 check.
bool MmcDriver::receive_word(uint32_t &word)
{
    spiReceiveHook(config_.spi, 4, work_ + BYTE_SLOT);
    const uint8_t *b = work_ + BYTE_SLOT;
    word = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

// A busy card holds the line low, so the first 0xFF means it has finished. The card must be
// selected.
bool MmcDriver::wait_not_busy(uint32_t timeout_us)
{
    const uint64_t start = kernel::now_us();
    while (receive_byte() != 0xFF) {
        if (kernel::now_us() - start > timeout_us) {
            return false;
        }
    }
    return true;
}

// A data block: its start token, the bytes, and their CRC, which must match.
bool MmcDriver::receive_data(uint8_t *buffer, size_t n)
{
    const uint64_t start = kernel::now_us();
    uint8_t token;
    // 0xFF means the card is still fetching the data; any other byte ends the wait, whether start
    // token or error.
    while ((token = receive_byte()) == 0xFF) {
        if (kernel::now_us() - start > READ_TIMEOUT_US) {
            return false;
        }
    }
    if (token != TOKEN_START_BLOCK) {
        return false;  // an error token
    }
    spiReceiveHook(config_.spi, n, buffer);
    spiReceiveHook(config_.spi, 2, work_ + BYTE_SLOT);
    const uint16_t crc = uint16_t(work_[BYTE_SLOT] << 8 | work_[BYTE_SLOT + 1]);
    // On a mismatch the buffer has already been overwritten with the bad data.
    return crc == mmc_crc16(buffer, n);
}

// The token tells the card whether the block stands alone or belongs to a sequential write; the
// rest is the same for both.
bool MmcDriver::send_data(uint8_t token, const uint8_t *buffer)
{
    work_[0] = 0xFF;  // one byte of gap before the token
    work_[1] = token;
    spiSendHook(config_.spi, 2, work_);
    spiSendHook(config_.spi, kMmcBlockSize, buffer);
    const uint16_t crc = mmc_crc16(buffer, kMmcBlockSize);
    work_[0] = uint8_t(crc >> 8);
    work_[1] = uint8_t(crc);
    spiSendHook(config_.spi, 2, work_);
    uint8_t response = 0xFF;
    for (uint8_t i = 0; i < RESPONSE_BYTES && response == 0xFF; i++) {
        response = receive_byte();
    }
    // Only the low five bits count: 0xE5 gives 0x05, accepted, while 0xEB gives 0x0B, refused.
    if ((response & DATA_RESPONSE_MASK) != DATA_ACCEPTED) {
        // The block has failed already; the wait only lets the card settle before the next
        // command, so its result is not used.
        wait_not_busy(WRITE_TIMEOUT_US);
        return false;
    }
    return wait_not_busy(WRITE_TIMEOUT_US);
}

// High-capacity cards count in blocks, the others in bytes, so the same block number needs a
// different command argument.
uint32_t MmcDriver::address_of(uint32_t block) const
{
    return block_addressed_ ? block : block * kMmcBlockSize;
}

// Called by connect with the bus held. Identification runs at the low speed, and the high speed is
// set only after every step has succeeded.
bool MmcDriver::initialise_card()
{
    spiStartHook(config_.spi, config_.low_speed);
    spiIgnoreHook(config_.spi, WAKE_BYTES);

    uint8_t r1 = NO_RESPONSE;
    for (uint8_t i = 0; i < RESET_ATTEMPTS && r1 != R1_IDLE; i++) {
        r1 = command_unselected(CMD_GO_IDLE_STATE, 0);
    }
    if (r1 != R1_IDLE) {
        return false;
    }

    // Version 2 cards echo the interface condition; older ones call it illegal.
    uint32_t r7 = 0;
    select();
    r1 = command(CMD_SEND_IF_COND, IF_COND_PATTERN);
    if (r1 == R1_IDLE) {
        // The four bytes after R1 must be read before the card is unselected, or the reply is
        // lost.
        receive_word(r7);
    }
    unselect();
    bool v2 = false;
    if (r1 == R1_IDLE) {
        // The low 12 bits must come back as sent, voltage range and check pattern both; otherwise
        // the card cannot be used at this supply.
        if ((r7 & 0xFFF) != IF_COND_PATTERN) {
            return false;
        }
        v2 = true;
    } else if ((r1 & R1_ILLEGAL_COMMAND) == 0) {
        return false;
    }

    // Leave the idle state: SD cards through ACMD41, MMC cards through CMD1.
    bool mmc = false;
    // One time limit of a second covers both ways of leaving idle; switching to CMD1 does not
    // restart it.
    const uint64_t start = kernel::now_us();
    for (;;) {
        r1 = mmc ? command_unselected(CMD_SEND_OP_COND, 0)
                 : app_command(ACMD_SD_SEND_OP_COND, v2 ? OP_COND_HCS : 0);
        if (r1 == 0) {
            break;
        }
        // Either CMD55 or ACMD41 may have been called illegal, since app_command returns the first
        // error. The loop then tries CMD1 at once, without the 10 ms pause.
        if (!mmc && (r1 & R1_ILLEGAL_COMMAND)) {
            mmc = true;
            continue;
        }
        if (r1 != R1_IDLE || kernel::now_us() - start > INIT_TIMEOUT_US) {
            return false;
        }
        kernel::sleep(INIT_POLL_US);
    }

    select();
    r1 = command(CMD_READ_OCR, 0);
    const bool have_ocr = r1 == 0 && receive_word(ocr_);
    unselect();
    if (!have_ocr) {
        return false;
    }
    // Only a version 2 card can be block addressed. The others get their block length set
    // explicitly, so that it matches the transfers.
    block_addressed_ = v2 && (ocr_ & OCR_CCS);
    if (!block_addressed_ && command_unselected(CMD_SET_BLOCKLEN, kMmcBlockSize) != 0) {
        return false;
    }

    select();
    r1 = command(CMD_SEND_CSD, 0);
    // In SPI mode the card sends its CSD as a data block, with start token and CRC16.
    const bool have_csd = r1 == 0 && receive_data(csd_, sizeof(csd_));
    unselect();
    if (!have_csd || csd_capacity(csd_) == 0) {
        return false;
    }
    spiStartHook(config_.spi, config_.high_speed);
    return true;
}

// Also allowed when ready, in which case the card is identified again. A failed identification
// leaves the driver active, so connect can be retried.
bool MmcDriver::connect()
{
    if (state_ != MMC_ACTIVE && state_ != MMC_READY) {
        return false;
    }
    if (!mmc_lld_is_card_inserted(this)) {
        return false;
    }
    state_ = MMC_CONNECTING;
    spiAcquireBusHook(config_.spi);
    const bool ok = initialise_card();
    spiReleaseBusHook(config_.spi);
    state_ = ok ? MMC_READY : MMC_ACTIVE;
    return ok;
}

void MmcDriver::disconnect()
{
    if (state_ != MMC_READY) {
        return;
    }
    state_ = MMC_DISCONNECTING;
    spiAcquireBusHook(config_.spi);
    select();
    // Lets the card finish writing before it is given up; the state becomes active even if this
    // times out.
    wait_not_busy(WRITE_TIMEOUT_US);
    unselect();
    spiReleaseBusHook(config_.spi);
    state_ = MMC_ACTIVE;
}

bool MmcDriver::get_capacity(uint32_t &blocks) const
{
    if (state_ != MMC_READY) {
        return false;
    }
    // Decoded from the CSD read at connect, without using the bus.
    blocks = csd_capacity(csd_);
    return blocks != 0;
}

// On success returns with the bus held and the card selected, so other users of the bus wait until
// the read is stopped.
bool MmcDriver::start_sequential_read(uint32_t block)
{
    if (state_ != MMC_READY) {
        return false;
    }
    state_ = MMC_READING;
    spiAcquireBusHook(config_.spi);
    select();
    if (command(CMD_READ_MULTIPLE_BLOCK, address_of(block)) != 0) {
        unselect();
        spiReleaseBusHook(config_.spi);
        state_ = MMC_READY;
        return false;
    }
    return true;
}

bool MmcDriver::sequential_read(uint8_t *buffer)
{
    if (state_ != MMC_READING) {
        return false;
    }
    if (receive_data(buffer, kMmcBlockSize)) {
        return true;
    }
    // Frees the bus right away. The caller's own stop call then returns false, because the state
    // is no longer reading.
    stop_sequential_read();
    return false;
}

bool MmcDriver::stop_sequential_read()
{
    if (state_ != MMC_READING) {
        return false;
    }
    // The frame is built here because command() polls for R1 at once and could take the stuff byte
    // for it.
    work_[0] = uint8_t(0x40 | CMD_STOP_TRANSMISSION);
    work_[1] = work_[2] = work_[3] = work_[4] = 0;
    work_[5] = uint8_t(mmc_crc7(work_, 5) << 1 | 1);
    spiSendHook(config_.spi, 6, work_);
    receive_byte();  // the stuff byte after a stop command
    uint8_t r1 = NO_RESPONSE;
    for (uint8_t i = 0; i < RESPONSE_BYTES && (r1 & 0x80); i++) {
        r1 = receive_byte();
    }
    const bool ok = r1 == 0 && wait_not_busy(WRITE_TIMEOUT_US);
    unselect();
    spiReleaseBusHook(config_.spi);
    // Ready again whatever the result, so that a failed stop does not block later transfers.
    state_ = MMC_READY;
    return ok;
}

bool MmcDriver::start_sequential_write(uint32_t block)
{
    if (state_ != MMC_READY || mmc_lld_is_write_protected(this)) {
        return false;
    }
    state_ = MMC_WRITING;
    spiAcquireBusHook(config_.spi);
    select();
    if (command(CMD_WRITE_MULTIPLE_BLOCK, address_of(block)) != 0) {
        unselect();
        spiReleaseBusHook(config_.spi);
        state_ = MMC_READY;
        return false;
    }
    return true;
}

bool MmcDriver::sequential_write(const uint8_t *buffer)
{
    if (state_ != MMC_WRITING) {
        return false;
    }
    if (send_data(TOKEN_START_MULTI_WRITE, buffer)) {
        return true;
    }
    stop_sequential_write();
    return false;
}

bool MmcDriver::stop_sequential_write()
{
    if (state_ != MMC_WRITING) {
        return false;
    }
    work_[0] = TOKEN_STOP_MULTI_WRITE;
    // One more byte is clocked before polling, since the card may show busy only after it and an
    // early 0xFF would pass for finished.
    work_[1] = 0xFF;
    spiSendHook(config_.spi, 2, work_);
    const bool ok = wait_not_busy(WRITE_TIMEOUT_US);
    unselect();
    spiReleaseBusHook(config_.spi);
    state_ = MMC_READY;
    return ok;
}

bool MmcDriver::read_block(uint32_t block, uint8_t *buffer)
{
    if (state_ != MMC_READY) {
        return false;
    }
    state_ = MMC_READING;
    spiAcquireBusHook(config_.spi);
    select();
    // The data is waited for only if the command was accepted; a refused read fails without the
    // 100 ms token time-out.
    const bool ok = command(CMD_READ_SINGLE_BLOCK, address_of(block)) == 0 && receive_data(buffer, kMmcBlockSize);
    unselect();
    spiReleaseBusHook(config_.spi);
    state_ = MMC_READY;
    return ok;
}

bool MmcDriver::write_block(uint32_t block, const uint8_t *buffer)
{
    if (state_ != MMC_READY || mmc_lld_is_write_protected(this)) {
        return false;
    }
    state_ = MMC_WRITING;
    spiAcquireBusHook(config_.spi);
    select();
    // A single block uses the same start token as data read from the card, not the sequential one.
    const bool ok = command(CMD_WRITE_BLOCK, address_of(block)) == 0 && send_data(TOKEN_START_BLOCK, buffer);
    unselect();
    spiReleaseBusHook(config_.spi);
    state_ = MMC_READY;
    return ok;
}

}  // namespace mcu
