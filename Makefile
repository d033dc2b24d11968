# Shortcuts over CMake. `make run` builds and filters the bundled example;
# `make test` builds and runs the whole test suite.

BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build run test install clean deps bench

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

# Speed and memory against the literal build and the floor (see README, Performance).
BENCH_DIR ?= build-bench
BENCH_RUNS ?= 5
CORPUS ?= ../shared/corpus/articles.wiki.txt
bench: | deps
	@scripts/ensure-packages.sh python3 libbenchmark-dev
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_BENCH=ON -DWIKI_FILTER_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	python3 bench/make_inputs.py $(BENCH_DIR)/inputs $(CORPUS)
	$(BENCH_DIR)/cleanup_benchmark
	python3 bench/run_bench.py $(BENCH_DIR) $(BENCH_DIR)/inputs $(BENCH_RUNS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
