/*
 * Swaps a caller's buffer for a DMA-reachable one when mem_is_dma_safe rejects it. A setup call
 * redirects the caller's pointer and marks the record busy; the matching finish call recognises
 * the swapped pointer, so it does nothing for a transfer that went direct. Received bytes are
 * copied back at finish, outgoing bytes are copied in at setup. The buffer grows on demand and
 * stays allocated for later transfers.
 */
#include "board/common/bounce_buffer.h"

#include <cstring>

#include "board/common/memory.h"

namespace {

// Makes the bounce buffer hold at least `size` bytes; on failure it holds none.
bool ensure_size(bouncebuffer_t *bb, uint32_t size)
{
    if (bb->size >= size) {
        return true;
    }
    // The old buffer is freed before the larger one is requested, so its memory can be reused; its
    // contents are not carried over.
    board_free(bb->dma_buf);
    bb->dma_buf = static_cast<uint8_t *>(bb->on_axi_sram ? malloc_axi_sram(size) : malloc_dma(size));
    // Size 0 after a failure makes the next transfer try the allocation again.
    bb->size = bb->dma_buf != nullptr ? size : 0;
    return bb->dma_buf != nullptr;
}

bool needs_bounce(const bouncebuffer_t *bb, const uint8_t *buf, uint32_t size)
{
    // Without a record there is no bouncing and the caller's pointer stays as it is.
    return bb != nullptr && !mem_is_dma_safe(buf, size, bb->on_axi_sram);
}

}  // namespace

void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t prealloc_size, bool axi_sram)
{
    bouncebuffer_t *bb = static_cast<bouncebuffer_t *>(board_calloc(1, sizeof(bouncebuffer_t)));
    *bouncebuffer = bb;
    if (bb == nullptr) {
        return;
    }
    bb->on_axi_sram = axi_sram;
    if (prealloc_size > 0) {
        ensure_size(bb, prealloc_size);
    }
}

bool bouncebuffer_setup_read(bouncebuffer_t *bb, uint8_t **buf, uint32_t size)
{
    if (!needs_bounce(bb, *buf, size)) {
        return true;
    }
    bb->orig_buf = *buf;
    if (!ensure_size(bb, size)) {
        return false;
    }
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_read(bouncebuffer_t *bb, const uint8_t *buf, uint32_t size)
{
    if (bb == nullptr || bb->dma_buf == nullptr || buf != bb->dma_buf) {
        return;
    }
    if (bb->orig_buf != nullptr) {
        memcpy(bb->orig_buf, bb->dma_buf, size < bb->size ? size : bb->size);
    }
    bb->busy = false;
}

bool bouncebuffer_setup_write(bouncebuffer_t *bb, const uint8_t **buf, uint32_t size)
{
    if (!needs_bounce(bb, *buf, size)) {
        return true;
    }
    if (!ensure_size(bb, size)) {
        return false;
    }
    if (*buf != nullptr) {
        memcpy(bb->dma_buf, *buf, size);
    }
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_write(bouncebuffer_t *bb, const uint8_t *buf)
{
    if (bb != nullptr && bb->dma_buf != nullptr && buf == bb->dma_buf) {
        bb->busy = false;
    }
}

void bouncebuffer_abort(bouncebuffer_t *bb)
{
    if (bb != nullptr) {
        bb->busy = false;
    }
}
