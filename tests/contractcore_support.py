"""Child side of the contract-core test: loads the package with the stand-in core or with a core
whose LinExpr and QuadExpr have the contract's fields alone (zarvikpy._contractcore), runs the
cases and prints each result in a canonical form, one JSON line per case.

Modes: "standin" loads the package as built; "contract" swaps the test core in before the
matrix module loads; "holder" does that too, with a utility module whose `_ptr` unwraps a holder
class of its own and a core that publishes no element table."""
import gc
import importlib.util
import json
import sys
import types
import weakref

# Cases whose results must be the stand-in's; the cycle cases must collect in every mode.
COMPARED = ("sub", "sums", "scaling", "negation", "products", "inplace", "comparisons",
            "zeros", "copy", "clear", "sum", "indexing", "assignment", "cell_reads", "values",
            "freeing", "keymap", "model")
CYCLES = ("cycle_sub", "cycle_zeros", "cycle_mul")
CASES = ("types",) + COMPARED + CYCLES


# ---- the test core's semantics: the stand-in's, through conversions both ways

class _Semantics:
    """Gives the test core's types the stand-in's behaviour: each call converts the test
    objects among its operands to stand-in ones, runs the stand-in's method and writes their
    state back (lists in place), then converts a stand-in result to a new test object."""

    def __init__(self, cc, standin):
        self.CL, self.CQ = cc.LinExpr, cc.QuadExpr
        self.SL, self.SQ = standin.LinExpr, standin.QuadExpr
        self.Var, self.NLExpr = standin.Var, standin.NLExpr

    def bridge(self):
        return _Bridge(self)

    def delegate(self, orig):
        def method(*args, **kw):
            b = self.bridge()
            r = orig(*[b.down(a) for a in args], **{k: b.down(v) for k, v in kw.items()})
            return b.up(r)
        method.__name__ = getattr(orig, "__name__", "method")
        return method

    def init(self, standin_type):
        def __init__(self_, *args, **kw):
            if not args and not kw:
                return  # new objects are empty already
            b = self.bridge()
            s = standin_type(*[b.down(a) for a in args], **{k: b.down(v) for k, v in kw.items()})
            b.up(None)
            b.put(self_, s)
        return __init__

    def compare(self, sense):
        def op(a, b):
            from zarvikpy._pendcons import VavoVidozo
            from zarvikpy._util import _isscalar
            if not (isinstance(b, (self.Var, self.CL, self.CQ, self.NLExpr)) or _isscalar(b)):
                return NotImplemented
            return VavoVidozo(a, sense, b)
        return op

    def install(self, ZVK):
        Var = self.Var
        senses = {"__le__": ZVK.LESS_EQUAL, "__ge__": ZVK.GREATER_EQUAL, "__eq__": ZVK.EQUAL}
        arithmetic = ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
                      "__truediv__", "__rtruediv__", "__pow__", "__rpow__", "__neg__")
        for ours, theirs in ((self.CL, self.SL), (self.CQ, self.SQ)):
            for name, value in vars(theirs).items():
                if not name.startswith("__") and callable(value):
                    setattr(ours, name, self.delegate(getattr(theirs, name)))
            for name in arithmetic + ("__iadd__", "__isub__", "__repr__", "__str__"):
                setattr(ours, name, self.delegate(getattr(theirs, name)))
            for name, sense in senses.items():
                setattr(ours, name, self.compare(sense))
            ours.__init__ = self.init(theirs)
            ours.__hash__ = None
        # A core's variables make its own expressions.
        for name in arithmetic:
            setattr(Var, name, self.delegate(getattr(Var, name)))
        for name, sense in senses.items():
            setattr(Var, name, self.compare(sense))


class _Bridge:
    """The conversions of one call; each test object maps to one stand-in object."""

    def __init__(self, sem):
        self.sem = sem
        self.pairs = {}  # id(test object) -> (test object, stand-in object)
        self.back = {}   # id(stand-in object) -> test object

    def down(self, o):
        sem = self.sem
        if not isinstance(o, (sem.CL, sem.CQ)):
            return o
        hit = self.pairs.get(id(o))
        if hit:
            return hit[1]
        if isinstance(o, sem.CQ):
            s = sem.SQ()
            self._pair(o, s)
            self._fill_lin(s._linexpr, o._linexpr)
            self._pair(o._linexpr, s._linexpr)
            for f in ("_qcoeffs", "_qvars1", "_qvars2"):
                getattr(s, f).extend(getattr(o, f))
        else:
            s = sem.SL()
            self._pair(o, s)
            self._fill_lin(s, o)
        return s

    def _pair(self, o, s):
        self.pairs[id(o)] = (o, s)
        self.back[id(s)] = o

    def _fill_lin(self, s, o):
        s._constant = o._constant
        s._coeffs.extend(o._coeffs)
        s._vars.extend(o._vars)
        if o._pending is not None:
            s._pending = self.down(o._pending)

    def up(self, r):
        """Writes every converted object back, then gives the result as a test object."""
        for o, s in list(self.pairs.values()):
            self.put(o, s)
        return self.fresh(r)

    def fresh(self, r):
        sem = self.sem
        if id(r) in self.back:
            return self.back[id(r)]
        if isinstance(r, sem.SQ):
            o = sem.CQ.__new__(sem.CQ)
            self.put(o, r)
            return o
        if isinstance(r, sem.SL):
            o = sem.CL.__new__(sem.CL)
            self.put(o, r)
            return o
        return r

    def put(self, o, s):
        if isinstance(o, self.sem.CQ):
            self.put(o._linexpr, s._linexpr)
            for f in ("_qcoeffs", "_qvars1", "_qvars2"):
                getattr(o, f)[:] = getattr(s, f)
            return
        o._constant = s._constant
        o._coeffs[:] = s._coeffs
        o._vars[:] = s._vars
        o._pending = self.fresh(s._pending)


# ---- loading

class Holder:
    """A holder of the tests' own: `_ptr` unwraps it to what it holds."""
    __slots__ = ("_held",)


def _holder_classes(util):
    class ModelHolder(Holder):
        __slots__ = ()

        def __init__(self, name=""):
            self._held = util.CModel(name)

        @property
        def address(self):
            return self._held.address

        def dispose(self):
            self._held.dispose()

    class EnvHolder(Holder):
        __slots__ = ()

        def __init__(self):
            self._held = util.CEnv()

    return ModelHolder, EnvHolder


def _copy_module(mod, drop=()):
    new = types.ModuleType(mod.__name__)
    new.__dict__.update({k: v for k, v in vars(mod).items()
                         if k != "__name__" and k not in drop})
    return new


def load(mode):
    """The package, loaded for `mode`."""
    if mode == "standin":
        import zarvikpy
        return zarvikpy
    # The package object without its body, so that the outside modules load first.
    spec = importlib.util.find_spec("zarvikpy")
    pkg = types.ModuleType("zarvikpy")
    pkg.__path__ = spec.submodule_search_locations
    pkg.__file__ = spec.origin
    sys.modules["zarvikpy"] = pkg
    import zarvikpy._core as standin
    import zarvikpy._contractcore as cc
    import zarvikpy._util as util
    import zarvikpy._zvk as zvk

    core = _copy_module(standin, drop=("LinExpr", "QuadExpr", "__capi__"))
    core.LinExpr, core.QuadExpr = cc.LinExpr, cc.QuadExpr
    table = dict(getattr(standin, "__capi__", {}))
    if mode == "holder":
        table.pop("_elementtype", None)
    if table:
        core.__capi__ = table
    _Semantics(cc, standin).install(zvk.ZVK)
    sys.modules["zarvikpy._core"] = pkg._core = core

    holders = None
    if mode == "holder":
        # The stand-in model takes its holder class by name when it loads, and its compiled
        # part when elements are first made: it gets the tests' holders then, after the
        # system's modules have loaded against a utility module that has no holder classes.
        import zarvikpy._model as model
        holders = _holder_classes(util)
        mine = _copy_module(util, drop=("CModel", "CEnv", "__capi__"))
        mine.__capi__ = dict(util.__capi__, _ptr=cc.holder_ptr(Holder, util.__capi__["_ptr"]))
        sys.modules["zarvikpy._util"] = pkg._util = mine
        model.CModel = holders[0]

    init = spec.origin
    with open(init) as f:
        exec(compile(f.read(), init, "exec"), pkg.__dict__)
    if holders:
        mine.CModel, mine.CEnv = holders
    return pkg


# ---- canonical results

class Canon:
    """A JSON form of a result: expressions field by field, every expression and list numbered
    by first sight (so sharing shows), variables by their place in the fixture's arrays. In the
    test core's modes also what the contract promises of every expression it meets."""

    def __init__(self, zx, labels, contract):
        self.zx, self.labels, self.contract = zx, labels, contract
        self.seen = {}
        self.keep = []  # what was numbered stays alive, so no id is reused
        import zarvikpy._contractcore as cc
        self.cc = cc

    def num(self, o):
        if id(o) not in self.seen:
            self.seen[id(o)] = len(self.seen)
            self.keep.append(o)
        return self.seen[id(o)]

    def flags(self, o, lists):
        """What the contract promises of an expression of the test core."""
        out = []
        if not self.contract:
            return out
        if not gc.is_tracked(o) or not all(gc.is_tracked(x) for x in lists
                                           if isinstance(x, list)):
            out.append("untracked")
        if isinstance(o, self.cc.QuadExpr) and not self.cc.reserved_intact(o):
            out.append("reserved field written")
        return out

    def terms(self, lst, item):
        if type(lst) is not list:
            return ["not a list", type(lst).__name__]
        return [self.num(lst), [item(v) for v in lst]]

    def coeff(self, c):
        return repr(c) if type(c) is float else f"{type(c).__name__} {c!r}"

    def var(self, v):
        return self.labels.get(id(v), f"{type(v).__name__} {v!r}")

    def __call__(self, o):
        zx = self.zx
        np = sys.modules["numpy"]
        core = sys.modules["zarvikpy._core"]
        t = type(o)
        if o is None or t in (bool, int, str):
            return o
        if t is float:
            return repr(o)
        if t is zx.Var:
            return self.var(o)
        if t is core.LinExpr:
            lists = (o._coeffs, o._vars)
            return {"LinExpr": [self.num(o), repr(o._constant), self.terms(o._coeffs, self.coeff),
                                self.terms(o._vars, self.var), self(o._pending),
                                *self.flags(o, lists)]}
        if t is core.QuadExpr:
            lists = (o._qcoeffs, o._qvars1, o._qvars2)
            return {"QuadExpr": [self.num(o), self(o._linexpr),
                                 self.terms(o._qcoeffs, self.coeff),
                                 self.terms(o._qvars1, self.var), self.terms(o._qvars2, self.var),
                                 *self.flags(o, lists)]}
        if t is zx.MLinExpr:
            if o._is_compact:
                return {"MLinExpr compact": [list(o.shape), self(o._const)]}
            return {"MLinExpr": self(o._learr)}
        if t is zx.MQuadExpr:
            return {"MQuadExpr": [self(o._ndle),
                                  self(o._qearr) if o._qearr is not None else "compact"]}
        if t is zx.MVar:
            return {"MVar": self(o._vararr)}
        if t is zx.VavoVidozo:
            return {"VavoVidozo": [self(o._lhs), self(o._sense), self(o._rhs)]}
        if t in (list, tuple):
            return [self(v) for v in o]
        if t is dict:
            return {k: self(v) for k, v in o.items()}
        if t is np.ndarray:
            if o.dtype == object:
                return {"array": [list(o.shape), [self(v) for v in o.reshape(-1)]]}
            values = [repr(v) for v in o.reshape(-1).tolist()]
            return {"array": [list(o.shape), str(o.dtype), values]}
        if isinstance(o, (np.floating, np.integer)):
            return f"{type(o).__name__} {o!r}"
        return f"{t.__module__}.{t.__qualname__}"


# ---- the cases

class Fixture:
    def __init__(self, zx):
        self.zx = zx
        self.m = zx.Model()
        self.x = self.m.addMVar((2, 3))
        self.y = self.m.addMVar((2, 3))
        self.m.update()
        self.labels = {}
        for name, a in (("x", self.x), ("y", self.y)):
            for idx, v in enumerate(a._vararr.reshape(-1)):
                self.labels[id(v)] = f"{name}{idx}"


def _cycle(zx, make):
    """Whether a cycle through a list of a kernel-made cell goes at a collection."""
    e = make()
    cells = e._qearr if isinstance(e, zx.MQuadExpr) else e._learr
    cell = cells[0, 0]
    lists = [x for x in gc.get_referents(cell) if isinstance(x, list)]
    if not lists:
        return "no list among the cell's referents"

    class Ring:
        pass
    ring = Ring()
    ring.cell = cell
    lists[0].append(ring)
    watch = weakref.ref(ring)
    del e, cells, cell, lists, ring
    gc.collect()
    return watch() is None


def run_case(name, zx, F, contract):
    import numpy as np
    x, y = F.x, F.y
    MLinExpr, MQuadExpr = zx.MLinExpr, zx.MQuadExpr
    LinExpr, QuadExpr = zx.LinExpr, zx.QuadExpr
    if name not in ("types", "freeing") and not name.startswith("cycle"):
        cell = (x + 2 * y - 1)._learr[1, 1]  # a kernel-made cell as a scalar operand
    if name == "types":
        core = sys.modules["zarvikpy._core"]
        return {**{t.__name__: [t.__module__, t.__basicsize__, t is getattr(zx, t.__name__)]
                   for t in (core.LinExpr, core.QuadExpr)},
                "holder": type(F.m._cmodel).__name__}
    if name == "sub":
        e = x - y
        return [e, x, y]
    if name == "sums":
        e = x - y
        return [e, x + y, 2 * x + 1, 3 - x, x - 2.5, x + np.arange(6.0).reshape(2, 3),
                e + x, x + e, e + e, e - e, e + 1, 1 - e, e - y[0], e + cell, cell + e,
                e + x._vararr[0, 1], e + LinExpr(2.0), e]
    if name == "scaling":
        e = x - y + 4
        return [2.0 * e, e * 3, e * np.arange(1.0, 7.0).reshape(2, 3), e / 4, 0 * e, e, 2 * x,
                x * np.array([1.0, -2.0, 0.5])]
    if name == "negation":
        e, q = x - y + 1, x * y + x
        return [-x, -e, -q, +e, e, q]
    if name == "products":
        e, f = x + 1, y - 2
        q = x * y
        return [q, x * x, e * f, (x - y) * (x + y), e * y, x * f, 2 * q, q * 3, q / 2, q + x,
                x + q, q + e, e + q, q + q, q - 1, 1 - q, q - q, q + cell, e, f]
    if name == "inplace":
        e = x - y
        e += x
        e -= 2 * y
        e += 3.0
        e += cell
        e *= 2
        q = x * y
        q += x
        q += x * y
        q -= 1
        q *= 0.5
        return [e, q, cell]
    if name == "comparisons":
        e, q = x - y, x * y
        return [e <= 1, x >= y, q == 2, e >= q, e <= np.arange(6.0).reshape(2, 3), x <= e,
                1 >= e, e, q]
    if name == "zeros":
        z, zq = MLinExpr.zeros((2, 3)), MQuadExpr.zeros((2, 3))
        z2, zq2 = MLinExpr.zeros((2, 3)), MQuadExpr.zeros((3, 2))
        z2 += x
        zq2 += x.T * y.T
        return [z, zq, MLinExpr.zeros(()), MQuadExpr.zeros((0, 2)), z2, zq2]
    if name == "copy":
        e, q = x - y + 1, x * y + x
        c, qc = e.copy(), q.copy()
        c += 1
        c += x
        qc += x * y
        qc += 2
        return [e, q, c, qc]
    if name == "clear":
        e, q = x - y + 1, x * y + x
        kept = e._learr[0, 0]
        e.clear()
        q.clear()
        return [e, q, kept]
    if name == "sum":
        e, q = x - y + 1, x * y + 2 * x
        return [e.sum(), e.sum(axis=0), e.sum(axis=1), q.sum(), q.sum(axis=0), q.sum(1), x.sum(),
                e, q]
    if name == "indexing":
        e, q = x - y, x * y + y
        return [e[0], e[:, 1], e[1, 2], e[[1, 0]], e[0, ::2], e[np.array([[True, False, True],
                                                                          [False, True, False]])],
                q[1], q[0, 2], q[:, [2, 0]], e, q]
    if name == "assignment":
        e, q = x - y, x * y
        e[0, 1] = x[1, 1]
        e[1] = 5.0
        e[:, 0] = y[:, 0] + 1
        e[0, 2] = cell
        e[1, 1:] = x[0, 1:] - y[0, 1:]
        q[0, 0] = 7.0
        q[1] = x[1] * y[1] + 2
        q[0, 1] = x[0, 1] + 2
        q[0, 2] = cell
        return [e, q, cell]
    if name == "cell_reads":
        e, q = 2 * x - y + 3, x * y + x - 1
        c, qc = e._learr[0, 1], q._qearr[1, 2]
        lin = qc.getLinExpr()
        return [c.size(), c.getConstant(), c.getVar(1), c.getCoeff(0), str(c), repr(c), c.copy(),
                LinExpr(c), qc.size(), str(qc), qc.copy(), QuadExpr(qc), lin is qc._linexpr,
                q._ndle._learr[1, 2], c, qc, [le for le in e._learr.flat]]
    if name == "values":
        F.m._load_solution([0.5 * i - 1 for i in range(12)])
        e, q = 2 * x - y + 3, x * y + x - 1
        return [e.getValue(), q.getValue(), x.X, e._learr[1, 0].getValue(),
                q._qearr[0, 1].getValue()]
    if name == "freeing":
        gc.collect()
        before = sys.modules["zarvikpy._contractcore"].live()
        made = [x - y, x * y, MLinExpr.zeros((2, 3)), MQuadExpr.zeros((2, 3)), (x - y)[0],
                (x * y + x)[:, 1], (x - y).sum(axis=0), 2 * (x - y) + 1]
        del made
        gc.collect()
        return sys.modules["zarvikpy._contractcore"].live() - before if contract else 0
    if name == "keymap":
        d = zx.dododirod({(i, j): x._vararr[i, j] for i in range(2) for j in range(3)})
        le = zx.dododirod({(i, j): (x - y)._learr[i, j] for i in range(2) for j in range(3)})
        qe = zx.dododirod({(i, j): (x * y)._qearr[i, j] for i in range(2) for j in range(3)})
        return [d.sum(), d.sum(0, "*"), d.sum(5, "*"), d.prod({(0, 0): 2.0, (1, 2): -1.0}),
                d.prod({k: 0.5 for k in d}), le.sum(), le.prod({(0, 1): 3.0}), qe.sum(),
                qe.sum("*", 2), type(d.sum()).__name__]
    if name == "model":
        m = F.m
        x.setAttr("UB", np.arange(1.0, 7.0).reshape(2, 3))
        c = m.addConstr(x - y <= np.arange(6.0).reshape(2, 3))
        qc = m.addConstr(x * y + x <= 4.0)
        m.update()
        return [x.getAttr("LB"), x.UB, c.getAttr("RHS"), c.RHS, qc.getAttr("QCRHS"),
                m.getAttr("NumConstrs"), m.NumVars, m.getAttr("NumQConstrs")]
    if name == "cycle_sub":
        return _cycle(zx, lambda: x - y)
    if name == "cycle_zeros":
        return _cycle(zx, lambda: MLinExpr.zeros((2, 3)))
    if name == "cycle_mul":
        return _cycle(zx, lambda: x * y)
    raise ValueError(f"no case {name}")


def main(mode, names):
    zx = load(mode)
    contract = mode != "standin"
    zx.MLinExpr._keep_compact = 0
    zx.MQuadExpr._keep_compact = 0
    F = Fixture(zx)
    print("READY", flush=True)
    for name in names:
        canon = Canon(zx, F.labels, contract)
        try:
            out = {"result": canon(run_case(name, zx, F, contract))}
        except Exception as exc:
            out = {"error": f"{type(exc).__name__}: {exc}"}
        del canon
        # Whatever the case made goes now, so that a crash while freeing is its own.
        gc.collect()
        print("CASE " + json.dumps({"case": name, **out}), flush=True)
