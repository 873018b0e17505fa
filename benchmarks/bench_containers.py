"""Speed of veredidur selection and dododirod sums against plain-Python baselines of the same run."""

from harness import best, goal

import zarvikpy  # noqa: E402
from zarvikpy._core import LinExpr  # noqa: E402
from zarvikpy._keymap import dododirod  # noqa: E402
from zarvikpy._keyseq import veredidur  # noqa: E402


def report(label, seconds, per=None, unit=""):
    extra = f"  ({seconds / per * 1e6:8.2f} us per {unit})" if per else ""
    print(f"  {label:<52s} {seconds * 1e3:10.2f} ms{extra}")


def bench_select():
    print("veredidur: 10^5 3-tuples, select(i, '*', k)")
    members = [(i, j, k) for i in range(100) for j in range(100) for k in range(10)]
    queries = [(q % 100, (q * 7) % 10) for q in range(10_000)]
    tl = veredidur(members)

    scan = best(lambda: [t for t in members if t[0] == 3 and t[2] == 4])
    report("one list scan (comprehension, baseline)", scan)

    def build():
        tl.clean()
        tl.select(0, "*", 0)

    t_build = best(build)
    report("building the (0, 2) index once", t_build)
    print(f"  index build / list scan: {t_build / scan:6.2f}")

    def selected():
        for i, k in queries:
            tl.select(i, "*", k)

    t_sel = best(selected)
    report("10^4 selections, index built", t_sel, len(queries), "select")
    sample = queries[:50]

    def compared():
        for i, k in sample:
            [t for t in members if t[0] == i and t[2] == k]

    t_cmp = best(compared, 1) * len(queries) / len(sample)
    report("10^4 selections by list comprehension (from 50)", t_cmp, len(queries), "select")
    speedup = t_cmp / t_sel
    print(f"  speed-up of select over the comprehension: {speedup:8.0f}x "
          f"{goal(speedup, at_least=100, unit='x')}")

    probe = members[::97]
    tl.clean()
    contents_build = best(lambda: members[5] in tl, 1)
    as_set = set(members)
    t_in = best(lambda: [p in tl for p in probe])
    t_set = best(lambda: [p in as_set for p in probe])
    t_list = best(lambda: [list.__contains__(members, p) for p in probe[:20]], 1) * len(probe) / 20
    report("first membership test (builds the cache)", contents_build)
    report(f"{len(probe)} later membership tests", t_in, len(probe), "test")
    report(f"{len(probe)} tests on a set (baseline)", t_set, len(probe), "test")
    report(f"{len(probe)} tests by list scan (from 20)", t_list, len(probe), "test")
    print(f"  later tests / set lookups: {t_in / t_set:6.2f}; list scan / later tests: "
          f"{t_list / t_in:8.0f}x")


def variables(n):
    m = zarvikpy.Model()
    return [m.addVar() for _ in range(n)]


def keyed(ni, nj, xs):
    d = dododirod()
    for i in range(ni):
        for j in range(nj):
            d[i, j] = xs[i * nj + j]
    return d


def bench_sums():
    ni, nj = 100, 1000
    print(f"dododirod: {ni * nj} tuple keys with variables, sum(i, '*') and prod for every i")
    xs = variables(ni * nj)
    d = keyed(ni, nj, xs)
    coeffs = {k: 1.0 + (k[1] % 7) for k in d}
    d.sum(0, "*")  # key list and its index

    t_sum = best(lambda: [d.sum(i, "*") for i in range(ni)])
    t_prod = best(lambda: [d.prod(coeffs, i, "*") for i in range(ni)])
    plain = dict(d)

    def baseline_sum():
        for i in range(ni):
            e = LinExpr()
            for v in {k: v for k, v in plain.items() if k[0] == i}.values():
                e += v

    def baseline_prod():
        for i in range(ni):
            e = LinExpr()
            for k, v in {k: v for k, v in plain.items() if k[0] == i}.items():
                e += coeffs[k] * v

    t_bsum = best(baseline_sum, 1)
    t_bprod = best(baseline_prod, 1)
    report("sum(i, '*') for every i", t_sum, ni * nj, "term")
    report("dict-comprehension filter and sum (baseline)", t_bsum, ni * nj, "term")
    print(f"  speed-up of sum: {t_bsum / t_sum:6.1f}x")
    report("prod(coeffs, i, '*') for every i", t_prod, ni * nj, "term")
    report("dict-comprehension filter and weighted sum (baseline)", t_bprod, ni * nj, "term")
    print(f"  speed-up of prod: {t_bprod / t_prod:6.1f}x")

    # The cost of one select-and-sum follows the selection, not the dictionary: the same ten
    # selections (the same variables) from a dictionary ten times larger.
    small = keyed(10, nj, xs)
    small.sum(0, "*")
    t_small = best(lambda: [small.sum(i % 10, "*") for i in range(ni)])
    t_large = best(lambda: [d.sum(i % 10, "*") for i in range(ni)])
    report(f"100 sums of {nj} terms over {10 * nj} keys", t_small, ni, "sum")
    report(f"100 sums of {nj} terms over {ni * nj} keys", t_large, ni, "sum")
    print(f"  10x the keys, same selection: time ratio {t_large / t_small:5.2f} (1.0 = proportional"
          " to the selection)")

    t_all = best(lambda: d.sum())
    t_all_prod = best(lambda: d.prod(coeffs))
    report(f"sum() of all {ni * nj} values", t_all, ni * nj, "term")
    report(f"prod(coeffs) of all {ni * nj} values", t_all_prod, ni * nj, "term")

    t_first = best(lambda: (d.clean(), d.sum(0, "*")))
    report("key list and index rebuilt after a change (one sum)", t_first)


def bench_nested_patterns():
    import numpy as np

    print("veredidur: patterns of nested arrays whose every expansion fails")
    pairs = veredidur([(7, 1), (2, 3), (4, 5)])
    triples = veredidur([(7, 1, 0), (2, 3, 0)])
    plain = best(lambda: [pairs.select(2, 3) for _ in range(100)]) / 100
    report("one plain select (baseline)", plain)
    cases = [
        ("too many values: ones(3), two arrays of depth d", pairs,
         lambda d: (np.ones(3), np.zeros((1,) * d), np.zeros((1,) * d))),
        ("unhashable last value: two arrays of depth d", triples,
         lambda d: (np.zeros((1,) * d), np.zeros((1,) * d), np.array(0))),
        # every combination of depths is searched once: growth d^3
        ("too many values: three arrays of depth d", pairs,
         lambda d: (np.zeros((1,) * d), np.zeros((1,) * d), np.zeros((1,) * d))),
    ]
    for label, tl, pattern in cases:
        print(f"  {label}")
        last = None
        for d in (8, 16, 32):
            vals = pattern(d)

            def run():
                try:
                    tl.select(*vals)
                except (ValueError, TypeError, IndexError):
                    pass

            t = best(run)
            growth = f"   x{t / last:5.1f} from d/2" if last else ""
            print(f"    d={d:2d}: {t * 1e3:8.3f} ms = {t / plain:8.0f} plain selects{growth}")
            last = t


if __name__ == "__main__":
    bench_select()
    bench_sums()
    bench_nested_patterns()
