# The two entry points of a fresh Debian 12 machine:
#   make run    installs what is needed, builds, and starts the program
#   make test   installs what is needed, builds with sanitizers, and runs every test
JOBS ?= $(shell nproc)

.PHONY: run test setup build build-test clean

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

clean:
	rm -rf build
