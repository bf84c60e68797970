# The two set-up commands of the README.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The main tests mostly wait on servers, processes and sockets: twice as
# many run as there are cores, and the sanitizer build beside them takes
# what CPU they leave.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?= -DHALYARD_WERROR=ON
# Both builds compile in unity batches (HALYARD_UNITY in CMakeLists.txt):
# UNITY=OFF builds one object a file, as a plain cmake configuration does.
UNITY ?= ON

.PHONY: test run deps configure build release test-sanitize sanitize-unit-tests check-layers

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DHALYARD_UNITY=$(UNITY)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# ctest starts the tests that took longest in its earlier runs first; a new
# build folder has no such record, so it gets the longest tests of a past
# run (scripts/test-costs), and a long one no longer starts last. ctest keeps
# its own record from then on.
seed_costs = test -f $(1)/Testing/Temporary/CTestCostData.txt || \
	{ mkdir -p $(1)/Testing/Temporary && cp scripts/test-costs/$(2).txt $(1)/Testing/Temporary/CTestCostData.txt; }

# Timing-sensitive tests get a second try on a loaded machine; after each
# run, the tests that needed it are named (also when the run failed), so
# that a flaky test is seen and mended. The sanitizer build configures
# itself beside the main build, and builds at the lowest priority beside
# the main tests, which mostly wait on processes and sockets: it takes the
# idle cores without starving the tests. (Beside the main build it would
# compile the test code before the main build has put those objects in the
# cache.) Its unit tests follow it at once, beside what is left of the main
# tests, as many at once as the main tests (they too mostly wait), and
# their output is shown after the main tests'. The release program (make
# release) is for the benches, which build it themselves; the tests do not
# need it.
san_log = $(BUILD_DIR)-sanitize/unit-tests.log
test: check-layers configure
	mkdir -p $(BUILD_DIR)-sanitize
	cmake -S . -B $(BUILD_DIR)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DHALYARD_UNITY=$(UNITY) \
	  >$(BUILD_DIR)-sanitize/early-build.log 2>&1 & configured=$$!; \
	cmake --build $(BUILD_DIR) -j $(JOBS) || { wait $$configured; exit 1; }; \
	wait $$configured || { cat $(BUILD_DIR)-sanitize/early-build.log; exit 1; }; \
	{ nice -n 19 cmake --build $(BUILD_DIR)-sanitize -j $(JOBS) --target unit_tests \
	    >>$(BUILD_DIR)-sanitize/early-build.log 2>&1 || exit 2; \
	  $(MAKE) --no-print-directory sanitize-unit-tests >$(san_log) 2>&1; } & early=$$!; \
	$(call seed_costs,$(BUILD_DIR),main); \
	status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS) --timeout 600 --repeat until-pass:2 \
	  || status=$$?; ./scripts/retried-tests $(BUILD_DIR); \
	wait $$early; early=$$?; \
	if [ $$early = 2 ]; then cat $(BUILD_DIR)-sanitize/early-build.log; exit 1; fi; \
	tail -n 1 $(BUILD_DIR)-sanitize/early-build.log; cat $(san_log); \
	[ $$early = 0 ] || status=1; \
	exit $$status

# The server built with profile feedback, in $(BUILD_DIR)-release: the
# benches use it (scripts/release-build).
release: build
	JOBS=$(JOBS) ./scripts/release-build $(BUILD_DIR) $(BUILD_DIR)-release

# The libraries include each other in layers: a cycle between packages is
# named with the includes that make it, before anything is built.
check-layers:
	./scripts/check-layers

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(BUILD_DIR)-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DHALYARD_UNITY=$(UNITY)
	cmake --build $(BUILD_DIR)-sanitize -j $(JOBS) --target unit_tests
	$(MAKE) --no-print-directory sanitize-unit-tests

sanitize-unit-tests:
	$(call seed_costs,$(BUILD_DIR)-sanitize,sanitize); \
	status=0; ctest --test-dir $(BUILD_DIR)-sanitize --output-on-failure -j $(TEST_JOBS) -L unit --timeout 900 \
	  --repeat until-pass:2 || status=$$?; ./scripts/retried-tests $(BUILD_DIR)-sanitize; exit $$status

run: build
	./scripts/run-dev $(BUILD_DIR)
