# Shortcuts over CMake: `make run` builds the program and filters the bundled
# example, `make test` runs the whole test suite. CONTRIBUTING.md tells what
# each target does, docs/releasing.md those of the release.
MAKEFLAGS += --no-print-directory

BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# WERROR=ON fails every build on a compiler warning in the project's own code (CI sets it).
WERROR ?= OFF
# Real articles for the end-to-end tests and the benchmarks (skipped without them).
CORPUS ?= ../shared/corpus/articles.wiki.txt
# Every configure: quiet unless CMake has something to say.
CONFIGURE = cmake --log-level=NOTICE -DWIKI_FILTER_WERROR=$(WERROR) -DWIKI_FILTER_CORPUS=$(abspath $(CORPUS))
# What each target needs, installed or named (CONTRIBUTING.md, Packages on Debian).
DEPS = scripts/build-deps.sh
INSTALL_PACKAGES ?= yes
LOCK_TIMEOUT ?= 300
export INSTALL_PACKAGES LOCK_TIMEOUT

# The C++ compiler, and its package while it is missing (CONTRIBUTING.md, Packages on Debian).
ifeq ($(origin CXX),default)
  compiler := $(if $(shell command -v g++),g++,$(if $(shell command -v clang++),clang++,g++))
else
  compiler := $(firstword $(CXX))
endif
COMPILER_PACKAGE := $(if $(shell command -v $(compiler)),,$(patsubst clang++%,clang%,$(notdir $(compiler))))

.PHONY: all deps test-deps build run test install uninstall clean test-windows windows-build bench \
        test-sanitize fuzz fuzz-build fuzz-replay package package-aarch64 package-i686 package-windows \
        test-aarch64 test-i686 test-reproducible test-without-apt release test-signature \
        check-format package-debian test-debian-build

all: build

deps:
	@$(DEPS) nocheck --also "$(COMPILER_PACKAGE)"

# GoogleTest, mandoc and man for the manual page, valgrind for the speed guard.
test-deps:
	@$(DEPS) pkg.wiki-filter.speed-guard

# The program and its manual page, without the tests.
build: | deps
	@$(CONFIGURE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Filters examples/wiki.txt in a copy, so the example stays as it is.
run: build
	@mkdir -p $(BUILD_DIR)/example
	@cp examples/wiki.txt $(BUILD_DIR)/example/wiki.txt
	cd $(BUILD_DIR)/example && ../wiki_filter
	@printf '%s\n' '--- $(BUILD_DIR)/example/wiki_filtered.txt (each CR shown as \r):'
	@sed 's/\r/\\r/' $(BUILD_DIR)/example/wiki_filtered.txt

# ctest, then a list of the tests it skipped with the reason of each.
test: | deps test-deps
	@$(CONFIGURE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@scripts/run-ctest.sh $(BUILD_DIR) -j $(JOBS)

# Fails, naming each place, where a C++ file is not as clang-format 14 writes it
# (`clang-format-14 -i FILE` puts it right): git's files, or every one without git.
check-format:
	@$(DEPS) nocheck pkg.wiki-filter.format
	@if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then git ls-files -z -- '*.cpp' '*.hpp'; \
	 else find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.hpp' \) -print0; fi \
	 | xargs -0 clang-format-14 --dry-run --Werror

# The program and its manual page only: no test is built.
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Removes what the last `make install` put in place ($(BUILD_DIR)/install_manifest.txt).
uninstall:
	cd $(BUILD_DIR) && cmake -P $(CURDIR)/cmake/uninstall.cmake

# The Windows programs and their suites, run under wine (docs/windows.md).
WINDOWS_DIR ?= build-windows
WINDOWS_LIBRARIES_DIR ?= build-windows-libraries
windows-build: | deps
	@$(DEPS) nocheck pkg.wiki-filter.windows
	@scripts/windows-libraries.sh $(WINDOWS_LIBRARIES_DIR)
	$(CONFIGURE) --no-warn-unused-cli -S . -B $(WINDOWS_DIR) --toolchain cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_WINDOWS_LIBRARIES=$(abspath $(WINDOWS_LIBRARIES_DIR))/x86_64-w64-mingw32
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

test-windows: windows-build | test-deps
	@echo "== starting wine (its first start sets up a prefix and takes a while)"
	WINEDEBUG=-all wine cmd /c exit > /dev/null 2>&1 || true
	WINEDEBUG=-all scripts/run-ctest.sh $(WINDOWS_DIR) -j $(JOBS)

# The program and every suite cross-built for aarch64 and i686 Linux (docs/cross-linux.md).
CROSS_LINUX = aarch64 i686
debian_arch = $(if $(filter aarch64,$1),arm64,i386)
$(addprefix test-,$(CROSS_LINUX)): test-%: | deps test-deps
	@$(DEPS) nocheck pkg.wiki-filter.emulated
	@$(DEPS) --arch $(call debian_arch,$*) cross nocheck
	$(CONFIGURE) -S . -B build-$* --toolchain cmake/$*-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build build-$* -j $(JOBS)
	@scripts/run-ctest.sh build-$* -j $(JOBS)

# The unit and end-to-end suites built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR ?= build-sanitize
test-sanitize: | deps test-deps
	$(CONFIGURE) -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DWIKI_FILTER_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@scripts/run-ctest.sh $(SANITIZE_DIR) -j $(JOBS)

# Each libFuzzer target for SECONDS seconds, from the seeds in fuzz/corpus.
# Replay a saved input with `make fuzz-replay TARGET=fuzz_filter INPUT=path`.
FUZZ_DIR ?= build-fuzz
SECONDS ?= 60
fuzz-build: | deps
	@$(DEPS) nocheck pkg.wiki-filter.fuzz
	CXX=clang++-14 $(CONFIGURE) -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIKI_FILTER_FUZZ=ON -DWIKI_FILTER_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Ends with one line per target: whether a failure was found, after how many runs.
fuzz: fuzz-build
	@scripts/run-fuzzers.sh $(FUZZ_DIR) $(SECONDS)

fuzz-replay: fuzz-build
	$(FUZZ_DIR)/$(TARGET) $(INPUT)

# The release's targets, each a script: docs/releasing.md, Make targets of the release.
DIST_DIR ?= dist
package package-aarch64 package-i686 package-windows package-debian: | deps
	@scripts/make-packages.sh $(if $(filter package,$@),native,$(@:package-%=%)) $(DIST_DIR)

test-debian-build:
	@$(DEPS) nocheck pkg.wiki-filter.clean-root
	@scripts/test-debian-build.sh

SIGNING_KEY ?=
release: | deps
	@SIGNING_KEY="$(if $(SIGNING_KEY),$(abspath $(SIGNING_KEY)))" scripts/make-release.sh $(DIST_DIR)

test-signature: | deps
	@scripts/signature.sh test $(DIST_DIR)

test-reproducible: | deps
	@scripts/test-reproducible.sh $(DIST_DIR)

# `make run` and `make test` with no dpkg and no apt on PATH, with clang++ alone.
test-without-apt:
	@$(DEPS) nocheck pkg.wiki-filter.clang
	@scripts/test-without-apt.sh

# Speed and memory (docs/performance.md), drawn into docs/benchmark.png; the
# clean-up with this processor's search kernel and the portable one in turn.
BENCH_DIR ?= build-bench
BENCH_PORTABLE_DIR ?= build-bench-portable
BENCH_RUNS ?= 5
# Debian's own Python, which python3-matplotlib serves (another python3 may come first on PATH).
PYTHON ?= $(firstword $(wildcard /usr/bin/python3) python3)
bench:
	$(if $(wildcard $(CORPUS)),,$(error no real articles at $(CORPUS) to benchmark on: give a file of them with CORPUS=path))
	@$(DEPS) nocheck pkg.wiki-filter.bench --also "$(COMPILER_PACKAGE)"
	@$(PYTHON) -c 'import matplotlib' 2> /dev/null || { echo "matplotlib not found for $(PYTHON): install it" \
	  "(Debian package python3-matplotlib) and try again" >&2; exit 1; }
	$(CONFIGURE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(CONFIGURE) -S . -B $(BENCH_PORTABLE_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF \
	  -DWIKI_FILTER_PORTABLE_SEARCH=ON
	cmake --build $(BENCH_PORTABLE_DIR) -j $(JOBS) --target cleanup_benchmark
	$(PYTHON) bench/make_inputs.py $(BENCH_DIR)/inputs $(CORPUS)
	$(BENCH_DIR)/cleanup_benchmark
	$(PYTHON) bench/compare_kernels.py $(BENCH_DIR)/cleanup_benchmark $(BENCH_PORTABLE_DIR)/cleanup_benchmark
	$(PYTHON) bench/run_bench.py $(BENCH_DIR) $(BENCH_DIR)/inputs $(BENCH_RUNS) $(BENCH_DIR)/results.json
	$(PYTHON) bench/dump_bench.py $(BENCH_DIR) $(BENCH_DIR)/dump_inputs $(CORPUS) $(BENCH_RUNS) \
	  $(BENCH_DIR)/dump_results.json "$(wildcard $(WINDOWS_DIR)/wiki_filter_dump.exe)"
	$(PYTHON) bench/plot_bench.py $(BENCH_DIR)/results.json $(BENCH_DIR)/dump_results.json docs/benchmark.png

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(BENCH_PORTABLE_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR) $(WINDOWS_LIBRARIES_DIR) \
	  $(addprefix build-,$(CROSS_LINUX)) build-package-* build-npm $(DIST_DIR)
