#!/usr/bin/env bash
# Builds the firmware image for the board: every firmware source (the .cpp files outside
# */host/, sim/, tests/, bench/ and tools/, and the generated ones) compiled for the
# Cortex-M4F, linked with the linker script generated from the board definition into
# raviri.elf, raviri.bin and raviri.map, and the flash and RAM use printed against the
# budgets. The link fails, naming the budget, when one is exceeded.
# Usage: build_image.sh SOURCE_DIR BUILD_DIR [JOBS]
set -euo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd)
jobs=${3:-4}
cxx=${ARM_CXX:-arm-none-eabi-g++}
objcopy=${ARM_OBJCOPY:-arm-none-eabi-objcopy}
size=${ARM_SIZE:-arm-none-eabi-size}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "image: $cxx not found (tools/install_deps.sh installs it)" >&2
  exit 1
fi

out=$build/image
mkdir -p "$out/obj"
cd "$src"
# The vehicle's sources are firmware sources; the entry hands it to the board.
vehicle=(tools/image/vehicle_entry.cpp)
mapfile -t files < <({ git ls-files --cached --others --exclude-standard -- '*.cpp' \
  | grep -v -E '(^|/)host/|^(sim|tests|bench|tools)/'; \
  find "$build/generated" -name '*.cpp' -not -path '*/sim/*'; \
  printf '%s\n' "${vehicle[@]}"; } | sort)

# Compiled again only when the object is older than its source or any header it read.
flags=(-std=c++17 -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb
       -fno-exceptions -fno-rtti -fcheck-new -Os -g -ffunction-sections -fdata-sections
       -Wall -Wextra -Wdouble-promotion -Werror -DRAVIRI_TARGET=1 -I "$src" -I "$build/generated")
export cxx out
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} sh -c '
  obj="$out/obj/$(echo "{}" | sed "s|^/||; s|/|_|g").o"
  dep="${obj%.o}.d"
  if [ -f "$obj" ] && [ -f "$dep" ]; then
    stale=0
    for f in $(sed -e "s/^[^:]*://" -e "s/\\\\$//" "$dep"); do
      [ "$f" -nt "$obj" ] && { stale=1; break; }
    done
    [ $stale -eq 0 ] && exit 0
  fi
  "$cxx" "$@" -MMD -MF "$dep" -c "{}" -o "$obj" || { echo "FAILED: {}"; exit 255; }' sh "${flags[@]}"

ldscript=$build/generated/board/raviri.ld
"$cxx" -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb -nostartfiles -specs=nano.specs \
  -T "$ldscript" -Wl,--gc-sections -Wl,-Map="$out/raviri.map" \
  -Wl,--wrap=_malloc_r -Wl,--wrap=_calloc_r -Wl,--wrap=_free_r -Wl,--wrap=_realloc_r \
  -o "$out/raviri.elf" "$out"/obj/*.o -lm
"$objcopy" -O binary "$out/raviri.elf" "$out/raviri.bin"

# Use against the budgets of the linker script: flash from the application's start to
# the end of the initial data, RAM and CCM to the end of their static data.
nm=${ARM_NM:-arm-none-eabi-nm}
symbol() { printf '%d' "0x$("$nm" "$out/raviri.elf" | awk -v s="$1" '$3 == s { print $1 }')"; }
flash=$(( $(symbol __flash_end) - 0x08010000 ))
ram=$(( $(symbol __bss_end) - 0x20000000 ))
ccm=$(( $(symbol __ccm_end) - 0x10000000 ))
printf 'raviri.elf: flash %d of 983040 bytes (%d%%), RAM %d of 131072 (%d%%), CCM %d of 65536 (%d%%)\n' \
  $flash $((flash * 100 / 983040)) $ram $((ram * 100 / 131072)) $ccm $((ccm * 100 / 65536))

# The ROM files compiled into the image, from the generated table.
romfs=$build/generated/core/filesystem/romfs_files.h
if [ -f "$romfs" ]; then
  sed -n 's/^ *{"\([^"]*\)", \([0-9]*\), .*/  ROM file \1: \2 bytes compressed/p' "$romfs"
fi
