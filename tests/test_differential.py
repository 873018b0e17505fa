"""A statement whose intermediates die gives exactly what the same statement gives with every
intermediate kept alive, and leaves the kept ones as they were.

Each seed makes a random program: statements over linear and quadratic arrays, numbers, numpy
scalars and dense arrays, written out twice from one tree: nested as a user writes it, and with
every intermediate assigned to a name. Both run in the same kind of frame, each on a model of
its own; every statement's outcome is described right after it runs, and every name again at
the end, field by field with exact floats. ZVK_DIFF_SEEDS raises the number of seeds."""
import os
import random
import re
import warnings

import numpy as np
import pytest

import zarvikpy
from mlinexpr_support import describe, first_difference, model_with

# The programs' base shapes: a vector, a square and an oblong matrix.
SHAPES = [(7,), (8, 8), (9, 13)]
FRAMES = ["module", "function", "generator", "comprehension", "lambda", "class", "coroutine"]
# A seed's shape and frame come from the seed itself: 84 = 3 shapes x 7 frames x 4, each pair
# four times.
SEEDS = max(84, int(os.environ.get("ZVK_DIFF_SEEDS", "0")))
POOL = 600  # variables in each of the two pools that every leaf draws from
TERM_CAP = 64  # estimated terms per cell of any intermediate: keeps a seed fast

NUMBERS = ["2.0", "-3.0", "0.5", "-0.0", "0.0", "7", "1e300", "-1e-300", "3e-7",
           "float('nan')", "float('inf')"]
NP_SCALARS = ["np.float64(1.5)", "np.float64(-0.0)", "np.float32(0.1)", "np.int64(-2)"]
ZERO_D = ["np.array(2.0)", "np.array(-0.0)", "np.array(-1.5)"]
# Divisors are mostly usable; the rest fail, which both forms must do alike.
DIVISORS = ["2.0", "-3.0", "0.5", "7", "1e300", "3e-7", "np.float64(1.5)", "np.float32(0.1)",
            "np.int64(-2)", "np.array(2.0)", "np.array(-1.5)"]
BAD_DIVISORS = ["0.0", "-0.0", "float('nan')", "np.array(-0.0)"]
COEFS = [1.0, -1.0, 2.0, 0.5, -2.5, 0.1, 3e-7, 1e300, 0.0, -0.0]
CONSTS = [0.0, -0.0, 1.5, -2.0, 1e-300, 1e300, 0.1, float("nan")]
DENSE_STYLES = ["int", "half", "special", "wide", "fortran", "strided"]


def size_of(shape):
    return int(np.prod(shape, dtype=np.int64))


def bcast(a, b):
    n = max(len(a), len(b))
    a, b = (1,) * (n - len(a)) + tuple(a), (1,) * (n - len(b)) + tuple(b)
    return tuple(max(p, q) for p, q in zip(a, b))


class Node:
    """fmt holds {0}, {1}.. for the children; a leaf (a name or a literal) is never a
    temporary. kind: what it gives: mvar, lin, quad, nl, constr, dense, 0-d, float or
    np scalar."""
    __slots__ = ("fmt", "kids", "kind", "shape", "terms", "leaf")

    def __init__(self, fmt, kids, kind, shape, terms, leaf=False):
        self.fmt, self.kids, self.kind, self.shape = fmt, kids, kind, tuple(shape)
        self.terms, self.leaf = terms, leaf


class Leaf:
    __slots__ = ("name", "kind", "shape", "recipe", "seed")

    def __init__(self, name, kind, shape, recipe, seed):
        self.name, self.kind, self.shape, self.recipe, self.seed = name, kind, shape, recipe, seed


class Program:
    """A random program of one seed: its leaves, statements and the features it touches."""

    def __init__(self, seed):
        self.seed = seed
        self.r = random.Random(seed)
        self.base = SHAPES[seed % len(SHAPES)]
        self.frame = FRAMES[seed // len(SHAPES) % len(FRAMES)]
        self.leaves = []
        self.names = {}  # V name -> (kind, shape, terms)
        self.stmts = []  # (op, target, node)
        self.features = {("frame", self.frame), ("shape", self.base)}
        for _ in range(self.r.randint(3, 6)):
            self.statement()

    # ---- leaves
    def leaf(self, kind, shape, recipe=None):
        r = self.r
        same = [lf for lf in self.leaves if lf.kind == kind and lf.shape == shape and
                (recipe is None or lf.recipe == recipe)]
        if same and r.random() < 0.5:
            lf = r.choice(same)
        else:
            if recipe is None:
                recipe = {"mvar": ["pool"], "dense": DENSE_STYLES,
                          "lin": ["sum", "cells"] + (["compact"] if len(shape) == 1 else []),
                          "quad": ["sum", "cells"]}[kind]
                recipe = r.choice(recipe)
            if kind == "dense" and len(shape) < 2 and recipe == "fortran":
                recipe = "int"
            lf = Leaf(f"{kind[0].upper()}{len(self.leaves)}", kind, tuple(shape), recipe,
                      r.randrange(1 << 30))
            self.leaves.append(lf)
        self.features.add(("leaf", kind, lf.recipe))
        terms = {"mvar": 1, "lin": 16, "quad": 20, "dense": 0}[kind]
        return Node(lf.name, [], kind, shape, terms, True)

    def number(self, divisor=False):
        r = self.r
        if divisor:
            pool = BAD_DIVISORS if r.random() < 0.1 else DIVISORS
        else:
            pool = r.choice([NUMBERS, NP_SCALARS, ZERO_D])
        text = r.choice(pool)
        kind = "0-d" if text.startswith("np.array") else \
            "np scalar" if text.startswith("np.") else "float"
        return Node(text, [], kind, (), 0, True)

    def dense(self, shape, divisor=False):
        if shape == () and self.r.random() < 0.5:
            return self.number(divisor)
        node = self.leaf("dense", shape, "half" if divisor else None)
        node.kind = "0-d" if shape == () else "dense"
        return node

    def sub_shape(self, shape):
        """A shape that broadcasts to `shape`."""
        r = self.r
        p = r.random()
        if p < 0.6 or not shape:
            return shape
        if p < 0.75:
            return shape[1:]
        if p < 0.9:
            s = list(shape)
            s[r.randrange(len(s))] = 1
            return tuple(s)
        return ()

    # ---- expressions
    def expr(self, depth, kind, shape):
        """A linear (MVar or MLinExpr) or quadratic node broadcasting to shape."""
        r = self.r
        if depth <= 0 or r.random() < 0.2:
            named = [n for n, (k, s, _) in self.names.items()
                     if s == shape and (k == kind or kind == "lin" and k == "mvar")]
            if named and r.random() < 0.3:
                n = r.choice(named)
                return Node(n, [], *self.names[n], True)
            if kind == "lin" and r.random() < 0.4:
                return self.leaf("mvar", shape)
            return self.leaf(kind, shape)
        d = depth - 1
        if kind == "quad" and r.random() < 0.3:
            a, b = self.expr(d, "lin", shape), self.expr(d, "lin", self.sub_shape(shape))
            return self.binop("*", *r.sample([a, b], 2))
        op = r.choice(["+", "-", "+", "-", "neg", "*", "*", "/"])
        a = self.expr(d, kind, shape)
        if op == "neg":
            self.features.add(("neg", a.kind))
            return Node("(-{0})", [a], "lin" if a.kind == "mvar" else a.kind, a.shape, a.terms)
        if op in "+-":
            p = r.random()
            if p < 0.45:
                b = self.expr(d, r.choice([kind, "lin"]), self.sub_shape(shape))
            elif p < 0.75:
                b = self.dense(self.sub_shape(shape))
            else:
                b = self.number()
            return self.binop(op, *r.sample([a, b], 2))
        if op == "*":
            b = self.number() if r.random() < 0.5 else self.dense(self.sub_shape(shape))
            return self.binop("*", *r.sample([a, b], 2))
        b = self.number(True) if r.random() < 0.6 else self.dense(self.sub_shape(shape), True)
        return self.binop("/", a, b)

    def binop(self, op, a, b):
        ex = ("mvar", "lin", "quad")
        self.features.add((op, a.kind, b.kind))
        if op == "*" and a.kind in ex and b.kind in ex:
            kind, terms = "quad", a.terms * b.terms
        elif op == "/" and b.kind in ex:
            kind, terms = "nl", a.terms + b.terms
        elif "quad" in (a.kind, b.kind):
            kind, terms = "quad", a.terms + b.terms
        else:
            kind, terms = "lin", a.terms + b.terms
        return Node("({0} " + op + " {1})", [a, b], kind, bcast(a.shape, b.shape), terms)

    def tree(self, kind, shape, new=False):
        """An expression within the term cap; when `new`, one that an operator makes (a bare
        name would alias a leaf or an earlier result)."""
        def fits(n):
            return n.terms <= TERM_CAP and all(fits(k) for k in n.kids)
        for _ in range(30):
            node = self.expr(self.r.choice([1, 2, 2, 3, 3, 4]), kind, shape)
            if fits(node) and not (new and node.leaf):
                return node
        leaf = self.leaf(kind, shape)
        return Node("(-{0})", [leaf], "lin" if kind == "mvar" else kind, shape, leaf.terms)

    # ---- statements
    def statement(self):
        r = self.r
        shape = self.base if r.random() < 0.8 else self.sub_shape(self.base)
        targets = [n for n, (k, s, t) in self.names.items() if k in ("lin", "quad")]
        p = r.random()
        if targets and p < 0.3:
            v = r.choice(targets)
            k, s, t = self.names[v]
            op = r.choice(["+=", "-=", "*="])
            if op == "*=":
                node = self.number() if r.random() < 0.5 else self.dense(self.sub_shape(s))
                if k == "lin" and r.random() < 0.2:
                    node, k = self.tree("lin", self.sub_shape(s)), "quad"
            else:
                node = self.tree(r.choice(["lin", "quad"]), self.sub_shape(s))
                k = "quad" if node.kind == "quad" else k
            self.features.add((op, node.kind))
            self.names[v] = (k, s, t + node.terms)
            self.stmts.append((op, v, node))
            return
        v = f"V{len(self.stmts)}"
        if p < 0.5:
            a = self.tree(r.choice(["lin", "quad", "quad"]), shape)
            pb = r.random()
            if pb < 0.4:
                b = self.tree(r.choice(["lin", "quad"]), self.sub_shape(shape))
            elif pb < 0.7:
                b = self.dense(self.sub_shape(shape))
            else:
                b = self.number()
            sense = r.choice(["<=", ">=", "=="])
            a, b = r.sample([a, b], 2)
            self.features.add((sense, a.kind, b.kind))
            node = Node("({0} " + sense + " {1})", [a, b], "constr", shape, 0)
        elif p < 0.56:
            # the reflected division: nonlinear, so only ever the statement's result
            b = self.tree("lin", shape)
            a = self.number(True) if r.random() < 0.5 else self.dense(self.sub_shape(shape))
            node = self.binop("/", a, b)
        else:
            node = self.tree(r.choice(["lin", "quad"]), shape, new=True)
        self.names[v] = (node.kind, node.shape, node.terms)
        self.stmts.append(("=", v, node))

    # ---- source text
    def nested(self, node):
        return node.fmt if node.leaf else node.fmt.format(*[self.nested(k) for k in node.kids])

    def named(self, node, out, wrap, counter):
        """Lines that name and keep each intermediate of node, children first, as the nested
        form evaluates them; returns the text of node's own value."""
        if node.leaf:
            return node.fmt
        text = node.fmt.format(*[self.named(k, out, wrap, counter) for k in node.kids])
        t = f"_t{len(counter)}"
        counter.append(t)
        out += [f"{t} = {wrap.format(text)}", f"_K({t})"]
        return t

    def source(self, form):
        wrap = {"comprehension": "[{} for _ in _ONE][0]",
                "lambda": "(lambda: {})()"}.get(self.frame, "{}")
        body, counter = [], []
        for i, (op, target, node) in enumerate(self.stmts):
            # an in-place operator reads its target before its right side
            out = [] if op == "=" else [f"_o = {target}"]
            if form == "nested" or node.leaf:
                text = self.nested(node)
            elif op == "=":
                text = node.fmt.format(*[self.named(k, out, wrap, counter) for k in node.kids])
            else:
                text = self.named(node, out, wrap, counter)
            if op == "=":
                out.append(f"{target} = {wrap.format(text)}")
            else:
                out += [f"{target} {op} {wrap.format(text)}", f"_I({i}, {target} is _o)",
                        "del _o"]
            out.append(f"_S({i}, {target})")
            body += ["try:"] + ["    " + line for line in out] + \
                    ["except Exception as _e:", f"    _E({i}, _e)"]
            if self.frame == "generator":
                body.append("yield")
            elif self.frame == "coroutine":
                body.append("await _Tick()")
        body.append("_done(locals())")
        inner = ["    " + line for line in body]
        if self.frame == "module":
            return "\n".join(body)
        if self.frame == "class":
            return "\n".join(["class _C:"] + inner)
        if self.frame == "generator":
            return "\n".join(["def _g():"] + inner + ["_it = _g()", "for _ in _it:",
                                                      "    pass"])
        if self.frame == "coroutine":
            return "\n".join(["async def _a():"] + inner +
                             ["_c = _a()", "try:", "    while True:", "        _c.send(None)",
                              "except StopIteration:", "    pass"])
        return "\n".join(["def _f():"] + inner + ["_f()"])


class _Tick:
    """An awaitable that hands control back to whoever drives the coroutine."""

    def __await__(self):
        yield


# ---- building the leaves

def build_leaf(lf, x, y):
    rs = np.random.default_rng(lf.seed)
    shape, n = lf.shape, size_of(lf.shape)

    def pick(count):
        pool = x if rs.random() < 0.5 else y
        if rs.random() < 0.5 and count <= POOL:
            a = int(rs.integers(0, POOL - count + 1))
            return pool[a:a + count]
        return pool[rs.integers(0, POOL, count)]

    def coefs(count):
        return [float(c) for c in rs.choice(COEFS, count)]

    def consts(shape):
        return np.array(rs.choice(CONSTS, size_of(shape))).reshape(shape)

    if lf.kind == "mvar":
        return pick(n).reshape(shape)
    if lf.kind == "dense":
        v = rs.integers(-3, 4, n).astype(np.float64)
        if lf.recipe == "half":  # no zero: a divisor
            v[v == 0] = 4.0
            v /= 2
        elif lf.recipe == "special":
            v[rs.random(n) < 0.15] = np.nan
            v[rs.random(n) < 0.1] = -np.inf
            v[rs.random(n) < 0.2] = -0.0
        elif lf.recipe == "wide":
            v *= 10.0 ** rs.integers(-300, 300, n)
        if lf.recipe == "fortran":
            return np.asfortranarray(v.reshape(shape))
        if lf.recipe == "strided":
            return np.repeat(v, 2)[::2].reshape(shape)
        return v.reshape(shape)
    if lf.recipe == "compact":  # a 1-D product with a dense matrix stays compact
        k = int(rs.integers(1, 17))
        A = rs.choice([0.0, 0.0, 1.0, -2.0, 0.5, 3e-7], (n, k))
        return A @ pick(k) + consts(shape)
    if lf.recipe == "sum":
        # sums of 1 to 16 terms a cell, each made by the operators
        k = int(rs.integers(1, 17))
        if lf.kind == "lin":
            Z = pick(k * n).reshape((k,) + shape)
            return (Z * np.array(coefs(k * n)).reshape(Z.shape)).sum(0) + consts(shape)
        k = int(rs.integers(1, 13))
        Z1, Z2 = pick(k * n).reshape((k,) + shape), pick(k * n).reshape((k,) + shape)
        q = Z1 * Z2 * np.array(coefs(k * n)).reshape(Z1.shape)
        if rs.random() < 0.5:
            q = q + pick(k * n).reshape(Z1.shape) + consts(Z1.shape)
        return q.sum(0)
    # cells of 1 to 16 terms each, built one by one and copied in by assignment
    e = (zarvikpy.MLinExpr if lf.kind == "lin" else zarvikpy.MQuadExpr).zeros(shape)
    for idx in np.ndindex(*shape):
        k = int(rs.integers(1, 17))
        le = zarvikpy.LinExpr(float(rs.choice(CONSTS)))
        if lf.kind == "lin":
            le.addTerms(coefs(k), pick(k).tolist())
            e[idx] = le
            continue
        j = int(rs.integers(0, 5))
        le.addTerms(coefs(j), pick(j).tolist())
        q = zarvikpy.QuadExpr(le)
        q.addTerms(coefs(k), pick(k).tolist(), pick(k).tolist())
        e[idx] = q
    return e


# ---- looking at what the program made

def compact_parts(o, where):
    """What describe leaves out of a compact array: its constant and its matrix parts."""
    def mvar(X):
        return X.shape, [where.get(id(v)) for v in X._vararr.ravel()]

    def matrix(A):
        index = (A.row, A.col) if A.format == "coo" else (A.indices, A.indptr)
        return (type(A).__name__, A.shape, A.dtype.str, [repr(v) for v in A.data.tolist()],
                [i.tolist() for i in index])

    if isinstance(o, zarvikpy.VavoVidozo):
        return [compact_parts(o._lhs, where), compact_parts(o._rhs, where)]
    if isinstance(o, zarvikpy.MQuadExpr):
        quad = [(mvar(X), matrix(Q), mvar(Y)) for X, Q, Y in o._quadparts] \
            if o._is_compact else None
        return [quad, compact_parts(o._ndle, where)]
    if not isinstance(o, zarvikpy.MLinExpr) or not o._is_compact:
        return None
    c = o._const
    return (c.shape, c.dtype.str, c.strides, c.flags.c_contiguous, c.flags.writeable,
            [repr(v) for v in c.ravel().tolist()],
            [(matrix(A), mvar(X)) for A, X in o._matmulparts])


def owned(o):
    """The ids of the cell arrays, cells and term lists of o: what an in-place operator on o
    may change, and so what nothing else may hold. (A compact array's parts are shared
    read-only with the results made of it.)"""
    if isinstance(o, zarvikpy.VavoVidozo):
        return owned(o._lhs) + owned(o._rhs)
    out, arr = [], None
    if isinstance(o, zarvikpy.MQuadExpr):
        out = owned(o._ndle)
        arr = None if o._is_compact else o._qearr
    elif isinstance(o, zarvikpy.MLinExpr):
        arr = None if o._is_compact else o._learr
    if arr is None:
        return out
    out.append(id(arr))
    for c in arr.flat:
        out.append(id(c))
        if isinstance(c, zarvikpy.QuadExpr):
            out += [id(c._qcoeffs), id(c._qvars1), id(c._qvars2)]
            c = c._linexpr
            out.append(id(c))
        out += [id(c._coeffs), id(c._vars)]
    return out


ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def failure(e):
    if isinstance(e, NameError):
        # a name an earlier failure left unbound: worded by the kind of scope that reads it,
        # which a lambda or comprehension of the named form may change
        return "unbound", re.search(r"'(\w+)'", str(e)).group(1)
    return type(e).__name__, ADDRESS.sub("0x", str(e))


def run(prog, form):
    """Runs one form of prog on a model of its own; returns what it saw."""
    m, (x, y) = model_with((POOL,), (POOL,))
    where = {id(v): (n, i) for n, a in (("x", x), ("y", y)) for i, v in enumerate(a._vararr.flat)}

    def look(o):
        # as text: floats by repr, so that signed zeros and NaNs compare too
        return repr((describe(o, x, y), compact_parts(o, where)))

    leaves = {lf.name: build_leaf(lf, x, y) for lf in prog.leaves}
    before = {n: look(v) for n, v in leaves.items()}
    seen, kept, held, final = [], [], [], {}

    def kept_one(t):
        kept.append((t, look(t)))

    def statement_done(i, v):
        held.append(v)  # so that no later object takes its id
        seen.append((i, look(v)))

    G = dict(leaves, np=np, _ONE=(0,), _Tick=_Tick, _K=kept_one, _S=statement_done,
             _I=lambda i, same: seen.append((i, "same object", same)),
             _E=lambda i, e: seen.append((i, "raised", *failure(e))),
             _done=lambda ns: final.update((k, v) for k, v in ns.items() if k[:1] == "V"))
    code = compile(prog.source(form), f"<seed {prog.seed}, {form}>", "exec")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(code, G)
    ours = {id(o) for o in held} | {id(o) for o in leaves.values()}
    holders = {}
    for n, o in [*final.items(), *leaves.items(),
                 *((f"_K #{j}", t) for j, (t, _) in enumerate(kept) if id(t) not in ours)]:
        for i in set(owned(o)):
            holders.setdefault(i, []).append(n)
    out = {
        "statements": seen,
        "final": {k: look(final[k]) for k in sorted(final)},
        "warnings": [(w.category.__name__, str(w.message)) for w in caught],
        # an intermediate that is a program's name itself may change with it
        "kept changed": [j for j, (t, s) in enumerate(kept) if id(t) not in ours and look(t) != s],
        "leaves changed": [n for n, v in leaves.items() if look(v) != before[n]],
        "shared": sorted({tuple(h) for h in holders.values() if len(h) > 1}),
    }
    G.clear()
    del held, kept, final, leaves
    m.dispose()
    return out


@pytest.mark.parametrize("seed", range(SEEDS))
def test_dying_intermediates_give_what_kept_ones_give(seed):
    prog = Program(seed)
    dying, kept = run(prog, "nested"), run(prog, "named")
    where = f"\n--- nested form:\n{prog.source('nested')}\n--- named form:\n" \
            f"{prog.source('named')}"
    assert kept["kept changed"] == [], "a kept intermediate changed" + where
    assert dying["leaves changed"] == kept["leaves changed"] == [], "a leaf changed" + where
    for form in (dying, kept):
        assert form["shared"] == [], "a result shares cells with another object" + where
    diff = first_difference(dying, kept)
    assert diff is None, diff + where


def test_the_seeds_cover_every_operator_operand_and_frame():
    """The random programs of the fixed seeds reach each case the test is meant to guard."""
    seen = set()
    for seed in range(SEEDS):
        seen |= Program(seed).features
    others = ["float", "np scalar", "0-d", "dense"]
    want = {("frame", f) for f in FRAMES} | {("shape", s) for s in SHAPES}
    want |= {(op, k) for op in ("+=", "-=") for k in ("lin", "quad")} | {("*=", "float")}
    want |= {("neg", k) for k in ("mvar", "lin", "quad")}
    want |= {("leaf", k, r) for k in ("lin", "quad") for r in ("sum", "cells")}
    want.add(("leaf", "lin", "compact"))
    for e in ("lin", "quad"):
        for o in others:
            want |= {(op, e, o) for op in "+-*/"} | {(op, o, e) for op in "+-*"}
        want |= {(op, e, f) for op in "+-" for f in ("mvar", "lin", "quad")}
    want |= {("/", o, "lin") for o in ("float", "dense")}
    want |= {("*", a, b) for a in ("mvar", "lin") for b in ("mvar", "lin")}
    missing = want - seen
    # a comparison of each sense with a linear and a quadratic operand on either side
    for sense in ("<=", ">=", "=="):
        for k in ("lin", "quad"):
            missing |= {(sense, k, "left")} - {(t[0], t[1], "left") for t in seen}
            missing |= {(sense, k, "right")} - {(t[0], t[2], "right") for t in seen
                                                  if len(t) == 3}
    assert missing == set()


@pytest.mark.parametrize("a, b, want", [
    ({"p": 1, "q": [2.0]}, {"q": [2.0], "p": 1}, None),  # dicts are equal in any order
    ({"p": 1}, {"p": 1, "q": 2}, "result: keys only in the first [], only in the second ['q']"),
    (("ab", [1]), ("ab", [1]), None),
    ("ab", "ab$x", "result at 2: ...ab\n != ...ab$x"),
    ("ab$x", "ab", "result at 2: ...ab$x\n != ...ab"),
    ("axc", "abc", "result at 1: ...axc\n != ...abc"),
    ([1, {"k": (2, 3)}], [1, {"k": (2, 4)}], "result[1].k[1]: 3 != 4"),
    ([1], (1,), "result: [1] != (1,)"),
    ([1, 2], [1], "result: 2 items != 1: [1, 2] != [1]"),
])
def test_first_difference_says_where_two_results_part(a, b, want):
    assert first_difference(a, b) == want
