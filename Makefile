# The two commands a new user needs: `make run` and `make test`.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all build run test deps test-deps bench clean

all: build

deps:
	@bash scripts/setup.sh

test-deps:
	@bash scripts/setup.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVORN_SANITIZE=$(SANITIZE)

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cmd/vornagent/vornagent $(ARGS)

test: test-deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	bash bench/redis_bench.sh

clean:
	rm -rf $(BUILD)
