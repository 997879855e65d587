# Set-up and everyday commands. Every target installs what is missing first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build run test build-asan test-asan bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The update-check instance relaunches the full one and exits; the runner keeps
# the terminal attached to the relaunched instance until Ctrl-C.
run: build
	@$(BUILD_DIR)/src/app/palvren_dev_run $(BUILD_DIR)/src/palvren_desktop $(ARGS)

# Tests run with the test build's network guard on: a request to any host
# but loopback (or a configured test name) is refused before any look-up.
test: build
	@cd $(BUILD_DIR) && PALVREN_TEST_NETWORK_GUARD=1 ../scripts/with-secret-service.sh ctest --output-on-failure -j $(JOBS) --timeout 300

build-asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DPALVREN_SANITIZE=ON -DPALVREN_BUILD_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

test-asan: build-asan
	@cd $(ASAN_DIR) && PALVREN_TEST_NETWORK_GUARD=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		../scripts/with-secret-service.sh ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	@rm -rf $(BUILD_DIR) $(ASAN_DIR)
