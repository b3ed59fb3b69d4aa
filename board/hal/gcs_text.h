#pragma once

#include <cstdint>

#include "board/hal/printf_format.h"

// Operator texts from the board's drivers: the ground-station library installs the
// sender (GCS::send_text with a MAVLink severity); until then the texts are dropped.
namespace NV_HAL {

constexpr uint8_t SEVERITY_ALERT = 1;
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint8_t SEVERITY_INFO = 6;
constexpr uint8_t SEVERITY_DEBUG = 7;

using GcsTextSender = void (*)(uint8_t severity, const char *text);
void set_gcs_text_sender(GcsTextSender sender);

// Formats the text (at most 50 characters, as a status text carries) and sends it.
void gcs_send_text(uint8_t severity, const char *fmt, ...) NV_PRINTF_FORMAT(2, 3);

}  // namespace NV_HAL
