# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the server on ./data
#   make test   install what is missing (with the test browser), build, run every test
# Outside the suite:
#   make bench  build the benchmarks (in build-bench) and run them, the editor's in Chromium
#   make soak   run the sync fleet simulation over 1,000 seeds and print the totals

TEST_BUILD := build
RELEASE_BUILD := build-release
BENCH_BUILD := build-bench
FUZZ_BUILD := build-fuzz
JOBS := 2
# The suite's build is optimised but carries no debug information, which takes a third
# off its compile time; a build for debugging can be configured apart.
CONFIGURE_TEST := cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTARN_TESTING=ON -DTARN_BENCH=OFF

.PHONY: run test bench soak build build-test build-fuzz deps deps-test clean

deps:
	scripts/install-deps

deps-test:
	scripts/install-deps --test

build: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTING=OFF -DTARN_BENCH=OFF
	cmake --build $(RELEASE_BUILD) --target tarn -j$(JOBS)

run: build
	scripts/run $(RELEASE_BUILD)/src/tarn

build-test: deps-test
	$(CONFIGURE_TEST)
	cmake --build $(TEST_BUILD) -j$(JOBS)

# The fuzz targets build alone with clang and run briefly on their seeds.
build-fuzz: deps-test
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTARN_FUZZ=ON -DTARN_TESTING=OFF -DTARN_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS)

# The browser test files run two at a time: each starts its own server and browser.
test: build-test build-fuzz
	cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j$(JOBS)
	node --test web/js/
	node --test tests/vault-ref/
	TARN_BINARY=$(CURDIR)/$(TEST_BUILD)/src/tarn node --test --test-concurrency=2 tests/browser/

bench:
	scripts/install-deps --bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTING=OFF -DTARN_BENCH=ON
	cmake --build $(BENCH_BUILD) -j$(JOBS)
	scripts/bench $(BENCH_BUILD)

# The crash runs need the test build's server, which carries the crash hooks.
soak: deps
	$(CONFIGURE_TEST)
	cmake --build $(TEST_BUILD) --target sync_soak -j$(JOBS)
	$(TEST_BUILD)/tests/sync_soak

clean:
	rm -rf $(TEST_BUILD) $(RELEASE_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
