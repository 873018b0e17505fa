"""Peak memory of one model build per library: each build runs once in a fresh process, which
reports its resident size after the imports (and the builders' configure(), which the harness
calls once per worker) and its peak during the build.

    <bench-venv>/bin/python benchmarks/peers/peak_memory.py --peerbench <harness folder> \
        --zarvik-python <checkout>/.venv/bin/python --zarvik-root <checkout> lqcp:2000 fac:100

The peer libraries run under this interpreter (the benchmark environment), zarvikpy under
--zarvik-python with the builders of this folder, as the harness runs them.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, resource, sys
peerbench, module, model, variant, size = sys.argv[1:6]
sys.path.insert(0, peerbench)
os.chdir(peerbench)
import models  # noqa: F401  (the builders expect it loaded first)
builders = __import__(module)
if hasattr(builders, "configure"):  # as the harness's worker does once when it starts
    builders.configure(variant)

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

before = rss_kb()
fn = builders.BUILDERS.get((model, variant))
out = {"before": before}
if fn is None:  # the variant builds other models only
    print(json.dumps({"absent": True}))
    sys.exit(0)
try:
    keep = fn(int(size), lambda _phase: None)
    out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
except Exception as exc:  # reported, not raised: the other libraries still run
    out["error"] = f"{type(exc).__name__}: {str(exc)[:200]}"
print(json.dumps(out))
"""

PEERS = [("scipy", "b_scipy", "scipy"), ("linopy", "b_linopy", "linopy"),
         ("linopy-sparse", "b_linopy", "linopy-sparse"), ("cvxpy", "b_cvxpy", "cvxpy"),
         ("zarvikpy", "b_zarvik", "zarvikpy"), ("zarvikpy-slice", "b_zarvik", "zarvikpy-slice")]


def measure(python, env, peerbench, module, model, variant, size, timeout):
    try:
        proc = subprocess.run([python, "-c", CHILD, peerbench, module, model, variant, str(size)],
                              env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"no result within {timeout} s"}
    lines = proc.stdout.strip().splitlines()
    if proc.returncode or not lines:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1][:200]}
    return json.loads(lines[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cases", nargs="+", help="model:size, e.g. lqcp:2000")
    ap.add_argument("--peerbench", required=True)
    ap.add_argument("--zarvik-python", required=True)
    ap.add_argument("--zarvik-root", required=True)
    ap.add_argument("--timeout", type=float, default=900.0)
    args = ap.parse_args()
    for case in args.cases:
        model, size = case.split(":")
        print(f"peak memory, {model}-{size} (MB: after imports / peak of the build process)")
        for name, module, variant in PEERS:
            if name.startswith("zarvikpy"):
                python = args.zarvik_python
                env = dict(os.environ, ZVK_PKG_ROOT=args.zarvik_root,
                           PYTHONPATH=os.pathsep.join([HERE, args.zarvik_root]))
            else:
                python, env = sys.executable, dict(os.environ)
            r = measure(python, env, args.peerbench, module, model, variant, size, args.timeout)
            if r.get("absent"):
                continue
            if "peak" in r:
                print(f"  {name:14s} {r['before'] / 1024:8.0f} / {r['peak'] / 1024:8.0f}")
            else:
                print(f"  {name:14s} {r.get('error', 'no result')}")


if __name__ == "__main__":
    main()
