# Set-up and everyday commands. Every target installs what is missing first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
BENCH_DIR ?= build-bench
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build run test configure-asan build-asan test-asan build-asan-input test-asan-input build-bench bench clean

deps:
	@bash scripts/install-deps.sh

# $(call configure_tree,<dir>,<cmake options>): configures <dir> once. A
# configured tree is left alone (ninja re-runs CMake by itself when a
# CMakeLists.txt changes); CMAKE_ARGS on the command line configure it again.
configure_tree = if [ -n "$(CMAKE_ARGS)" ] || [ ! -f $(1)/build.ninja ]; then \
	  cmake -S . -B $(1) -G Ninja $(2) $(CMAKE_ARGS) >/dev/null; fi

configure: deps
	@$(call configure_tree,$(BUILD_DIR),)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The update-check instance relaunches the full one and exits; the runner keeps
# the terminal attached to the relaunched instance until Ctrl-C.
run: build
	@$(BUILD_DIR)/src/app/palvren_dev_run $(BUILD_DIR)/src/palvren_desktop $(ARGS)

# Tests run with the test build's network guard on: a request to any host
# but loopback (or a configured test name) is refused before any look-up.
# The end-to-end runs start as soon as their programs are built, beside the
# rest of the build (scripts/run-tests.sh).
test: configure
	@bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

configure-asan: deps
	@$(call configure_tree,$(ASAN_DIR),-DPALVREN_SANITIZE=ON -DPALVREN_BUILD_BENCH=OFF)

build-asan: configure-asan
	@cmake --build $(ASAN_DIR) -j $(JOBS)

# The sanitizer runs name the suppressions of reports raised inside the
# system's libraries (tests/ubsan.supp says which and why).
ASAN_CTEST = cd $(ASAN_DIR) && PALVREN_TEST_NETWORK_GUARD=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp \
	../scripts/with-secret-service.sh ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: build-asan
	@$(ASAN_CTEST)

# The sanitizer tree's programs where outside input meets memory (the
# "outside_input" label, cmake/Palvren.cmake): what CI runs under the
# sanitizers on a machine of fewer than four cores.
build-asan-input: configure-asan
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target palvren_outside_input_tests

test-asan-input: build-asan-input
	@$(ASAN_CTEST) -L outside_input

# The benchmarks build in an optimised tree of their own (the Bench build
# type), and only they and what they run are built there.
build-bench: deps
	@$(call configure_tree,$(BENCH_DIR),-DCMAKE_BUILD_TYPE=Bench)
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target palvren_benches

bench: build-bench
	@for b in $(BENCH_DIR)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BENCH_DIR)
