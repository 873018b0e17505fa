"""The benchmarks' own machinery: the harness pairs what it times round by round, and the whole
model builds run from the checkout alone."""
import gc
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import ROOT


@pytest.fixture(scope="module")
def harness():
    spec = importlib.util.spec_from_file_location(
        "harness", os.path.join(ROOT, "benchmarks", "harness.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture
def clock(harness, monkeypatch):
    """A clock that moves only when a timed function or a collector pass moves it."""
    now = [0.0]
    monkeypatch.setattr(harness.time, "perf_counter", lambda: now[0])
    return now


def test_rounds_rotate_keep_the_best_of_each_and_drop_the_warmup(harness, clock):
    calls, order = [0, 0, 0], []

    def fn(i):
        def run():  # each call of fn i costs (i + 1) times its call number
            calls[i] += 1
            order.append(i)
            clock[0] += (i + 1) * calls[i]
        return run

    times = harness.interleaved([fn(0), fn(1), fn(2)], rounds=3, repeat=2, warmup=1)
    assert order == [0, 0, 1, 1, 2, 2,  1, 1, 2, 2, 0, 0,  2, 2, 0, 0, 1, 1,  0, 0, 1, 1, 2, 2]
    # round r's best is the first of its two calls, call 2r + 1
    assert times == [[(i + 1) * (2 * r + 1) for r in (1, 2, 3)] for i in range(3)]
    assert harness.paired(times[2], times[0]) == 3.0


def test_a_run_is_paired_with_the_collector_passes_inside_it(harness, clock):
    def pass_takes_time(phase, info):
        if phase == "stop":
            clock[0] += 5.0

    def collects():
        clock[0] += 1.0
        gc.collect()

    def plain():
        clock[0] += 2.0

    gc.callbacks.insert(0, pass_takes_time)  # ahead of the harness's clock
    try:
        times, passes = harness.interleaved([collects, plain], rounds=2, collector=True)
    finally:
        gc.callbacks.remove(pass_takes_time)
    # the collection before each run is outside it
    assert times == [[6.0, 6.0], [2.0, 2.0]] and passes == [[5.0, 5.0], [0.0, 0.0]]


def test_the_model_builds_run_from_the_checkout_alone(tmp_path):
    env = dict(os.environ)
    env.pop("PYTHONOPTIMIZE", None)
    env.pop("PYTHONPATH", None)
    script = os.path.join(ROOT, "benchmarks", "bench_model_build.py")
    proc = subprocess.run([sys.executable, script, "8", "3"], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("whole build") == 2 and "expr + addConstr" in proc.stdout
