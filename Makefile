# Duskvale: make run | make test | make build | make bench | make fuzz
#
# Every target installs what it needs from Debian's packages when it is missing, so a fresh
# machine needs nothing but this checkout.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
ASAN := $(BUILD)/asan
TSAN := $(BUILD)/tsan
CMAKE_COMMON := -DCMAKE_BUILD_TYPE=RelWithDebInfo

APT_PACKAGES := cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev socat
APT_STAMP := $(BUILD)/.apt-ok

.PHONY: all build test test-asan test-tsan run bench fuzz clean deps

all: build

# Install the build and test dependencies once (root on these machines, so apt-get works as is).
deps: $(APT_STAMP)
$(APT_STAMP):
	@mkdir -p $(BUILD)
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@touch $@

# The release daemon and tools, at build/duskvale and build/duskvale-chipsim.
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DDUSKVALE_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Every test: the whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, then the concurrent tests again under ThreadSanitizer.
test: test-asan test-tsan

test-asan: deps
	cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE=address >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE=thread >/dev/null
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrent

# Runs the daemon on its built-in default: the chip simulator on a pseudo-terminal and a
# configuration for it in build/run/. With CONFIG=path it runs on your configuration instead.
run: build
	@tools/run.sh "$(BUILD)" "$(CONFIG)"

clean:
	rm -rf $(BUILD)
