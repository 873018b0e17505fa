# Development entry points: make test, make demo, make bench, make asan-test.
VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   := build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all venv build test demo bench bench-peers asan-test wheel clean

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

demo: build
	$(PY) examples/demo.py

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
PEER_FLAGS = --zarvik-python $(abspath $(PY)) --zarvik-root $(abspath .) \
	--zarvik-builders $(abspath benchmarks/peers)

$(PEERS_PY):
	@test -x $(PEERS_PY) || "$$(tools/find-python312)" -m venv $(PEERS_VENV)
	$(PEERS_PY) -m pip install -q --disable-pip-version-check linopy cvxpy highspy scipy numpy
	@touch $(PEERS_PY)

bench-peers: build | $(PEERS_PY)
	$(PEERS_PY) $(PEERBENCH)/check.py $(PEER_FLAGS)
	$(PEERS_PY) $(PEERBENCH)/run.py --sizes $(PEER_SIZES) --repeats $(PEER_REPEATS) \
	  --peers $(PEERS) $(PEER_FLAGS)
	$(PEERS_PY) benchmarks/peers/peak_memory.py --peerbench $(PEERBENCH) \
	  --zarvik-python $(abspath $(PY)) --zarvik-root $(abspath .) $(PEER_PEAK)

# The same suite against modules built with AddressSanitizer, in a separate package tree.
ASAN_BUILD := build-asan
asan-test: | $(PY)
	$(PY) -m cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DZVK_ASAN=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DZVK_PKG_DIR=$(abspath $(ASAN_BUILD))/pkg/zarvikpy
	$(PY) -m cmake --build $(ASAN_BUILD) -j $(JOBS)
	cp zarvikpy/*.py $(ASAN_BUILD)/pkg/zarvikpy/
	ZVK_PKG_ROOT=$(abspath $(ASAN_BUILD))/pkg ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so) $(PY) -m pytest -q -p no:cacheprovider tests

wheel: | $(PY)
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) zarvikpy/*.so
