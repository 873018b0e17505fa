# Development entry points: make test, make opt-test, make demo, make bench, make asan-test,
# make ubsan-test, make fuzz.
VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   := build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all venv build test opt-test demo bench bench-peers asan-build asan-test ubsan-build ubsan-test \
	fuzz wheel clean

all: build

$(PY): requirements-dev.txt
	@test -x $(PY) || "$$(tools/find-python312)" -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $(PY)

venv: $(PY)

CMAKE_FILES := $(shell find . -name CMakeLists.txt -not -path './.venv/*' -not -path './build*')

$(BUILD)/build.ninja: $(CMAKE_FILES) | $(PY)
	$(PY) -m cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)

build: $(BUILD)/build.ninja
	$(PY) -m cmake --build $(BUILD) -j $(JOBS)

test: build
	$(PY) -m pytest -q tests

# The suite under -O.
opt-test: build
	$(PY) -O -m pytest -q tests

# The examples import the package as a user's script does: from the path.
demo: build
	PYTHONPATH=$(CURDIR)$${PYTHONPATH:+:$$PYTHONPATH} $(PY) examples/demo.py

bench: build
	@for b in benchmarks/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

# The comparison with peer modelling libraries, in an environment of its own: never the test
# environment, never CI. Checks that every peer builds the same model, prints the table, then the
# peak memory of the largest builds.
# The harness lies beside the checkout (or beside its worktree folder); PEERBENCH=... overrides.
PEERBENCH   ?= $(firstword $(wildcard $(abspath ../shared/peerbench) $(abspath ../../shared/peerbench)))
PEERS_VENV  := .venv-peers
PEERS_PY    := $(PEERS_VENV)/bin/python
PEER_SIZES  ?= lqcp:250,500,1000,2000 fac:25,50,100
PEER_REPEATS ?= 5
PEER_PEAK   ?= lqcp:2000 fac:100
PEERS       ?= scipy,linopy,linopy-sparse,cvxpy,zarvikpy,zarvikpy-slice
PEER_RUN_FLAGS ?=
PEER_FLAGS = --zarvik-python $(abspath $(PY)) --zarvik-root $(abspath .) \
	--zarvik-builders $(abspath benchmarks/peers)

$(PEERS_PY):
	@test -x $(PEERS_PY) || "$$(tools/find-python312)" -m venv $(PEERS_VENV)
	$(PEERS_PY) -m pip install -q --disable-pip-version-check linopy cvxpy highspy scipy numpy
	@touch $(PEERS_PY)

bench-peers: build | $(PEERS_PY)
	$(PEERS_PY) $(PEERBENCH)/check.py $(PEER_FLAGS)
	$(PEERS_PY) $(PEERBENCH)/run.py --sizes $(PEER_SIZES) --repeats $(PEER_REPEATS) \
	  --peers $(PEERS) $(PEER_FLAGS) $(PEER_RUN_FLAGS)
	$(PEERS_PY) benchmarks/peers/peak_memory.py --peerbench $(PEERBENCH) \
	  --zarvik-python $(abspath $(PY)) --zarvik-root $(abspath .) $(PEER_PEAK)

# The same suite against modules built with a sanitizer, each in a separate package tree.
# AddressSanitizer runs with Python's own allocator off, so that it sees freed and overrun
# Python objects too; UndefinedBehaviorSanitizer stops at the first report.
ASAN_BUILD := build-asan
UBSAN_BUILD := build-ubsan
ASAN_ENV = ZVK_PKG_ROOT=$(abspath $(ASAN_BUILD))/pkg ASAN_OPTIONS=detect_leaks=0 \
  PYTHONMALLOC=malloc LD_PRELOAD=$$(gcc -print-file-name=libasan.so)
UBSAN_ENV = ZVK_PKG_ROOT=$(abspath $(UBSAN_BUILD))/pkg \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# $(call san_build,<build dir>,<cmake option>)
san_build = $(PY) -m cmake -S . -B $(1) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -D$(2)=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DZVK_PKG_DIR=$(abspath $(1))/pkg/zarvikpy && \
	$(PY) -m cmake --build $(1) -j $(JOBS) && \
	cp zarvikpy/__init__.py $(1)/pkg/zarvikpy/

asan-build: | $(PY)
	$(call san_build,$(ASAN_BUILD),ZVK_ASAN)

ubsan-build: | $(PY)
	$(call san_build,$(UBSAN_BUILD),ZVK_UBSAN)

asan-test: asan-build
	$(ASAN_ENV) $(PY) -m pytest -q -p no:cacheprovider tests

ubsan-test: ubsan-build
	$(UBSAN_ENV) $(PY) -m pytest -q -p no:cacheprovider tests

# The random-operand fuzzer for FUZZ_TIME seconds per run, on the normal and the
# AddressSanitizer build, each with and without -O; then the differential fuzzer (a statement
# whose intermediates die against the same statement with each kept) for FUZZ_TIME seconds
# against the contract-only core, -O and the AddressSanitizer build, each run checking the
# normal build too.
# Prints what they found and fails on any finding; the differential fuzzer's logs, worker
# output and minimised repros go to DIFFFUZZ_DIR, emptied first.
FUZZ_OPS ?= $(firstword $(wildcard ../shared/fuzz/fuzz_ops.py ../../shared/fuzz/fuzz_ops.py))
DIFFFUZZ ?= $(firstword $(wildcard ../shared/fuzz/difffuzz.py ../../shared/fuzz/difffuzz.py))
FUZZ_TIME ?= 60
FUZZ_ARGS ?= --no-malformed --max-rss-mb 2000
FUZZ_LOG ?= fuzz_ops.log
DIFFFUZZ_SEED ?= 1
DIFFFUZZ_DIR ?= $(BUILD)/difffuzz
fuzz: build asan-build
	@test -n "$(FUZZ_OPS)" || { echo "fuzz_ops.py not found: set FUZZ_OPS"; exit 1; }
	@test -n "$(DIFFFUZZ)" || { echo "difffuzz.py not found: set DIFFFUZZ"; exit 1; }
	@rm -f $(FUZZ_LOG); status=0; \
	for env in "" "$(ASAN_ENV)"; do for opt in "" "PYTHONOPTIMIZE=1"; do \
	  env $$env $$opt $(PY) tools/fuzz-for $(FUZZ_TIME) $(FUZZ_OPS) --log $(FUZZ_LOG) \
	    $(FUZZ_ARGS) || status=1; \
	done; done; \
	rm -rf $(DIFFFUZZ_DIR); mkdir -p $(DIFFFUZZ_DIR); \
	minutes=$$(awk 'BEGIN { print $(FUZZ_TIME) / 60 }'); seed=$(DIFFFUZZ_SEED); \
	for against in contract opt asan; do \
	  log=$(DIFFFUZZ_DIR)/$$against.log; \
	  echo "difffuzz (against $$against): $(FUZZ_TIME) s, seed $$seed"; \
	  $(PY) $(DIFFFUZZ) --root $(CURDIR) --seed $$seed --minutes $$minutes \
	    --against $$against --log $$log --repros $(DIFFFUZZ_DIR)/repros || status=1; \
	  grep -E '^(FAIL|SLOW|   minimised)|^# done' $$log | cut -c1-400; \
	  ! grep -q '^FAIL' $$log || { status=1; echo "difffuzz: findings; details in $$log"; }; \
	  seed=$$((seed + 1)); \
	done; exit $$status

wheel: | $(PY)
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(UBSAN_BUILD) zarvikpy/*.so
