# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build, start the server on ./data
#   make test   install what is missing (with the test browser), build, run every test
# `make bench` builds and runs the benchmarks.

TEST_BUILD := build
RELEASE_BUILD := build-release
JOBS := 2

.PHONY: run test bench build build-test deps deps-test clean

deps:
	scripts/install-deps

deps-test:
	scripts/install-deps --test

build: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTING=OFF -DTARN_BENCH=ON
	cmake --build $(RELEASE_BUILD) --target tarn -j$(JOBS)

run: build
	scripts/run $(RELEASE_BUILD)/src/tarn

build-test: deps-test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_TESTING=ON -DTARN_BENCH=OFF
	cmake --build $(TEST_BUILD) -j$(JOBS)

test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600
	node --test web/js/
	node --test tests/vault-ref/
	TARN_BINARY=$(CURDIR)/$(TEST_BUILD)/src/tarn node --test --test-concurrency=1 tests/browser/

bench:
	scripts/install-deps --bench
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_TESTING=OFF -DTARN_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j$(JOBS)
	scripts/bench $(RELEASE_BUILD)

clean:
	rm -rf $(TEST_BUILD) $(RELEASE_BUILD)
