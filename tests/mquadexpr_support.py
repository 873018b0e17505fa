"""Shared helpers of the quadratic expression array tests: builders, evaluation, snapshots."""
import numpy as np
import pytest
import scipy.sparse as sp

from mlinexpr_support import both_states, evaluate, le_value, model_with, solve
from zarvikpy._core import LinExpr, QuadExpr
from zarvikpy._gridexpr import MLinExpr, MNLExpr, MQuadExpr, MVar



@pytest.fixture
def no_quad_compact():
    """MQuadExpr's compact switch set to another value than 1 for one test."""
    MQuadExpr._keep_compact = 0
    yield
    MQuadExpr._keep_compact = 1


def coo(A):
    return sp.coo_matrix(np.asarray(A, dtype=np.float64))


def quadfun(x, Q, y=None, const=0.0):
    """A compact 0-d expression x'Qy + const, built from its representation."""
    y = x if y is None else y
    ndle = MLinExpr.zeros(())
    ndle += const
    return MQuadExpr._from_quadfun_compact(x, coo(Q), y, ndle)


def cell_value(qe, vals):
    lin = le_value(qe.getLinExpr(), vals)
    return lin + sum(c * vals[a._colno] * vals[b._colno]
                     for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2))


def qvalue(q, vals):
    """Every element's value from the stored state itself, whichever form it is in."""
    lin = np.asarray(evaluate(q._ndle, vals), dtype=float)
    if q._is_compact:
        out = lin.copy()
        for x, Q, y in q._quadparts:
            xv = vals[[v._colno for v in x._vararr]]
            yv = vals[[v._colno for v in y._vararr]]
            out = out + xv @ (sp.csr_matrix(Q) @ yv)
        return out
    cells = [cell_value(c, vals) for c in q._qearr.reshape(-1)]
    return lin + np.array(cells, dtype=float).reshape(q.shape)


def both_forms(q, vals):
    """Values of a compact q and of its full equal; they must agree."""
    return both_states(q, vals, qvalue)


def cell_terms(qe):
    return [(c, a._colno, b._colno) for c, a, b in zip(qe._qcoeffs, qe._qvars1, qe._qvars2)]


def qsnapshot(q):
    """Everything an expression holds, for 'nothing changed' checks."""
    lin = evaluate_state(q._ndle)
    if q._is_compact:
        return ("compact", lin, [(Q.toarray().tolist(), list(x._vararr), list(y._vararr))
                                 for x, Q, y in q._quadparts])
    return ("full", lin, [(id(c), cell_terms(c), c.getLinExpr()._constant,
                           list(c.getLinExpr()._coeffs)) if isinstance(c, QuadExpr) else c
                          for c in q._qearr.reshape(-1)])


def evaluate_state(e):
    """The linear part's elements as (constant, terms), whichever form it is in."""
    learr = e._to_full()._learr if e._is_compact else e._learr
    out = []
    for le in learr.reshape(-1):
        le = le.copy()
        le._flatten()
        out.append((le._constant, list(le._coeffs), [v._colno for v in le._vars]))
    return out


def full_q(x, y, coeff=1.0):
    """A full expression coeff * x * y (element-wise, broadcast)."""
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    if coeff != 1.0:
        for c in q._qearr.reshape(-1):
            c._mul(coeff)
    return q


__all__ = ["LinExpr", "QuadExpr", "MLinExpr", "MNLExpr", "MQuadExpr", "MVar",
           "no_quad_compact",
           "coo", "quadfun", "qvalue", "both_forms", "cell_terms", "cell_value", "qsnapshot",
           "full_q", "model_with", "solve"]
