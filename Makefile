# Top-level entry points. Each target installs what is missing, configures,
# builds and runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-core build demo test test-unit format-check test-fuzz test-asan test-tsan test-sanitizers bench bench-gegl bench-bridges bench-python package fuzz format clean

all: build

deps:
	@scripts/install-deps.sh core test

# What building and running the demo needs, without the test tools (Slurm,
# Chromium, the sanitizer toolchain, the host applications).
deps-core:
	@scripts/install-deps.sh core

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# build/mosset_<version>_amd64.deb; install it with apt install ./build/mosset_*.deb
package: build
	cmake --build $(BUILD) --target package
	@echo "The package installs:"
	@dpkg-deb -c $$(ls -t $(BUILD)/mosset_*.deb | head -n 1) | awk '$$1 !~ /^d/ { print "  " $$6 }' | sed 's|^  \./|  /|'

# Renders the gallery of every pattern kind, a default frame and a seamless loop into out/.
demo: deps-core $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target mosset_command mosset
	scripts/demo.sh $(BUILD)/bin/mosset out

# The plain build as CI runs it: warnings are errors, the benchmarks are
# compiled and smoke-run with the tests.
test-unit: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSSET_WERROR=ON \
	  -DMOSSET_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every C++ file as clang-format (.clang-format) writes it.
format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# The libFuzzer targets built and run briefly on their corpora.
test-fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$${FUZZ_SMOKE_SECONDS:-10} scripts/fuzz.sh

# The whole suite under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer in build-asan; the multi-threaded tests (ctest
# label "threads") under ThreadSanitizer in build-tsan. See scripts/sanitize.sh.
test-asan: deps
	JOBS=$(JOBS) scripts/sanitize.sh asan

test-tsan: deps
	JOBS=$(JOBS) scripts/sanitize.sh tsan

test: format-check test-unit test-asan test-tsan test-fuzz

# libFuzzer targets of fuzz/ (clang, ASan, UBSan) in build-fuzz, each run for
# FUZZ_SECONDS on a scratch copy of its corpus; see scripts/fuzz.sh.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh core fuzz
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh

# Google Benchmark flags pass through BENCH_ARGS, e.g.
#   make bench BENCH_ARGS='--benchmark_filter=Bubbles --benchmark_repetitions=3'
bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSET_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target mosset_bench mosset mosset_command
	build-bench/bin/mosset_bench $(BENCH_ARGS)

# 1080p frames of mosset:pattern next to gegl:cell-noise inside GEGL, e.g.
#   make bench-gegl BENCH_ARGS='9 bubbles plates'
bench-gegl: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSET_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target mosset_gegl_bench mosset_gegl
	GEGL_PATH=build-bench/lib/gegl-0.4:$$(pkg-config --variable=pluginsdir gegl-0.4) \
	  build-bench/bin/mosset_gegl_bench $(BENCH_ARGS)

# Python's render against the runtime's own, every kind at 1080p, e.g.
#   make bench-python BENCH_ARGS='20 5'   (frames per kind, the core to pin to)
# in the interpreter the package is built for (Debian's, with numpy).
bench-python: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSET_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target mosset_python mosset_runtime_frames mosset
	PYTHONPATH=build-bench/python $$(sed -n 's/^MOSSET_PYTHON_EXECUTABLE:INTERNAL=//p' build-bench/CMakeCache.txt) \
	  bench/python_render.py build-bench/bin/mosset $(BENCH_ARGS)

# The frei0r plugins under ffmpeg against mosset render, 120 frames of 1080p.
bench-bridges: deps
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOSSET_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target frei0r_mosset frei0r_mosset_fx mosset mosset_command
	bench/bridges.sh build-bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-bench build-fuzz
