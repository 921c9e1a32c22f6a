# The entry points of a fresh Debian 12 machine:
#   make run    installs what is needed, builds, and starts the program
#   make test   installs what is needed, builds with sanitizers, and runs every test
#   make fuzz   installs clang, builds the fuzz targets and runs each a few minutes
#               (FUZZ_SECONDS each, FUZZ_JOBS at once; see scripts/fuzz.sh)
JOBS ?= $(shell nproc)

.PHONY: run test fuzz setup build build-test clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMAR_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build
	bash scripts/run.sh build/release/src/zelmar-desktop

build-test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELMAR_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	bash scripts/test.sh build/test

fuzz:
	bash scripts/setup.sh --fuzz
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMAR_FUZZ=ON -DZELMAR_TESTS=OFF \
		-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	bash scripts/fuzz.sh build/fuzz

clean:
	rm -rf build
