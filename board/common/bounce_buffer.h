#pragma once

#include <cstdint>

// Lets a driver use DMA with a caller's buffer that DMA cannot reach: the transfer goes
// through a DMA-safe buffer that is copied from or to the caller's buffer.
struct bouncebuffer_t {
    uint8_t *dma_buf;       // the DMA-safe buffer
    uint8_t *orig_buf;      // the caller's buffer of the transfer in progress
    uint32_t size;          // capacity of dma_buf
    bool busy;
    bool on_axi_sram;       // asks for the alternative DMA memory (plain DMA memory here)
};

// Allocates the record and, for a non-zero `prealloc_size`, its buffer (size stays 0 when
// that fails).
void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t prealloc_size, bool axi_sram);

// Before a DMA read into `*buf`: a buffer DMA cannot reach is swapped for the bounce buffer
// (grown to `size` when smaller; false when it cannot grow).
bool bouncebuffer_setup_read(bouncebuffer_t *bouncebuffer, uint8_t **buf, uint32_t size);
// After the read: copies the received bytes to the caller's buffer.
void bouncebuffer_finish_read(bouncebuffer_t *bouncebuffer, const uint8_t *buf, uint32_t size);

// Before a DMA write from `*buf`: as the read setup, and copies the caller's bytes in.
bool bouncebuffer_setup_write(bouncebuffer_t *bouncebuffer, const uint8_t **buf, uint32_t size);
void bouncebuffer_finish_write(bouncebuffer_t *bouncebuffer, const uint8_t *buf);

void bouncebuffer_abort(bouncebuffer_t *bouncebuffer);
