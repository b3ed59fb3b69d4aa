#pragma once

#include <stddef.h>
#include <stdint.h>

// Saves a numbered copy of the storage image on the SD card, under "/NVX/STRG_BAK":
// the copies STRG0.bak to STRG99.bak rotate, and "last_storage_bak" names the newest.
// Done once, when the image is first opened; skipped after a watchdog reset of an
// armed vehicle. Failures are silent. The signing key in the keys area is written as
// zeros.
void storage_backup_to_sdcard(const uint8_t *image, size_t size);
