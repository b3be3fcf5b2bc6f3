# The two commands a new user needs: `make run` and `make test`.
BUILD ?= build
SANITIZE ?= OFF
TSAN ?= OFF
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: all build run test deps test-deps bench bench-deps fuzz fuzz-deps clean deb

all: build

deps:
	@bash scripts/setup.sh

test-deps:
	@bash scripts/setup.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVORN_SANITIZE=$(SANITIZE) -DVORN_TSAN=$(TSAN)

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/cmd/vornagent/vornagent $(ARGS)

# Left out of the ThreadSanitizer run (they run in every other build): tests
# that measure what TSan changes rather than races. RSS bounds (its shadow
# memory), heap figures from malloc statistics (its allocator keeps none),
# counts of the process's threads (it adds its own), and waits sized for an
# uninstrumented agent (start with 100,000 records; the second stop signal).
TSAN_SKIP ?= MemoryE2E\.|StatsTest\.RatesSeriesAndFigures|ConsoleStats\.FiguresFromTheServersCounters|ServerConn\.StopClosesEverythingAndJoinsItsThreads|ServerConn\.ShutdownLetsRunningRequestsFinishWithinTheGrace|Lifecycle\.StopClosesClientsInEveryStateAndJoins|Lifecycle\.NothingOutlivesAServerWithoutListeners|AgentStop\.SecondSignalExitsAtOnce|ConsoleLiveJobs\.PagesThroughAHundredThousandRecords|AgentThreads\.NamedByRole

ifeq ($(TSAN),ON)
# ThreadSanitizer: reports of every test process (and of the programs the
# tests start) go to files; any file there fails the run. Its deadlock
# detector is off: it holds at most 64 locks per thread and aborts the
# process beyond that, and KEYS, SCAN and FLUSHDB lock all 256 shards.
test: test-deps $(BUILD)/build.ninja
	@cmake -S . -B $(BUILD) -DVORN_TSAN=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@rm -rf $(BUILD)/tsan && mkdir -p $(BUILD)/tsan
	TSAN_OPTIONS="log_path=$(CURDIR)/$(BUILD)/tsan/report detect_deadlocks=0 $(TSAN_OPTIONS)" \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)' $(CTEST_ARGS); \
	  rc=$$?; bash scripts/tsan_reports.sh $(BUILD)/tsan && exit $$rc
else
test: test-deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)
endif

bench-deps:
	@bash scripts/setup.sh bench

# Every benchmark, one after another (each script also runs on its own).
bench: bench-deps build
	bash bench/redis_bench.sh
	bash bench/jobs_bench.sh
	bash bench/webdav_bench.sh
	bash bench/ui_bench.sh
	bash bench/openrpc_bench.sh
	./$(BUILD)/bench/kestdb_bench -dir $(BUILD)

# The Debian package with the systemd unit: $(BUILD)/deb/vorn_<version>_<arch>.deb
deb: build
	cd $(BUILD) && cpack -G DEB

fuzz-deps:
	@bash scripts/setup.sh fuzz

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVORN_FUZZ=ON

# Builds the libFuzzer harnesses and runs each for FUZZ_SECONDS (FUZZ=names
# picks some, FUZZ_JOBS=n runs n at once, FUZZ_MERGE=1 minimises the corpus).
fuzz: fuzz-deps $(FUZZ_BUILD)/build.ninja
	@cmake --build $(FUZZ_BUILD) --target fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD)
