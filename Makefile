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

# The image on the emulated core, halted at its reset vector, and gdb-multiarch attached to it. The
# emulator has a session of its own, so that Ctrl-C in gdb interrupts the core, not the emulator. What
# USART3 sends goes to a log file and a pseudo-terminal, the emulator's own lines to another log: gdb's
# console stays gdb's.
DEBUG_DIR := build/debug
debug: programs
	@mkdir -p $(DEBUG_DIR)
	@echo "make debug: USART3's output goes to $(DEBUG_DIR)/serial.log (tail -f it); to type to the firmware open the pseudo-terminal $(DEBUG_DIR)/usart3; the emulator's messages go to $(DEBUG_DIR)/tempnode-emu.log" >&2
	@echo "make debug: another debugger or an IDE attaches with: gdb-multiarch $(IMAGE) -ex 'target remote 127.0.0.1:$(GDB_PORT)'" >&2
	@setsid build/release/apps/tempnode-emu --gdb $(GDB_PORT) --gdb-wait --pty-link $(DEBUG_DIR)/usart3 \
	  $(if $(findstring --fast,$(ARGS)),,--realtime) $(ARGS) >$(DEBUG_DIR)/serial.log 2>$(DEBUG_DIR)/tempnode-emu.log & emu=$$!; \
	  trap 'kill $$emu 2>/dev/null' EXIT; \
	  until grep -q 'waiting for a debugger' $(DEBUG_DIR)/tempnode-emu.log; do \
	    kill -0 $$emu 2>/dev/null || { cat $(DEBUG_DIR)/tempnode-emu.log >&2; exit 1; }; sleep 0.1; \
	  done; \
	  gdb-multiarch -q $(IMAGE) -ex 'target remote 127.0.0.1:$(GDB_PORT)'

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
