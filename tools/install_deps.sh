#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Does nothing when everything is there; needs root (or sudo) otherwise.
set -euo pipefail

need=()
for tool_pkg in cmake:cmake ninja:ninja-build g++:g++ python3:python3 clang++:clang \
                arm-none-eabi-g++:gcc-arm-none-eabi fsck.fat:dosfstools mdir:mtools nc:netcat-openbsd \
                gdb:gdb qemu-system-arm:qemu-system-arm; do
  command -v "${tool_pkg%%:*}" >/dev/null 2>&1 || need+=("${tool_pkg#*:}")
done
for pkg in libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libclang-rt-14-dev \
           libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

echo "installing: ${need[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${need[@]}"
