# The two commands of the README: `make run` and `make test`.
JOBS  ?= $(shell nproc)
PREFIX ?= /usr/local
ARGS  ?=
RELEASE_DIR := build/release
TEST_DIR    := build/test

.PHONY: deps run build install test bench tsan format clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_TESTS=OFF -DVANTU_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target vantu

run: build
	@$(RELEASE_DIR)/vantu $(ARGS)

# The binary to $(PREFIX)/bin, the token ranks to $(PREFIX)/share/vantu.
install: build
	@cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

test: deps
	@bash scripts/format.sh --check
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTU_BUILD_TESTS=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash bench/run.sh build/bench

tsan: deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTU_TSAN=ON -DVANTU_BUILD_BENCH=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	@cd build/tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# Formats every source with .clang-format; `make test` fails on a file that is not formatted.
format:
	@bash scripts/format.sh

clean:
	rm -rf build
