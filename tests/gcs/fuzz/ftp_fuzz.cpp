// libFuzzer target for the file-transfer worker: request sequences over a card image in
// memory (tests/gcs/fuzz/ftp_fuzz_harness.h).
#include <stddef.h>
#include <stdint.h>

#include "tests/gcs/fuzz/ftp_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ftp_fuzz::run(data, size);
    return 0;
}
