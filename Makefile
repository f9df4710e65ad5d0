# Front door for developers: wraps scripts/install-deps and the CMake presets.
#   make demo   install what is missing, build, and run the command on the demo hub
#   make test   make format-check, unit and end-to-end tests in the release and in the
#               asan preset, the hub server's threaded tests in the tsan preset, the
#               release tests again from a copy inside a private folder, make tidy and
#               make fuzz
#   make fuzz   every fuzz target: its seeds replayed, then fuzzed FUZZ_SECONDS each
#   make format every C and C++ source as clang-format writes it; make format-check
#               only tells where one is not
#   make faults the demo commands, and qxrhub starting and serving, with every allocation
#               failing in turn
# Processors this run may use (a container's CPU quota included).
JOBS ?= $(shell scripts/cpus)
FUZZ_SECONDS ?= 30
QXRCLI := build/release/bin/qxrcli
# ON: compiler warnings are errors (QXR_WERROR), as `make test` builds. Left
# empty, a build folder keeps what it was configured with (OFF at first).
WERROR ?=
CMAKE_WERROR = $(if $(WERROR),-DQXR_WERROR=$(WERROR))

.PHONY: all deps deps-fuzz build demo test test-release test-asan test-tsan test-private fuzz faults bench bench-smoke bench-report package tidy format format-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset release -j $(JOBS)

demo: build
	@echo '$$ qxrcli viewagent -m web01:DB web02:MQ'
	@$(QXRCLI) viewagent -m web01:DB web02:MQ
	@echo
	@echo '$$ qxrcli viewagent -t UX DB -n web01'
	@$(QXRCLI) viewagent -t UX DB -n web01

test: WERROR = ON
test: format-check bench-smoke test-release test-asan test-tsan test-private tidy fuzz

test-release: deps
	@cmake --preset release $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@ctest --preset release -j $(JOBS)

test-asan: deps
	@cmake --preset asan $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# Only what the hub server's threaded tests need (the build preset names it).
test-tsan: deps
	@cmake --preset tsan $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

# A clone inside a folder that only its owner may enter, as root's home is:
# the tests that play another user must still reach what they run.
test-private: deps
	@WERROR=$(WERROR) scripts/test-private-clone --jobs $(JOBS)

deps-fuzz:
	@scripts/install-deps --fuzz

fuzz: deps-fuzz
	@cmake --preset fuzz $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzz --seconds $(FUZZ_SECONDS) --jobs $(JOBS)

faults: build
	@QXR_FAULT_STEP=1 build/release/bin/fault_injection_test

# Every benchmark once, briefly: they must run, not measure.
bench-smoke: build
	@for b in build/release/bin/*_bench; do \
	  [ -x "$$b" ] || continue; \
	  echo "== $$b"; \
	  QXR_BENCH_SMOKE=1 "$$b" --benchmark_min_time=0.01 >/dev/null || exit 1; \
	done
	@echo "== scripts/bench-report (one small hub, one run)"
	@out=$$(mktemp -d) && \
	  QXR_BENCH_SMOKE=1 QXR_BENCH_LARGE=0 QXR_BENCH_SIZES=1000 QXR_BENCH_RUNS=1 \
	    QXR_BENCH_MIN_TIME=0.01 scripts/bench-report build/release "$$out" 2>"$$out/log" && \
	  test -s "$$out/performance.md" && test -s "$$out/performance.svg"; \
	  rc=$$?; [ $$rc -eq 0 ] || cat "$$out/log" >&2; rm -rf "$$out"; exit $$rc

bench: build
	@for b in build/release/bin/*_bench; do [ -x "$$b" ] && "$$b"; done

# The benchmarks and a sweep of hub sizes, written to docs/performance.md
# with the plot docs/performance.svg (gnuplot).
bench-report: build
	@scripts/bench-report build/release

# The Debian package of the release build: build/release/packages/qxr_*.deb.
package: build
	@cd build/release && cpack -G DEB

tidy: deps
	@cmake --preset tidy $(CMAKE_WERROR) >/dev/null
	@cmake --build --preset tidy -j $(JOBS)

# Every C and C++ source of ours is tracked, and nothing generated is (the
# builds write theirs under build/): the sources clang-format keeps in shape,
# with the clang-format that scripts/install-deps installs.
FORMAT_FILES = git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp'
format: deps
	@$(FORMAT_FILES) | xargs -0 clang-format -i

format-check: deps
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run -Werror

clean:
	@rm -rf build
