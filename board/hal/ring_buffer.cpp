/*
 * Passes bytes from a producer to a consumer through a circular array. The producer gets free
 * regions from reserve, fills them and publishes them with commit, which moves tail; the consumer
 * looks with peekiovec or readptr and frees bytes with advance, which moves head. Outside clear
 * and set_size each side stores only its own index, so a stale view of the other shows too few
 * bytes or too little space, never too much.
 */
#include "board/hal/ring_buffer.h"

#include <cstring>

#include "board/common/memory.h"

// buf is declared before size in the class, so it is already set when the size initializer tests
// it.
ByteBuffer::ByteBuffer(uint32_t size) :
    buf(static_cast<uint8_t *>(board_malloc(size))), size(buf != nullptr ? size : 0), external_buf(false)
{
}

ByteBuffer::ByteBuffer(uint8_t *storage, uint32_t size) : buf(storage), size(size), external_buf(true)
{
}

ByteBuffer::~ByteBuffer()
{
    if (!external_buf) {
        board_free(buf);
    }
}

bool ByteBuffer::set_size(uint32_t new_size)
{
    if (external_buf) {
        return false;
    }
    head = 0;
    tail = 0;
    if (new_size == size) {
        return true;
    }
    board_free(buf);
    buf = static_cast<uint8_t *>(board_malloc(new_size));
    size = buf != nullptr ? new_size : 0;
    return buf != nullptr;
}

bool ByteBuffer::set_size_best(uint32_t new_size)
{
    // 1000 is followed by 750, 562, 421; integer division brings 1 down to 0, which ends the loop.
    for (; new_size > 0; new_size = new_size * 3 / 4) {
        if (set_size(new_size)) {
            return true;
        }
    }
    return false;
}

void ByteBuffer::clear()
{
    tail = 0;
    head = 0;
}

uint32_t ByteBuffer::available() const
{
    if (size == 0) {
        return 0;
    }
    const uint32_t h = head.load();
    const uint32_t t = tail.load();
    // Wrapped case: size 8, head 6, tail 2 gives 8 - 6 + 2 = 4 bytes, at 6, 7, 0 and 1.
    return t >= h ? t - h : size - h + t;
}

uint32_t ByteBuffer::space() const
{
    return size == 0 ? 0 : size - 1 - available();
}

uint8_t ByteBuffer::regions(IoVec vec[2], uint32_t from, uint32_t n) const
{
    if (n == 0) {
        return 0;
    }
    // Size 8, from 6, n 4: two bytes at 6, then two at 0.
    const uint32_t first = n < size - from ? n : size - from;
    vec[0] = IoVec{buf + from, first};
    if (first == n) {
        return 1;
    }
    vec[1] = IoVec{buf, n - first};
    return 2;
}

uint8_t ByteBuffer::reserve(IoVec vec[2], uint32_t n)
{
    const uint32_t free_bytes = space();
    return regions(vec, tail.load(), n < free_bytes ? n : free_bytes);
}

bool ByteBuffer::commit(uint32_t n)
{
    if (n > space()) {
        return false;
    }
    // Skipping 0 also avoids a modulo by zero when the buffer has no storage.
    if (n > 0) {
        tail = (tail.load() + n) % size;
    }
    return true;
}

uint32_t ByteBuffer::write(const uint8_t *data, uint32_t n)
{
    IoVec vec[2];
    const uint8_t count = reserve(vec, n);
    uint32_t written = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(vec[i].data, data + written, vec[i].len);
        written += vec[i].len;
    }
    // Only after the copy, so the consumer cannot see unfilled bytes.
    commit(written);
    return written;
}

const uint8_t *ByteBuffer::readptr(uint32_t &len) const
{
    const uint32_t h = head.load();
    const uint32_t t = tail.load();
    len = t >= h ? t - h : size - h;
    return buf + h;
}

uint8_t ByteBuffer::peekiovec(IoVec vec[2], uint32_t n) const
{
    const uint32_t readable = available();
    return regions(vec, head.load(), n < readable ? n : readable);
}

uint32_t ByteBuffer::peekbytes(uint8_t *data, uint32_t n) const
{
    IoVec vec[2];
    const uint8_t count = peekiovec(vec, n);
    uint32_t copied = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(data + copied, vec[i].data, vec[i].len);
        copied += vec[i].len;
    }
    return copied;
}

bool ByteBuffer::advance(uint32_t n)
{
    if (n > available()) {
        return false;
    }
    if (n > 0) {
        head = (head.load() + n) % size;
    }
    return true;
}

uint32_t ByteBuffer::read(uint8_t *data, uint32_t n)
{
    const uint32_t count = peekbytes(data, n);
    advance(count);
    return count;
}
