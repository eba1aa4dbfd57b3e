# Top-level entry points. Each target installs what is missing, configures,
# builds and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo test test-unit test-sanitizers bench fuzz format clean

all: build

deps:
	@scripts/install-deps.sh core test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Renders the gallery of every pattern kind, a default frame and a seamless loop into out/.
demo: build
	scripts/demo.sh $(BUILD)/bin/mosset out

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-unit

# Google Benchmark flags pass through BENCH_ARGS, e.g.
#   make bench BENCH_ARGS='--benchmark_filter=Bubbles --benchmark_repetitions=3'
bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSET_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target mosset_bench mosset
	build-bench/bin/mosset_bench $(BENCH_ARGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz
