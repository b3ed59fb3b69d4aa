/*
 * Plays an SD card one byte at a time. Each exchange takes the outgoing byte from a queue before
 * it looks at the incoming one, so an answer starts no earlier than the next exchange. Incoming
 * bytes gather into six-byte commands or, once a write command is accepted, pass through token and
 * data states until a block and its CRC are in. Command answers, read blocks and write responses
 * share the queue, and busy or filler bytes go out when it is empty. The image must be opened
 * before blocks can be read or written.
 */
#include "sim/sdcard/sd_card.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/mcu/mmc/mmc_crc.h"

namespace sim::sdcard {

namespace {

// The R1 values are single bits that combine: idle with a CRC error is 0x01 | 0x08 = 0x09.
constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_CRC_ERROR = 0x08;
constexpr uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr uint8_t TOKEN_START = 0xFE;
constexpr uint8_t TOKEN_MULTI_WRITE = 0xFC;
constexpr uint8_t TOKEN_STOP_WRITE = 0xFD;
constexpr uint8_t TOKEN_OUT_OF_RANGE = 0x08;
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_CRC_ERROR = 0x0B;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;
constexpr uint32_t WRITE_BUSY_BYTES = 8;
constexpr uint8_t READ_ACCESS_BYTES = 2;
constexpr uint32_t OCR_POWERED_UP = 0x80000000;
constexpr uint32_t OCR_CCS = 0x40000000;
constexpr uint32_t OCR_VOLTAGES = 0x00FF8000;
// Same bit as OCR_CCS, but here the host sets it in its ACMD41 argument.
constexpr uint32_t ACMD41_HCS = 0x40000000;

// High byte first, the order in which finish_write_block() reads the host's CRC.
void put_crc16(std::deque<uint8_t> &out, const uint8_t *data, size_t n)
{
    const uint16_t crc = mcu::mmc_crc16(data, n);
    out.push_back(uint8_t(crc >> 8));
    out.push_back(uint8_t(crc));
}

}  // namespace

SdCard::SdCard(std::string path, uint32_t blocks) : path_(std::move(path)), blocks_(blocks) {}

// Detaches first, so the controller no longer holds a pointer to this card when it goes away.
SdCard::~SdCard()
{
    detach();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool SdCard::open(std::string *error)
{
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    const off_t size = off_t(blocks_) * BLOCK_SIZE;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || (st.st_size < size && ftruncate(fd_, size) != 0)) {
        if (error != nullptr) {
            *error = "cannot open the card image " + path_ + ": " + strerror(errno);
        }
        return false;
    }
    return true;
}

void SdCard::attach(uint8_t controller, mcu::Line chip_select)
{
    controller_ = controller;
    mcu::host::spi_attach(controller, chip_select, this);
    attached_ = true;
}

void SdCard::detach()
{
    if (attached_) {
        mcu::host::spi_detach(this);
        attached_ = false;
    }
}

// Also run by CMD0. The block counters and the write-failure budget survive it, so an injected
// fault outlasts a reset.
void SdCard::power_off()
{
    spi_mode_ = ready_ = app_command_ = if_cond_ = false;
    init_polls_ = 0;
    mode_ = Mode::COMMAND;
    command_length_ = 0;
    out_.clear();
    busy_bytes_ = 0;
    streaming_ = multi_write_ = false;
}

void SdCard::remove()
{
    inserted_ = false;
    power_off();
}

void SdCard::insert()
{
    inserted_ = true;
}

// Restarts command framing only; the queue and a write in progress carry on across chip selects.
void SdCard::select()
{
    command_length_ = 0;
}

void SdCard::deselect()
{
    // A deselected card finishes what it was sending; a half-received command is lost.
    command_length_ = 0;
}

uint8_t SdCard::exchange(uint8_t mosi)
{
    if (!inserted_) {
        return 0xFF;
    }
    const uint8_t miso = next_out();
    if (mode_ == Mode::COMMAND) {
        take_command_byte(mosi);
    } else {
        take_write_byte(mosi);
    }
    return miso;
}

uint8_t SdCard::next_out()
{
    // Refills only when the queue is dry, so at most one block waits. On a card of 2048 blocks, a
    // stream from 2047 sends that block, then the out-of-range token, and ends.
    if (out_.empty() && streaming_) {
        queue_block(next_block_++);
    }
    if (!out_.empty()) {
        const uint8_t b = out_.front();
        out_.pop_front();
        return b;
    }
    // Counts down only after the queue has drained, so a data response goes out ahead of its busy
    // bytes.
    if (busy_bytes_ > 0) {
        busy_bytes_--;
        return 0x00;
    }
    return 0xFF;
}

void SdCard::take_command_byte(uint8_t mosi)
{
    // Only a command's first byte is checked for the leading bits 01; the five after it may hold
    // anything.
    if (command_length_ == 0 && (mosi & 0xC0) != 0x40) {
        return;  // filler between commands
    }
    command_[command_length_++] = mosi;
    if (command_length_ == sizeof(command_)) {
        command_length_ = 0;
        execute();
    }
}

void SdCard::take_write_byte(uint8_t mosi)
{
    if (mode_ == Mode::WRITE_TOKEN) {
        // Single and multiple writes wait for different start tokens. Other bytes, such as 0xFF
        // filler, leave the card waiting.
        if (mosi == (multi_write_ ? TOKEN_MULTI_WRITE : TOKEN_START)) {
            write_buffer_.clear();
            mode_ = Mode::WRITE_DATA;
        } else if (multi_write_ && mosi == TOKEN_STOP_WRITE) {
            mode_ = Mode::COMMAND;
            multi_write_ = false;
            out_.push_back(0xFF);
            busy_bytes_ = WRITE_BUSY_BYTES;
        } else if ((mosi & 0xC0) == 0x40) {
            mode_ = Mode::COMMAND;  // the host gave up on the write
            multi_write_ = false;
            // This byte already opens the next command, so it must be passed on or the framing
            // would slip by one.
            take_command_byte(mosi);
        }
        return;
    }
    write_buffer_.push_back(mosi);
    // 512 data bytes and two CRC bytes, 514 in all.
    if (write_buffer_.size() == BLOCK_SIZE + 2) {
        finish_write_block();
    }
}

void SdCard::finish_write_block()
{
    const uint16_t crc = uint16_t(write_buffer_[BLOCK_SIZE] << 8 | write_buffer_[BLOCK_SIZE + 1]);
    uint8_t response = DATA_ACCEPTED;
    // The CRC is checked first, so a corrupt block neither reaches the image nor uses up the
    // failure budget.
    if (crc != mcu::mmc_crc16(write_buffer_.data(), BLOCK_SIZE)) {
        response = DATA_CRC_ERROR;
    } else if (writes_before_failure_ == 0 || next_block_ >= blocks_ ||
               !write_image(next_block_, write_buffer_.data())) {
        response = DATA_WRITE_ERROR;
    } else {
        // Only stored blocks count. From 2, two writes succeed and the third finds 0 and fails; a
        // negative value stays as it is and never fails.
        if (writes_before_failure_ > 0) {
            writes_before_failure_--;
        }
        blocks_written_++;
    }
    out_.push_back(response);
    busy_bytes_ = WRITE_BUSY_BYTES;
    if (multi_write_ && response == DATA_ACCEPTED) {
        next_block_++;
        mode_ = Mode::WRITE_TOKEN;
    } else {
        // An error ends a multiple write; the host's stop token is then ignored.
        multi_write_ = false;
        mode_ = Mode::COMMAND;
    }
}

void SdCard::respond(std::initializer_list<uint8_t> bytes)
{
    out_.push_back(0xFF);  // one byte of command response time
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void SdCard::queue_block(uint32_t block)
{
    for (uint8_t i = 0; i < READ_ACCESS_BYTES; i++) {
        out_.push_back(0xFF);
    }
    uint8_t data[BLOCK_SIZE];
    // The card's size is checked before the image is read, since the image file may be larger than
    // the card.
    if (block >= blocks_ || !read_image(block, data)) {
        out_.push_back(TOKEN_OUT_OF_RANGE);
        streaming_ = false;
        return;
    }
    out_.push_back(TOKEN_START);
    out_.insert(out_.end(), data, data + BLOCK_SIZE);
    put_crc16(out_, data, BLOCK_SIZE);
    blocks_read_++;
}

// CSD version 2.0: C_SIZE = blocks / 1024 - 1, 512-byte blocks, 25 MHz.
void SdCard::build_csd(uint8_t csd[16]) const
{
    memset(csd, 0, 16);
    // Counts units of 1024 blocks, so blocks_ must be at least 1024. For 2097152 blocks this gives
    // 2047, stored as 0x00, 0x07, 0xFF.
    const uint32_t c_size = blocks_ / 1024 - 1;
    csd[0] = 0x40;  // structure 1
    csd[1] = 0x0E;
    csd[3] = 0x32;  // transfer speed 25 MHz
    csd[4] = 0x5B;
    csd[5] = 0x59;  // classes, READ_BL_LEN 9
    csd[7] = uint8_t((c_size >> 16) & 0x3F);
    csd[8] = uint8_t(c_size >> 8);
    csd[9] = uint8_t(c_size);
    csd[10] = 0x7F;
    csd[11] = 0x80;
    csd[12] = 0x0A;
    csd[13] = 0x40;
    // Must come last: the CRC covers the 15 bytes before it, and the lowest bit is the fixed end
    // bit.
    csd[15] = uint8_t(mcu::mmc_crc7(csd, 15) << 1 | 1);
}

// Commands pass through gates in order: stop and reset first, then those allowed during
// initialisation, then those that need a ready card.
void SdCard::execute()
{
    const uint8_t index = command_[0] & 0x3F;
    const uint32_t arg = uint32_t(command_[1]) << 24 | uint32_t(command_[2]) << 16 | uint32_t(command_[3]) << 8 |
                         command_[4];
    // The CMD55 prefix holds for one command only, so it is saved and cleared before anything can
    // return.
    const bool app = app_command_;
    app_command_ = false;

    if (index == 12) {
        // Stop transmission: what was being sent is cut; a stuff byte, then R1.
        streaming_ = false;
        out_.clear();
        out_.push_back(0xFF);
        out_.push_back(r1());
        busy_bytes_ = 2;
        return;
    }
    // CMD0 and CMD8 are checked against their CRC even in SPI mode.
    const bool crc_ok = (command_[5] >> 1) == mcu::mmc_crc7(command_, 5);
    // The usual reset frame, 0x40, four zeros and 0x95, passes because 0x95 >> 1 is 0x4A, its
    // CRC7.
    if (index == 0) {
        if (!crc_ok) {
            if (spi_mode_) {
                respond({uint8_t(R1_IDLE | R1_CRC_ERROR)});
            }
            return;
        }
        // Must precede setting spi_mode_, which it clears. It also drops any read or write in
        // progress.
        power_off();
        spi_mode_ = true;
        respond({R1_IDLE});
        return;
    }
    if (!spi_mode_) {
        return;  // not yet in SPI mode: no answer
    }
    out_.clear();
    switch (index) {
    case 8:
        if (!crc_ok) {
            respond({uint8_t(r1() | R1_CRC_ERROR)});
            return;
        }
        if_cond_ = true;
        // Echoes the voltage bits and check pattern: argument 0x1AA is answered 0x01, 0x00, 0x00,
        // 0x01, 0xAA while idle.
        respond({r1(), 0x00, 0x00, uint8_t((arg >> 8) & 0x0F), uint8_t(arg)});
        return;
    case 55:
        app_command_ = true;
        respond({r1()});
        return;
    case 41:
        // Without the CMD55 prefix this falls through to an illegal-command answer, whether or not
        // the card is ready.
        if (!app) {
            break;
        }
        // Polls count only after CMD8 and with the high-capacity bit set. With INIT_POLLS at 2,
        // the third such poll makes the card ready and already answers 0x00.
        if (if_cond_ && (arg & ACMD41_HCS) && ++init_polls_ > INIT_POLLS) {
            ready_ = true;
        }
        respond({r1()});
        return;
    case 58: {
        // Reads 0x00FF8000 before the card is ready and 0xC0FF8000 after.
        const uint32_t ocr = OCR_VOLTAGES | (ready_ ? OCR_POWERED_UP | OCR_CCS : 0);
        respond({r1(), uint8_t(ocr >> 24), uint8_t(ocr >> 16), uint8_t(ocr >> 8), uint8_t(ocr)});
        return;
    }
    default:
        break;
    }
    if (!ready_) {
        respond({uint8_t(R1_IDLE | R1_ILLEGAL)});
        return;
    }
    switch (index) {
    case 9: {
        uint8_t csd[16];
        build_csd(csd);
        // The register is framed like a data block: start token, 16 bytes, CRC16.
        respond({0x00, 0xFF, TOKEN_START});
        out_.insert(out_.end(), csd, csd + 16);
        put_crc16(out_, csd, 16);
        return;
    }
    case 13:
        respond({0x00, 0x00});
        return;
    case 16:
        respond({uint8_t(arg == BLOCK_SIZE ? 0x00 : 0x40)});
        return;
    case 17:
        // The argument is a block number, not a byte offset, so it compares directly with blocks_.
        if (arg >= blocks_) {
            respond({R1_ADDRESS_ERROR});
            return;
        }
        respond({0x00});
        queue_block(arg);
        return;
    case 18:
        if (arg >= blocks_) {
            respond({R1_ADDRESS_ERROR});
            return;
        }
        // Queues only the R1; next_out() fetches the blocks until CMD12 or an error stops it.
        respond({0x00});
        next_block_ = arg;
        streaming_ = true;
        return;
    case 24:
    case 25:
        if (arg >= blocks_) {
            respond({R1_ADDRESS_ERROR});
            return;
        }
        respond({0x00});
        next_block_ = arg;
        multi_write_ = index == 25;
        mode_ = Mode::WRITE_TOKEN;
        return;
    default:
        respond({R1_ILLEGAL});
        return;
    }
}

bool SdCard::read_image(uint32_t block, uint8_t *out)
{
    const ssize_t n = pread(fd_, out, BLOCK_SIZE, off_t(block) * BLOCK_SIZE);
    if (n < 0) {
        return false;
    }
    // A read past the end of the file comes back short, and the rest of the block reads as zeros.
    memset(out + n, 0, BLOCK_SIZE - size_t(n));
    return true;
}

bool SdCard::write_image(uint32_t block, const uint8_t *data)
{
    // A partial write counts as a failure.
    return pwrite(fd_, data, BLOCK_SIZE, off_t(block) * BLOCK_SIZE) == ssize_t(BLOCK_SIZE);
}

}  // namespace sim::sdcard
