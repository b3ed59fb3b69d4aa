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

# The controllers' 400 Hz pass stays in single precision: the Cortex-M4F's FPU has no
# double unit, so every double operation there is a slow library call. Only the functions
# that run outside the pass (records, texts) may call one.
objdump=${ARM_OBJDUMP:-arm-none-eabi-objdump}
single_precision=(control/attitude/attitude_control.cpp control/attitude/attitude_control_checks.cpp
                  control/attitude/attitude_control_input.cpp control/attitude/attitude_control_multi.cpp
                  control/position/pos_control.cpp control/position/pos_control_xy.cpp
                  control/position/pos_control_z.cpp control/shaping/control_shaping.cpp
                  control/motors/motors.cpp control/motors/motors_multiraviri.cpp control/motors/motors_matrix.cpp
                  control/motors/thrust_linearization.cpp control/pid/sk_pid.cpp control/pid/sk_pid_2d.cpp
                  control/pid/sk_pid_basic.cpp control/pid/sk_p_1d.cpp control/pid/sk_p_2d.cpp)
outside_pass='^(SK_AttitudeControl::control_monitor_log|NV_MotorsMultiraviri::arming_checks)\('
double_call='(__aeabi_(d[a-z0-9]*|[a-z0-9]+2d)|\b(sin|cos|tan|asin|acos|atan2?|sqrt|pow|exp|log|fmod|floor|ceil|round|fabs))$'
fault=0
for f in "${single_precision[@]}"; do
  callers=$("$objdump" -dr -C "$out/$(echo "$f" | tr / _).o" | awk -v pattern="$double_call" '
    /^[0-9a-f]+ <.*>:$/ { fn = substr($0, index($0, "<") + 1); sub(/>:$/, "", fn) }
    /R_ARM_THM_(CALL|JUMP24)/ && $NF ~ pattern { print fn }' | sort -u | grep -v -E "$outside_pass" || true)
  if [ -n "$callers" ]; then
    echo "double precision in the control pass, $f:"; echo "$callers"; fault=1
  fi
done
[ $fault -eq 0 ] || exit 1
echo "target check: the control pass (${#single_precision[@]} sources) calls no double-precision helper"
