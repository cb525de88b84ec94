# Duskvale: make run | make test | make build | make install | make bench | make fuzz
#
# Every target installs what it needs from Debian's packages when it is missing, so a fresh
# machine needs nothing but this checkout: building the daemon needs only a compiler, CMake
# and make; the tests, the benchmarks and the fuzzing bring in the rest when they are asked for.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
ASAN := $(BUILD)/asan
TSAN := $(BUILD)/tsan
# Warnings are fatal in every build made here; a plain cmake build keeps them as warnings.
CMAKE_COMMON := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUSKVALE_WERROR=ON
# Rebuilds of the several trees below (and of other checkouts) reuse each other's objects
# through ccache when it is installed; without it nothing changes.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_COMMON += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
endif

# What building the daemon and its tools needs (make build, make run, make install).
BUILD_APT_PACKAGES := cmake g++ make
BUILD_APT_STAMP := $(BUILD)/.apt-build-ok
# What the tests and the fuzzing need besides: GoogleTest, clang for the lock analysis and
# libFuzzer, a real client library of the chip's protocol and the port redirects its test needs.
APT_PACKAGES := $(BUILD_APT_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev socat
APT_PACKAGES += libserialdv-dev nftables
APT_STAMP := $(BUILD)/.apt-ok

.PHONY: all build test test-asan test-tsan test-tsa run bench fuzz clean deps build-deps install

all: build

# $(call apt_ensure,packages): installs those of the Debian packages that are missing.
define apt_ensure
	@mkdir -p $(BUILD)
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

# Install the dependencies once (root on these machines, so apt-get works as is): build-deps
# for the daemon alone, deps for the tests and the fuzzing as well.
build-deps: $(BUILD_APT_STAMP)
$(BUILD_APT_STAMP):
	$(call apt_ensure,$(BUILD_APT_PACKAGES))
	@touch $@

deps: $(APT_STAMP)
$(APT_STAMP):
	$(call apt_ensure,$(APT_PACKAGES))
	@touch $@

# The release daemon and tools, at build/duskvale and build/duskvale-chipsim.
build: build-deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DDUSKVALE_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Installs what make build built: the programs and manual pages under PREFIX (default
# /usr/local), the units in /lib/systemd/system, the log rotation in /etc/logrotate.d and the
# sample configuration in /etc/duskvale (never over one already there), all below DESTDIR when
# it is set, for staging (make install DESTDIR=/tmp/stage PREFIX=/usr). The build tree is
# configured for PREFIX, as the units and manual pages name the programs' installed paths.
PREFIX ?= /usr/local
install: build-deps
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DDUSKVALE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# Every test: the whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, then the concurrent tests again under ThreadSanitizer, then clang's lock
# analysis, then a short run of each fuzz target.
test: test-asan test-tsan test-tsa fuzz-smoke

test-asan: deps
	cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE=address >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE=thread >/dev/null
	@# The binaries whose tests carry the label "concurrent" (threads, or the real daemon).
	cmake --build $(TSAN) -j $(JOBS) --target duskvale_concurrent_tests duskvale duskvale-chipsim
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrent

# clang's thread-safety analysis: every library, the daemon and the tools built with
# -Wthread-safety, warnings fatal, so a field used without the lock its GUARDED_BY names (or a
# function called without the lock it REQUIRES) fails the build. The tests are left out to
# keep make test short; the code they check is all in.
TSA := $(BUILD)/tsa
test-tsa: deps
	CC=clang CXX=clang++ cmake -S . -B $(TSA) $(CMAKE_COMMON) -DDUSKVALE_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
	cmake --build $(TSA) -j $(JOBS)

# Runs the daemon in front of the chip simulator on a pseudo-terminal, with a configuration for
# it in build/run/ on the first three free UDP ports from 2460 on. With CONFIG=path it runs on
# your configuration: with the simulator when its SERIAL.comport is empty or names the
# simulator's link (build/run/chip), on its own device otherwise (see tools/run.sh). The build
# (that of make build) shows its progress, its whole output kept in a log that is shown when it
# fails. Ctrl-C ends the daemon and the simulator, and make run with them, without an error.
RUN_BUILD_LOG := $(BUILD)/run-build.log
run: build-deps
	@echo "Building the daemon and the chip simulator (output in $(RUN_BUILD_LOG))"
	@set -o pipefail; if ! $(MAKE) --no-print-directory build 2>&1 | tools/build-progress.sh $(RUN_BUILD_LOG); then \
	  cat $(RUN_BUILD_LOG); echo "make run: the build failed (output above)" >&2; exit 1; \
	fi
	@tools/run.sh "$(BUILD)" "$(CONFIG)"

clean:
	rm -rf $(BUILD)

# --- The board: ARMv7 hard-float (armhf), cross-built with Debian's arm-linux-gnueabihf g++ ------
# make armhf       the daemon and tools for the board, in build/armhf
# make test-armhf  the whole test suite built for ARMv7 and run under qemu-arm (user mode)
# make deb         Debian packages for amd64 and armhf, in build/deb
# make deb-source  the source package and its binary package (dpkg-buildpackage), in build/deb-src
ARMHF := $(BUILD)/armhf
ARMHF_TEST := $(BUILD)/armhf-test
ARMHF_GTEST := $(BUILD)/armhf-gtest
ARMHF_TOOLCHAIN := $(CURDIR)/cmake/toolchain-armhf.cmake
ARMHF_CMAKE := -DCMAKE_TOOLCHAIN_FILE=$(ARMHF_TOOLCHAIN) $(CMAKE_COMMON)
ARMHF_APT_PACKAGES := cmake make g++-arm-linux-gnueabihf qemu-user googletest
ARMHF_APT_STAMP := $(BUILD)/.apt-armhf-ok
DEB := $(BUILD)/deb
DEB_NATIVE := $(BUILD)/deb-native
DEB_APT_PACKAGES := dpkg-dev lintian man-db groff-base systemd
DEB_APT_STAMP := $(BUILD)/.apt-deb-ok

.PHONY: armhf test-armhf deb armhf-deps deb-deps verify-unit

armhf-deps: $(ARMHF_APT_STAMP)
$(ARMHF_APT_STAMP):
	$(call apt_ensure,$(ARMHF_APT_PACKAGES))
	@touch $@

deb-deps: $(DEB_APT_STAMP)
$(DEB_APT_STAMP):
	$(call apt_ensure,$(DEB_APT_PACKAGES))
	@touch $@

armhf: armhf-deps
	cmake -S . -B $(ARMHF) $(ARMHF_CMAKE) -DDUSKVALE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build $(ARMHF) -j $(JOBS)

# GoogleTest for ARM, built from the sources Debian ships in /usr/src/googletest with the cross
# compiler and installed into the build tree, where the test build finds it.
$(ARMHF_GTEST)/root/lib/cmake/GTest/GTestConfig.cmake: | armhf-deps
	cmake -S /usr/src/googletest -B $(ARMHF_GTEST) $(ARMHF_CMAKE) --no-warn-unused-cli \
	  -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ARMHF_GTEST)/root >/dev/null
	cmake --build $(ARMHF_GTEST) -j $(JOBS)
	cmake --install $(ARMHF_GTEST) >/dev/null

# The emulator's termios stops at 460800 baud; this ARM object lets 921600 through (see it).
ARMHF_QEMU_TERMIOS := $(BUILD)/armhf-shim/qemu-termios.o
$(ARMHF_QEMU_TERMIOS): cmake/qemu-termios.cpp | armhf-deps
	@mkdir -p $(dir $@)
	arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -Wshadow -c $< -o $@

# Under qemu-arm every test binary, and every daemon an end-to-end test starts, runs emulated.
# No sanitizers here: the point is what ARM itself shows (unsigned plain char, 32-bit long and
# time_t, alignment).
test-armhf: armhf-deps $(ARMHF_GTEST)/root/lib/cmake/GTest/GTestConfig.cmake $(ARMHF_QEMU_TERMIOS)
	@# The object goes into the linker flags when the tree is first configured; an older tree
	@# without it starts afresh.
	@grep -qs qemu-termios $(ARMHF_TEST)/CMakeCache.txt || rm -rf $(ARMHF_TEST)
	cmake -S . -B $(ARMHF_TEST) $(ARMHF_CMAKE) -DDUSKVALE_TESTS=ON \
	  -DGTest_DIR=$(CURDIR)/$(ARMHF_GTEST)/root/lib/cmake/GTest \
	  -DDUSKVALE_QEMU_TERMIOS_OBJECT=$(CURDIR)/$(ARMHF_QEMU_TERMIOS) >/dev/null
	cmake --build $(ARMHF_TEST) -j $(JOBS)
	cd $(ARMHF_TEST) && ctest --output-on-failure -j $(JOBS)

# Debian packages for both architectures. Each tree is configured for /usr, so the unit and the
# manual page name /usr/bin/duskvale; both carry Debian's hardening flags (cmake/hardening.cmake).
# lintian must find nothing, down to its informational tags (-I); what it says is kept in
# build/deb/lintian.txt.
deb: build-deps deb-deps armhf
	cmake -S . -B $(DEB_NATIVE) $(CMAKE_COMMON) -DDUSKVALE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	cmake --build $(DEB_NATIVE) -j $(JOBS)
	@rm -rf $(DEB) && mkdir -p $(DEB)
	cd $(DEB_NATIVE) && cpack -G DEB -B $(CURDIR)/$(DEB)
	cd $(ARMHF) && cpack -G DEB -B $(CURDIR)/$(DEB)
	@rm -rf $(DEB)/_CPack_Packages
	@for d in $(DEB)/*.deb; do \
	  echo "== lintian -I $$d" | tee -a $(DEB)/lintian.txt; \
	  lintian -I --fail-on error,warning,info "$$d" 2>&1 | tee -a $(DEB)/lintian.txt; \
	  [ $${PIPESTATUS[0]} = 0 ] || exit 1; \
	done
	@$(MAKE) --no-print-directory verify-unit

# The source package, built as Debian builds one: dpkg-buildpackage in a fresh clone of the
# committed tree (HEAD; what is not committed is not in it), offline, then lintian -I on the
# source and the binary package, which must find nothing; its output is kept in
# build/deb-src/lintian.txt. The maintainer scripts that debhelper generated must be those of
# make deb (packaging/deb/*.debhelper in place of #DEBHELPER#).
DEB_SRC := $(BUILD)/deb-src
DEB_SRC_APT_PACKAGES := dpkg-dev debhelper lintian cmake g++ make
DEB_SRC_APT_STAMP := $(BUILD)/.apt-deb-src-ok
$(DEB_SRC_APT_STAMP):
	$(call apt_ensure,$(DEB_SRC_APT_PACKAGES))
	@touch $@

.PHONY: deb-source
deb-source: $(DEB_SRC_APT_STAMP)
	@rm -rf $(DEB_SRC) && mkdir -p $(DEB_SRC)
	git clone --quiet --no-hardlinks $(CURDIR) $(DEB_SRC)/duskvale
	cd $(DEB_SRC)/duskvale && DEB_BUILD_OPTIONS="parallel=$(JOBS)" dpkg-buildpackage -us -uc
	@rm -rf $(DEB_SRC)/duskvale
	@cd $(DEB_SRC) && for c in *.changes; do \
	  echo "== lintian -I $$c" | tee -a lintian.txt; \
	  lintian -I --fail-on error,warning,info "$$c" 2>&1 | tee -a lintian.txt; \
	  [ $${PIPESTATUS[0]} = 0 ] || exit 1; \
	done
	@packaging/compare-maintscripts.sh $(DEB_SRC)/duskvale_*_$$(dpkg --print-architecture).deb

# The units of the native package, the plain one and the template (as an instance, "check"),
# each checked by systemd-analyze (no warning allowed) and given its exposure score. Their
# programs are taken from the unpacked package, not from this machine.
verify-unit: deb-deps
	@root=$(CURDIR)/$(DEB)/verify-root; rm -rf $$root; mkdir -p $$root; \
	dpkg -x $(DEB)/duskvale_*_$$(dpkg --print-architecture).deb $$root; \
	rc=0; \
	for unit in duskvale.service:duskvale.service duskvale@.service:duskvale@check.service; do \
	  src=$${unit%%:*}; as=$${unit#*:}; \
	  sed -e "s|=/usr/|=$$root/usr/|g" $$root/lib/systemd/system/$$src >$$root/$$as; \
	  out=$$(MANPATH=$$root/usr/share/man systemd-analyze verify $$root/$$as 2>&1); st=$$?; \
	  score=$$(systemd-analyze security --offline=true $$root/$$as 2>&1 | tail -1); \
	  if [ $$st != 0 ] || [ -n "$$out" ]; then \
	    echo "$$out"; echo "systemd-analyze verify rejects $$src"; rc=1; \
	  else \
	    echo "systemd-analyze verify: $$src accepted"; echo "systemd-analyze security ($$as): $$score"; \
	  fi; \
	done; \
	rm -rf $$root; exit $$rc

# --- Fuzzing: clang's libFuzzer with ASan and UBSan, one target per parser of outside bytes ---------
# make fuzz        each target for FUZZ_SECONDS (default 300) seconds
# make fuzz-smoke  each target for FUZZ_SMOKE_SECONDS (default 10) seconds; part of make test
# One target alone: fuzz/run.sh TARGET SECONDS. A failing input is saved in build/fuzz/artifacts.
FUZZ := $(BUILD)/fuzz
FUZZ_TARGETS := host_fuzz chip_fuzz config_fuzz args_fuzz
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 10

.PHONY: fuzz fuzz-smoke fuzz-build

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) $(CMAKE_COMMON) -DDUSKVALE_FUZZ=ON -DDUSKVALE_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do FUZZ_BUILD=$(FUZZ) fuzz/run.sh $$t $(FUZZ_SECONDS) || exit 1; done

fuzz-smoke: fuzz-build
	@for t in $(FUZZ_TARGETS); do FUZZ_BUILD=$(FUZZ) fuzz/run.sh $$t $(FUZZ_SMOKE_SECONDS) || exit 1; done

# --- Benchmarks: release flags (those of make build), no sanitizers, in build/bench ----------------
# make bench       the per-packet micro-benchmarks, then the round trip of Duskvale against socat
#                  (a plain UDP-to-serial relay) through the chip simulator, unpaced and at
#                  921600 baud, with the table and the ratios, then fairness: a 50 frames/s
#                  stream's round trips alone and beside another channel's flood, then three
#                  hosts coding live (as make bench-live), then the line's pace against socat
#                  and the bare line with the idle wake-ups; about twenty minutes
#                  (duskvale-roundtrip --fairness: that part alone, about 75 seconds)
# make bench-line  the line's pace part alone (duskvale-roundtrip --line): the daemon as it
#                  starts and with rtpriority = 0, socat as it starts and at the daemon's
#                  priority, and the bare line, quiet and then beside two busy processes
#                  (--busy N), about four minutes
# make bench-live  the live coding part alone (duskvale-roundtrip --live), about 4.5 minutes:
#                  three hosts coding live with the debug log off and on, two beside a decode
#                  flood, three beside two busy processes at an ordinary priority; each 3 runs of
#                  500 slots with the daemon's real-time priority on (its default) and off
#                  (rtpriority = 0), side by side. The simulator, the hosts and a probe of the
#                  bench's own hold-ups run at SCHED_FIFO 40 where permitted (root here), the
#                  daemon as an ordinary process. Shorter: duskvale-roundtrip --live --runs 1
#                  --slots 100 (about 25 seconds). Then, behind the simulator's USB serial
#                  adapter model (timer 16 ms): three hosts live and the decode flood, the
#                  daemon's request for low latency ignored and honoured side by side, as many
#                  runs (about 2.5 minutes more; --adapter-only: that part alone)
# make bench-serialdv  three clients of Debian's libserialdv coding live with the library's own
#                  20 ms wait, beside two busy processes: 10 runs of 500 frames each with the
#                  daemon's priority on and 10 off, the passes of each; about 3.5 minutes
#                  (less when runs fail early: a client stops at its first failed call), as
#                  root (a private network namespace and nftables redirects). Shorter:
#                  duskvale-roundtrip --serialdv --runs 1 --frames 100 (about 5 seconds).
#                  Then the same behind the adapter model, the request ignored and
#                  honoured, 10 runs each (--adapter-only: that part alone).
#                  --busy N in either mode: N busy processes instead of two
# make bench-soak  a million frames through Duskvale alone, with its memory every 100,000
#                  (about an hour: the daemon keeps to the line's rate)
# Timing never decides a test: none of this is part of make test.
BENCH := $(BUILD)/bench
BENCH_TARGETS := duskvale duskvale-chipsim duskvale-adapter-driver duskvale-microbench \
                 duskvale-roundtrip
BENCH_APT_PACKAGES := cmake g++ make libbenchmark-dev socat
BENCH_APT_STAMP := $(BUILD)/.apt-bench-ok
BENCH_SERIALDV_APT_PACKAGES := libserialdv-dev nftables
BENCH_SERIALDV_APT_STAMP := $(BUILD)/.apt-bench-serialdv-ok

.PHONY: bench bench-build bench-soak bench-live bench-line bench-serialdv bench-deps

bench-deps: $(BENCH_APT_STAMP)
$(BENCH_APT_STAMP):
	$(call apt_ensure,$(BENCH_APT_PACKAGES))
	@touch $@

bench-build: bench-deps
	cmake -S . -B $(BENCH) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE= -DDUSKVALE_TESTS=OFF \
	  -DDUSKVALE_BENCH=ON >/dev/null
	cmake --build $(BENCH) -j $(JOBS) --target $(BENCH_TARGETS)

bench: bench-build
	$(BENCH)/duskvale-microbench --benchmark_min_time=0.2
	$(BENCH)/duskvale-roundtrip

bench-live: bench-build
	$(BENCH)/duskvale-roundtrip --live

bench-line: bench-build
	$(BENCH)/duskvale-roundtrip --line

$(BENCH_SERIALDV_APT_STAMP):
	$(call apt_ensure,$(BENCH_SERIALDV_APT_PACKAGES))
	@touch $@

# The library must be there when build/bench is configured, or the mode is left out.
bench-serialdv: $(BENCH_SERIALDV_APT_STAMP)
	@$(MAKE) --no-print-directory bench-build
	$(BENCH)/duskvale-roundtrip --serialdv

bench-soak: bench-build
	$(BENCH)/duskvale-roundtrip --soak 1000000

# An hour of faults (SOAK_MINUTES, SOAK_EVERY): the daemon in front of the coding simulator
# paced at 921600 baud, three hosts coding live, a fault every 30-60 s in turn; prints the
# recovery times per kind of fault, the calls lost outside the outages and the daemon's
# resources at the start and the end. Takes SOAK_MINUTES and about 10 s more.
SOAK_MINUTES ?= 60
SOAK_EVERY ?= 30-60
.PHONY: soak
soak: bench-deps
	cmake -S . -B $(BENCH) $(CMAKE_COMMON) -DDUSKVALE_SANITIZE= -DDUSKVALE_TESTS=OFF \
	  -DDUSKVALE_BENCH=ON >/dev/null
	cmake --build $(BENCH) -j $(JOBS) --target duskvale duskvale-chipsim duskvale-soak
	$(BENCH)/duskvale-soak --minutes $(SOAK_MINUTES) --every $(SOAK_EVERY)
