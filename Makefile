# Front door. `make run` and `make test` do all the set-up on a fresh Debian machine.
ARGS ?=
OPENOCD_BOARD ?= board/stm32f4discovery.cfg
IMAGE := build/image/firmware/tempnode.elf
JOBS ?= $(shell nproc)
GDB_PORT ?= 3333
FUZZ_SECONDS ?= 60

.PHONY: all deps firmware host release programs run debug native test bench campaign coverage fuzz fresh-check flash format clean

all: firmware

deps:
	@tools/install-deps.sh >&2

# Build output goes to stderr (on `make run` stdout carries only what the firmware sends), and nothing
# at all when there is nothing to build. Every build takes JOBS processes.
firmware: deps
	@tools/build.sh image -j $(JOBS)

host: deps
	@tools/build.sh host -j $(JOBS)

release: deps
	@tools/build.sh release -j $(JOBS)

# The programs and the image tempnode-emu runs by default; not the test programs, so that a first
# `make run` does not wait for them.
programs: firmware
	@tools/build.sh release -j $(JOBS) --target tempnode-emu tempnode-native tempnode-trace

# The image on the emulated Cortex-M4 and the simulated board (the build's image is the program's default);
# options through ARGS='...', first a line on stderr of what runs.
run: programs
	@build/release/apps/tempnode-emu --announce $(ARGS)

# The image on the emulated core, halted at its reset vector, and gdb-multiarch attached to it
# (tools/debug.sh): Ctrl-C in gdb interrupts the core only, and leaving gdb however it ends ends the
# emulator, its port free again. USART3's output goes to a log file and a pseudo-terminal, the
# emulator's own lines to another log: gdb's console stays gdb's. GDB_FLAGS adds to gdb's options.
DEBUG_DIR := build/debug
debug: programs
	@tools/debug.sh build/release/apps/tempnode-emu $(IMAGE) $(GDB_PORT) $(DEBUG_DIR) \
	  $(if $(findstring --fast,$(ARGS)),,--realtime) $(ARGS)

# The firmware compiled natively against the same simulated board.
native: programs
	@build/release/apps/tempnode-native --announce $(ARGS)

test: firmware host
	@ctest --preset host -j $(JOBS)

bench: firmware release
	@JOBS=$(JOBS) bench/run.sh

# A bare Debian root, this checkout's HEAD cloned into it, and the README's commands run there (as root).
fresh-check:
	@JOBS=$(JOBS) tools/fresh-check.sh

# Each fuzz target for FUZZ_SECONDS on its corpus in fuzz/corpus (new inputs land in build/fuzz/corpus);
# a crash leaves its input in build/fuzz and stops. The debugger protocol's target acts on the image.
fuzz: firmware
	@tools/install-deps.sh fuzz >&2
	@tools/build.sh fuzz -j $(JOBS)
	@for t in scenario profile options gdb_packet; do \
	  mkdir -p build/fuzz/corpus/$$t && \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -artifact_prefix=build/fuzz/ \
	    -print_final_stats=1 build/fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# Single faults swept across whole readings (every case native and on the emulated image): the table on
# stdout and in build/campaign/campaign.md, every row in build/campaign/campaign.csv; options through
# ARGS='...' (tempnode-campaign --help). The whole campaign's table, when it ran to its end, also goes to
# campaign/results.md (checked in); with ARGS it stays in build/campaign (or ARGS' --out).
CAMPAIGN := build/release/campaign/tempnode-campaign
campaign: firmware release
	@$(CAMPAIGN) --jobs=$(JOBS) --image=$(IMAGE) --out=build/campaign $(ARGS); \
	  status=$$?; [ $$status -gt 1 ] || [ -n "$(strip $(ARGS))" ] || cp build/campaign/campaign.md campaign/results.md; \
	  exit $$status

# What of the image the image tests, the scenarios and a campaign sample execute on the emulated core:
# line, function and branch rates per firmware file on stdout, the HTML in build/coverage/html.
coverage: firmware release
	@JOBS=$(JOBS) tools/coverage.sh

flash: firmware
	openocd -f $(OPENOCD_BOARD) -c "program $(IMAGE) verify reset exit"

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
