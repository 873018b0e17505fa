"""zarvikpy builders for the peer comparison: lqcp-N and fac-N in the package's public
numpy-style API, as a user writes them.

The harness (its README) imports this module as `b_zarvik` from the folder `make bench-peers`
names; `import models` gives the harness's model definitions there, and the project's own
(benchmarks/models.py, the same models) when bench_model_build.py runs the builders. Each build
tries every step; a step whose operator the package does not offer yet is listed by name and the
build is reported unsupported (never stood in for by private members).

Variants: "zarvikpy" builds lqcp from the scipy matrix over the variables side by side
(`A @ hstack((y.reshape(-1), u)) == b`) and fac from array slices; "zarvikpy-slice" builds
lqcp's rows from array slices of y as the equations read.
Phases: vars, matrix (the scipy assembly, lqcp), expr, addConstr, objective, update.
"""
import os
import re
import sys

_root = os.environ.get("ZVK_PKG_ROOT")
if _root and _root not in sys.path:
    sys.path.insert(0, _root)

import numpy as np  # noqa: E402

import zarvikpy as zx  # noqa: E402
from zarvikpy import ZVK  # noqa: E402

import models  # noqa: E402


class Unsupported(Exception):
    """A step the package cannot express yet."""


# The package's classes by the names the interpreter's messages give them.
_OUR_TYPES = {v.__name__ for v in vars(zx).values()
              if isinstance(v, type) and v.__module__.startswith("zarvikpy")}
# What the interpreter says when every operand's method for an operator returned
# NotImplemented (or an operand has none); the group names the operand types.
_NO_OPERATOR = re.compile(r"(?:unsupported operand type\(s\) for [^:]+: "
                          r"|bad operand type for unary [^:]+: "
                          r"|'[^']+' not supported between instances of )"
                          r"('\w+'(?: and '\w+')?)")


def _missing_operator(exc):
    """Whether exc says that the package lacks an operator or method that the build's own code
    applied: the interpreter's TypeError for operand types of which one is the package's, or
    an AttributeError for a name that the package, or the package's class (of the object),
    does not define at all. Either is raised right in this module's code; raised deeper down,
    in the package or in what it calls, the same exception is a fault."""
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    if code.co_filename != __file__:
        return False
    if type(exc) is TypeError:
        m = _NO_OPERATOR.fullmatch(str(exc))
        return bool(m) and any(t in _OUR_TYPES for t in re.findall(r"'(\w+)'", m.group(1)))
    if type(exc) is AttributeError and exc.name in code.co_names:
        owner = exc.obj if exc.obj is zx or isinstance(exc.obj, type) else type(exc.obj)
        ours = owner is zx or owner.__module__.startswith("zarvikpy")
        return ours and not hasattr(owner, exc.name)
    return False


class _Steps:
    """Runs the steps of one build, collecting those whose operator is missing; any other
    exception is a fault and propagates."""

    def __init__(self):
        self.missing = []

    def __call__(self, what, fn):
        try:
            return fn()
        except (TypeError, AttributeError) as exc:
            if not _missing_operator(exc):
                raise
            self.missing.append(f"{what}: {type(exc).__name__}: {exc}")
            return None

    def add(self, m, what, fn):
        """m.addConstr(fn()), as one step."""
        return self(what, lambda: m.addConstr(fn()))

    def finish(self):
        if self.missing:
            raise Unsupported("; ".join(self.missing))


def _lqcp_objective(m, y, u, N, steps):
    _, _, _, yt, wy, wu = models.lqcp_constants(N)

    def objective():
        r = y[N, :] - yt
        return (wy * r) @ r + (wu * u) @ u

    expr = steps("objective (wy * (y[N, :] - yt)) @ (y[N, :] - yt) + (wu * u) @ u", objective)
    if expr is not None:
        steps("Model.setObjective", lambda: m.setObjective(expr, ZVK.MINIMIZE))


def _update(m, steps, mark):
    """The last step: reported unsupported when any step was, else the model's update."""
    steps.finish()
    m.update()
    mark("update")


def _lqcp_finish(m, y, u, N, steps, mark):
    mark("addConstr")
    _lqcp_objective(m, y, u, N, steps)
    mark("objective")
    _update(m, steps, mark)


def _lqcp_vars(N):
    m = zx.Model()
    y = m.addMVar((N + 1, N + 1), lb=0.0, ub=1.0)
    u = m.addMVar(N, lb=-1.0, ub=1.0)
    return m, y, u


def lqcp_matrix(N, mark):
    steps = _Steps()
    m, y, u = _lqcp_vars(N)
    mark("vars")
    A, b = models.lqcp_matrix(N)
    mark("matrix")
    # A's columns are y row-major, then u: one product over the variables side by side
    e = steps("A @ hstack((y.reshape(-1), u))", lambda: A @ zx.hstack((y.reshape(-1), u)))
    mark("expr")
    c = steps.add(m, "addConstr(e == b)", lambda: e == b) if e is not None else None
    _lqcp_finish(m, y, u, N, steps, mark)
    return m, c


def lqcp_slice(N, mark):
    steps = _Steps()
    dx, dt, h2, _, _, _ = models.lqcp_constants(N)
    m, y, u = _lqcp_vars(N)
    mark("vars")

    def pde():
        lap_i = y[:-1, :-2] - 2 * y[:-1, 1:-1] + y[:-1, 2:]
        lap_n = y[1:, :-2] - 2 * y[1:, 1:-1] + y[1:, 2:]
        return (y[1:, 1:-1] - y[:-1, 1:-1]) / dt - 0.5 * (lap_i + lap_n) / h2 == 0

    steps.add(m, "pde: slice arithmetic (MVar -, scalar *, /) == 0", pde)
    steps.add(m, "ic: y[0, :] == 0", lambda: y[0, :] == 0)
    steps.add(m, "bc1: y[1:, 2] - 4 * y[1:, 1] + 3 * y[1:, 0] == 0",
              lambda: y[1:, 2] - 4 * y[1:, 1] + 3 * y[1:, 0] == 0)
    steps.add(m, "bc2: (y[1:, N-2] - 4 y[1:, N-1] + 3 y[1:, N]) / (2 dx) + y[1:, N] - u == 0",
              lambda: (y[1:, N - 2] - 4 * y[1:, N - 1] + 3 * y[1:, N]) / (2 * dx)
              + y[1:, N] - u == 0)
    _lqcp_finish(m, y, u, N, steps, mark)
    return m, None


def fac(N, mark):
    steps = _Steps()
    F = N
    P = (N + 1) ** 2
    M = models.M_FAC
    xi, yj = models.fac_points(N)
    m = zx.Model()
    y = m.addMVar((F, 2), lb=0.0, ub=1.0)
    s = m.addMVar((P, F), lb=0.0)
    z = m.addMVar((P, F), vtype=ZVK.BINARY)
    r1 = m.addMVar((P, F), lb=-np.inf)
    r2 = m.addMVar((P, F), lb=-np.inf)
    d = m.addVar(lb=-np.inf)
    mark("vars")
    ones = np.ones((1, F))
    steps.add(m, "assign: z.sum(axis=1) == 1", lambda: z.sum(axis=1) == 1)
    steps.add(m, "rhs: s - d + M * z == M", lambda: s - d + M * z == M)
    steps.add(m, "k1: r1 + y[:, 0] == xi[:, None] * ones",
              lambda: r1 + y[:, 0] == xi[:, None] * ones)
    steps.add(m, "k2: r2 + y[:, 1] == yj[:, None] * ones",
              lambda: r2 + y[:, 1] == yj[:, None] * ones)
    mark("addConstr")
    steps.add(m, "quad: r1 * r1 + r2 * r2 <= s * s (quadratic constraint array)",
              lambda: r1 * r1 + r2 * r2 <= s * s)
    mark("qconstr")
    steps("Model.setObjective(d)", lambda: m.setObjective(d, ZVK.MINIMIZE))
    mark("objective")
    _update(m, steps, mark)
    return m, None


def count(result):
    m = result[0]
    return {"vars": int(m.NumVars), "rows": int(m.NumConstrs), "cones": int(m.NumQConstrs)}


def _library():
    import ctypes as C

    return C.CDLL(os.path.join(os.path.dirname(zx.__file__), "libzarvik120.so"))


def _rows_differ(lib, m, A):
    """The largest coefficient difference between the model's linear rows and the CSR matrix
    A, or a text saying where they differ."""
    import ctypes as C

    A = A.tocsr()
    n, ind, val = C.c_int(), (C.c_int * 16)(), (C.c_double * 16)()
    worst = 0.0
    for i in range(A.shape[0]):
        rc = lib.ZVKgetconstrrow(C.c_void_p(m._cmodel.address), i, C.byref(n), ind, val, 16)
        if rc != 0:
            return f"row {i}: library error {rc}"
        got = {ind[k]: val[k] for k in range(n.value)}
        lo, hi = A.indptr[i], A.indptr[i + 1]
        want = dict(zip(A.indices[lo:hi].tolist(), A.data[lo:hi].tolist()))
        if set(got) != set(want):
            return f"row {i}: columns differ"
        worst = max([worst] + [abs(got[k] - want[k]) for k in want])
    return worst


def _rows_match(N):
    """lqcp-8's rows read back from the library, against the scipy matrix."""
    try:
        m, c = lqcp_matrix(N, lambda _name: None)
    except Unsupported as exc:
        return True, f"not built: {exc}"
    A, b = models.lqcp_matrix(N)
    worst = _rows_differ(_library(), m, A)
    if isinstance(worst, str):
        return False, worst
    return worst < 1e-9 and np.allclose(c.RHS.ravel(), b), f"max coefficient difference {worst:.2e}"


def _fac_match(N):
    """fac-3's rows and cones read back from the library, against the scipy matrices: every
    cone (s, r1, r2) as the quadratic constraint r1^2 + r2^2 - s^2 <= 0."""
    import ctypes as C

    try:
        m, _ = fac(N, lambda _name: None)
    except Unsupported as exc:
        return True, f"not built: {exc}"
    lib = _library()
    A, b = models.fac_matrix(N)
    worst = _rows_differ(lib, m, A)
    if isinstance(worst, str):
        return False, worst
    rhs = np.array([c.RHS for c in m.getConstrs()])
    if not np.allclose(rhs, b):
        return False, "right-hand sides differ"
    K = models.fac_cones(N).tocsr()
    nl, nq = C.c_int(), C.c_int()
    lind, qrow, qcol = (C.c_int * 8)(), (C.c_int * 8)(), (C.c_int * 8)()
    lval, qval = (C.c_double * 8)(), (C.c_double * 8)()
    for k, qc in enumerate(m.getQConstrs()):
        rc = lib.ZVKgetqconstr(C.c_void_p(m._cmodel.address), k, C.byref(nl), lind, lval,
                               C.byref(nq), qrow, qcol, qval, 8)
        if rc != 0:
            return False, f"cone {k}: library error {rc}"
        s, r1, r2 = K.indices[3 * k:3 * k + 3].tolist()
        got = {(qrow[i], qcol[i]): qval[i] for i in range(nq.value)}
        if (nl.value, got, qc.QCSense, qc.QCRHS) != (0, {(r1, r1): 1.0, (r2, r2): 1.0,
                                                          (s, s): -1.0}, "<", 0.0):
            return False, f"cone {k} differs"
    return worst < 1e-9, f"max coefficient difference {worst:.2e}, {K.shape[0] // 3} cones equal"


BUILDERS = {("lqcp", "zarvikpy"): lqcp_matrix,
            ("lqcp", "zarvikpy-slice"): lqcp_slice,
            ("fac", "zarvikpy"): fac}
ROW_CHECKS = {"lqcp": _rows_match, "fac": _fac_match}
