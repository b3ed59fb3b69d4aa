#!/usr/bin/env bash
# Compiles every firmware source for the Cortex-M4F target, compile only.
# Firmware sources are all .cpp files outside */host/, sim/, tests/, bench/ and tools/.
# Usage: target_check.sh SOURCE_DIR [BUILD_DIR]
set -euo pipefail
src=${1:?source dir}
build=${2:-$src/build}
cxx=${ARM_CXX:-arm-none-eabi-g++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "target check skipped: $cxx not found"
  exit 0
fi

cd "$src"
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' 2>/dev/null \
  | grep -v -E '(^|/)host/|^(sim|tests|bench|tools)/' | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "target check: no firmware sources"
  exit 0
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=(-std=c++17 -mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard -mthumb
       -fno-exceptions -fno-rtti -fcheck-new -Os -Wall -Wextra -Wdouble-promotion -Werror
       -DRAVIRI_TARGET=1 -I "$src" -I "$build/generated")
export cxx out
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c \
  '"$cxx" "$@" -c "{}" -o "$out/$(echo {} | tr / _).o" || { echo "FAILED: {}"; exit 255; }' \
  sh "${flags[@]}"
echo "target check: ${#files[@]} firmware sources compile for cortex-m4"
