# Shortcuts over CMake. `make run` builds the program and filters the bundled
# example; `make test` builds and runs the whole test suite.

# No "Entering directory" lines from the makes that CMake's builds run.
MAKEFLAGS += --no-print-directory

BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# WERROR=ON fails every build on a compiler warning in the project's own code (CI sets it).
WERROR ?= OFF
# Every configure below goes through this: quiet unless CMake has something to
# say, and with the -Werror switch.
CONFIGURE = cmake --log-level=NOTICE -DWIKI_FILTER_WERROR=$(WERROR)

.PHONY: all configure build run test install uninstall clean deps test-deps test-windows windows-build \
        bench test-sanitize fuzz fuzz-build fuzz-replay package package-windows test-aarch64 test-i686

all: build

deps:
	@scripts/ensure-packages.sh cmake make g++ libgtest-dev

# The tools the tests use beside the compiler: mandoc and man for the manual page.
test-deps:
	@scripts/ensure-packages.sh mandoc man-db

# Configured on every call, so that WERROR and CMAKE_FLAGS always take effect.
configure: | deps
	@$(CONFIGURE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Filters examples/wiki.txt in a copy, so the example stays as it is. Builds
# the program alone, not the tests.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target wiki_filter
	@mkdir -p $(BUILD_DIR)/example
	@cp examples/wiki.txt $(BUILD_DIR)/example/wiki.txt
	cd $(BUILD_DIR)/example && ../wiki_filter
	@printf '%s\n' '--- $(BUILD_DIR)/example/wiki_filtered.txt (each CR shown as \r):'
	@sed 's/\r/\\r/' $(BUILD_DIR)/example/wiki_filtered.txt

# ctest, then a list of the tests it skipped with the reason of each.
test: build | test-deps
	@scripts/run-ctest.sh $(BUILD_DIR) -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Removes what the last `make install` put in place ($(BUILD_DIR)/install_manifest.txt).
uninstall:
	cd $(BUILD_DIR) && cmake -P $(CURDIR)/cmake/uninstall.cmake

# The Linux packages, made by CPack in $(BUILD_DIR) and then tested as a user
# takes them (scripts/test-packages.sh): wiki_filter_<version>_<arch>.deb
# (lintian, the unpacked program on the example, the manual page) and
# wiki_filter-<version>-Linux-<processor>.tar.gz.
package: build | test-deps
	@scripts/ensure-packages.sh dpkg-dev lintian
	@cd $(BUILD_DIR) && cpack > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@scripts/test-packages.sh $$(sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' $(BUILD_DIR)/cpack.log)

# The Windows program and its whole test suite cross-built with mingw-w64 and
# run as Windows programs under wine: the unit tests, and the end-to-end tests
# starting wiki_filter.exe with CreateProcessW (the message case again under an
# English, a French and a Russian locale).
WINDOWS_DIR ?= build-windows
windows-build: | deps
	@scripts/ensure-packages.sh g++-mingw-w64-x86-64 wine wine64 googletest
	$(CONFIGURE) --no-warn-unused-cli -S . -B $(WINDOWS_DIR) --toolchain cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

test-windows: windows-build | test-deps
	@echo "== starting wine (its first start sets up a prefix and takes a while)"
	WINEDEBUG=-all wine cmd /c exit > /dev/null 2>&1 || true
	WINEDEBUG=-all scripts/run-ctest.sh $(WINDOWS_DIR) -j $(JOBS)

# The Windows zip, wiki_filter-<version>-win64.zip (the program, README, LICENSE
# and CHANGELOG), made by CPack in $(WINDOWS_DIR); its program is tested under wine.
package-windows: windows-build
	@scripts/ensure-packages.sh unzip
	@cd $(WINDOWS_DIR) && cpack > cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@scripts/test-packages.sh $$(sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p' $(WINDOWS_DIR)/cpack.log)

# The program and every suite cross-built for 64-bit ARM and for 32-bit x86
# Linux, run under qemu-user (the end-to-end tests start the cross-built
# program under it too). Timings under an emulator mean nothing.
CROSS_LINUX = aarch64 i686
$(addprefix test-,$(CROSS_LINUX)): test-%: | deps test-deps
	@scripts/ensure-packages.sh g++-$*-linux-gnu qemu-user googletest
	$(CONFIGURE) -S . -B build-$* --toolchain cmake/$*-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-$* -j $(JOBS)
	@scripts/run-ctest.sh build-$* -j $(JOBS)

# The unit and end-to-end suites built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR ?= build-sanitize
test-sanitize: | deps test-deps
	$(CONFIGURE) -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DWIKI_FILTER_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@scripts/run-ctest.sh $(SANITIZE_DIR) -j $(JOBS)

# Each libFuzzer target for SECONDS seconds, from the seeds in fuzz/corpus; what
# it finds is kept in $(FUZZ_DIR)/corpus. Replay a saved input with
# `make fuzz-replay TARGET=fuzz_filter INPUT=path`.
FUZZ_DIR ?= build-fuzz
FUZZ_TARGETS = fuzz_clean_text_line fuzz_filter
SECONDS ?= 60
fuzz-build: | deps
	@scripts/ensure-packages.sh clang-14 libclang-rt-14-dev
	CXX=clang++-14 $(CONFIGURE) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIKI_FILTER_FUZZ=ON -DWIKI_FILTER_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Ends with one line per target: whether a failure was found, after how many runs.
fuzz: fuzz-build
	@scripts/run-fuzzers.sh $(FUZZ_DIR) $(SECONDS) $(FUZZ_TARGETS)

fuzz-replay: fuzz-build
	$(FUZZ_DIR)/$(TARGET) $(INPUT)

# Speed and memory against the literal build and the floor (see README, Performance).
# The clean-up benchmark runs with the search kernel of this processor, and then
# alternately with it and with the portable one (-DWIKI_FILTER_PORTABLE_SEARCH=ON,
# built in a tree of its own) to compare them.
BENCH_DIR ?= build-bench
BENCH_PORTABLE_DIR ?= build-bench-portable
BENCH_RUNS ?= 5
CORPUS ?= ../shared/corpus/articles.wiki.txt
bench:
	$(if $(wildcard $(CORPUS)),,$(error no real articles at $(CORPUS) to benchmark on: give a file of them with CORPUS=path))
	@scripts/ensure-packages.sh cmake make g++ python3 libbenchmark-dev
	$(CONFIGURE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF \
	  -DWIKI_FILTER_CORPUS=$(abspath $(CORPUS))
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(CONFIGURE) -S . -B $(BENCH_PORTABLE_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF \
	  -DWIKI_FILTER_CORPUS=$(abspath $(CORPUS)) -DWIKI_FILTER_PORTABLE_SEARCH=ON
	cmake --build $(BENCH_PORTABLE_DIR) -j $(JOBS) --target cleanup_benchmark
	python3 bench/make_inputs.py $(BENCH_DIR)/inputs $(CORPUS)
	$(BENCH_DIR)/cleanup_benchmark
	python3 bench/compare_kernels.py $(BENCH_DIR)/cleanup_benchmark $(BENCH_PORTABLE_DIR)/cleanup_benchmark
	python3 bench/run_bench.py $(BENCH_DIR) $(BENCH_DIR)/inputs $(BENCH_RUNS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(BENCH_PORTABLE_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR) \
	  $(addprefix build-,$(CROSS_LINUX))
