# Convenience wrapper around CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
# One configuration for every target: warnings are errors here as in CI, so `make sim`
# after `make test` (or the other way round) rebuilds nothing.
WERROR ?= ON

.PHONY: all deps configure test test-asan bench sim image qemu-image test-qemu clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@tools/install_deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIRI_WERROR=$(WERROR)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer in
# its own folder.
ASAN_BUILD ?= build-asan
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIRI_WERROR=$(WERROR) -DRAVIRI_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: all
	@for b in $(BUILD)/bench/*/*_bench $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# Starts the firmware on the host board; SIM_ARGS passes options (--instance, --data, --wipe,
# --speed).
sim: configure
	cmake --build $(BUILD) --target raviri-sim
	$(BUILD)/sim/raviri_sim/raviri-sim $(SIM_ARGS)

# The firmware image for the board (build/image/raviri.elf and raviri.bin); the host
# build first, for the generated sources and the linker script.
image: all
	tools/image/build_image.sh . $(BUILD) $(JOBS)

# The image for the emulator's STM32F405 machine (build-qemu/image/raviri.elf), from its
# own board definition; its build folder makes only the generated sources.
QEMU_BUILD ?= build-qemu
qemu-image: deps
	cmake -S . -B $(QEMU_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVIRI_WERROR=$(WERROR) \
	  -DRAVIRI_HWDEF=$(CURDIR)/board/raviri_qemu.hwdef
	cmake --build $(QEMU_BUILD) --target raviri_generated
	tools/image/build_image.sh . $(QEMU_BUILD) $(JOBS)

# Boots that image under qemu-system-arm and checks from its console that the board
# starts, reports the sensors the machine lacks and runs its threads
# (tools/qemu/boot_check.py); then counts the instructions of the main loop's passes
# under -icount and checks that the loop keeps its rate (tools/qemu/loop_bench.py).
QEMU_FILES = $(QEMU_BUILD)/image/raviri.elf $(QEMU_BUILD)/core/filesystem/bootloader.bin
test-qemu: qemu-image
	tools/qemu/boot_check.py $(QEMU_FILES)
	tools/qemu/loop_bench.py $(QEMU_FILES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(QEMU_BUILD)
