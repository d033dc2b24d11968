# Shortcuts over CMake. `make run` builds and filters the bundled example;
# `make test` builds and runs the whole test suite.

BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build run test install clean deps test-windows bench test-sanitize fuzz fuzz-build fuzz-replay

all: build

deps:
	@scripts/ensure-packages.sh cmake make g++ libgtest-dev

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Filters examples/wiki.txt in a copy, so the example stays as it is.
run: build
	@mkdir -p $(BUILD_DIR)/example
	@cp examples/wiki.txt $(BUILD_DIR)/example/wiki.txt
	cd $(BUILD_DIR)/example && ../wiki_filter
	@printf '%s\n' '--- $(BUILD_DIR)/example/wiki_filtered.txt (each CR shown as \r):'
	@sed 's/\r/\\r/' $(BUILD_DIR)/example/wiki_filtered.txt

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Windows program cross-built with mingw-w64: its unit tests run under wine,
# and the native end-to-end suite drives wiki_filter.exe through wine.
WINDOWS_DIR ?= build-windows
test-windows: build
	@scripts/ensure-packages.sh g++-mingw-w64-x86-64 wine wine64 googletest
	cmake -S . -B $(WINDOWS_DIR) --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINDOWS_DIR) -j $(JOBS)
	@echo "== starting wine (its first start sets up a prefix and takes a while)"
	WINEDEBUG=-all wine cmd /c exit > /dev/null 2>&1 || true
	cd $(WINDOWS_DIR) && WINEDEBUG=-all ctest --output-on-failure
	WINEDEBUG=-all WIKI_FILTER_RUNNER=wine WIKI_FILTER_EXE=$(abspath $(WINDOWS_DIR))/wiki_filter.exe \
	  $(BUILD_DIR)/tests/end_to_end_tests

# The unit and end-to-end suites built with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_DIR ?= build-sanitize
test-sanitize: | deps
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DWIKI_FILTER_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# Each libFuzzer target for SECONDS seconds, from the seeds in fuzz/corpus; what
# it finds is kept in $(FUZZ_DIR)/corpus. Replay a saved input with
# `make fuzz-replay TARGET=fuzz_filter INPUT=path`.
FUZZ_DIR ?= build-fuzz
FUZZ_TARGETS = fuzz_clean_text_line fuzz_filter
SECONDS ?= 60
fuzz-build: | deps
	@scripts/ensure-packages.sh clang-14 libclang-rt-14-dev
	CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIKI_FILTER_FUZZ=ON -DWIKI_FILTER_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@for target in $(FUZZ_TARGETS); do \
	  seeds=fuzz/corpus/$${target#fuzz_}; log=$(FUZZ_DIR)/$$target.log; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target $(FUZZ_DIR)/artifacts; \
	  echo "== $$target for $(SECONDS) s"; \
	  $(FUZZ_DIR)/$$target -max_total_time=$(SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/ $(FUZZ_DIR)/corpus/$$target $$seeds > $$log 2>&1; \
	  status=$$?; \
	  grep -E 'DONE|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' $$log; \
	  if [ $$status -ne 0 ]; then tail -n 40 $$log; echo "$$target failed: see $$log"; exit 1; fi; \
	done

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
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF \
	  -DWIKI_FILTER_CORPUS=$(abspath $(CORPUS))
	cmake --build $(BENCH_DIR) -j $(JOBS)
	cmake -S . -B $(BENCH_PORTABLE_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF \
	  -DWIKI_FILTER_CORPUS=$(abspath $(CORPUS)) -DWIKI_FILTER_PORTABLE_SEARCH=ON
	cmake --build $(BENCH_PORTABLE_DIR) -j $(JOBS) --target cleanup_benchmark
	python3 bench/make_inputs.py $(BENCH_DIR)/inputs $(CORPUS)
	$(BENCH_DIR)/cleanup_benchmark
	python3 bench/compare_kernels.py $(BENCH_DIR)/cleanup_benchmark $(BENCH_PORTABLE_DIR)/cleanup_benchmark
	python3 bench/run_bench.py $(BENCH_DIR) $(BENCH_DIR)/inputs $(BENCH_RUNS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(BENCH_PORTABLE_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
