# Thin wrapper around CMake: `make` builds a Release binary, `make test` builds and runs every test.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all test install clean sanitize clang fuzz bench tsan

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEP_SANITIZE=ON"

# The threaded tests under ThreadSanitizer: only their executable (and what it needs) is built.
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEP_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target test_threads
	ctest --test-dir build-tsan --output-on-failure -R '^Threads\.' -j $(JOBS)

clang:
	$(MAKE) test BUILD=build-clang CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++ -DQEP_BENCH=ON"

fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEP_FUZZ=ON -DQEP_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS)

bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQEP_BENCH=ON -DQEP_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-clang build-fuzz build-bench build-tsan
