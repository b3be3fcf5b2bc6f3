# The two commands a new user needs: `make run` and `make test`.
BUILD ?= build
SANITIZE ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all build run test deps test-deps bench bench-deps clean deb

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

bench-deps:
	@bash scripts/setup.sh bench

# Every benchmark, one after another (each script also runs on its own).
bench: bench-deps build
	bash bench/redis_bench.sh
	bash bench/jobs_bench.sh
	bash bench/webdav_bench.sh
	bash bench/ui_bench.sh
	./$(BUILD)/bench/kestdb_bench -dir $(BUILD)

# The Debian package with the systemd unit: $(BUILD)/deb/vorn_<version>_<arch>.deb
deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
