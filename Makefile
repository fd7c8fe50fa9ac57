# Front door. `make run` and `make test` do all the set-up on a fresh Debian machine.
ARGS ?=
OPENOCD_BOARD ?= board/stm32f4discovery.cfg
IMAGE := build/image/firmware/tempnode.elf
JOBS ?= $(shell nproc)

.PHONY: all deps firmware host release programs run native test bench campaign flash format clean

all: firmware

deps:
	@tools/install-deps.sh >&2

# Build output goes to stderr: on `make run` stdout carries only what the firmware sends.
firmware: deps
	@cmake --preset image >/dev/null
	@cmake --build --preset image >&2

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) >&2

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) >&2

# Only the two programs, so that a first `make run` does not wait for the test programs.
programs: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target tempnode-emu tempnode-native >&2

# The image on the emulated Cortex-M4 and the simulated board; options through ARGS='...'.
run: firmware programs
	@build/release/apps/tempnode-emu --image $(IMAGE) $(ARGS)

# The firmware compiled natively against the same simulated board.
native: programs
	@build/release/apps/tempnode-native $(ARGS)

test: firmware host
	@ctest --preset host -j $(JOBS)

bench: firmware release
	@bench/run.sh

# Single faults swept across whole readings (native, and a sample on the emulated image): the table on
# stdout and in build/campaign/campaign.md, every row in build/campaign/campaign.csv.
campaign: firmware release
	@build/release/campaign/tempnode-campaign --jobs=$(JOBS) --image=$(IMAGE) --out=build/campaign

flash: firmware
	openocd -f $(OPENOCD_BOARD) -c "program $(IMAGE) verify reset exit"

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
