"""Full-form statements on (N, N) variable arrays against the cell-making floor: the same arrays
of cells made in C as the contract lets a kernel make them (calling the type, extending the
lists it made in place, setting the constant; zarvikpy._contractcore.floor_cells, a test-only
module that `make build` builds), in the same run, with the collector on and with gc.disable().
The floor uses the loaded core's types when they have the contract's layout, else the test
core's. Argument: N (default 1000)."""
import sys

from harness import interleaved, median, paired, report, without_gc

import zarvikpy as zx  # noqa: E402
import zarvikpy._contractcore as cc  # noqa: E402
import zarvikpy._core as core  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000


def floor_types():
    if cc.contract_layout(core.LinExpr, core.QuadExpr):
        return core.LinExpr, core.QuadExpr, "the loaded core's types"
    return (cc.LinExpr, cc.QuadExpr,
            "the test core's types: the loaded core's do not have the contract's layout")


def fields(cell):
    """A cell's value field by field, variables by identity."""
    def lin(le):
        return le._constant, list(le._coeffs), [id(v) for v in le._vars], le._pending
    if hasattr(cell, "_linexpr"):
        return (lin(cell._linexpr), list(cell._qcoeffs), [id(v) for v in cell._qvars1],
                [id(v) for v in cell._qvars2])
    return lin(cell)


def same_cells(made, floor):
    """Whether the statement's cells and the floor's agree, on a sample."""
    if isinstance(floor, tuple):
        floor, lin = floor
        if not same_cells(made._ndle, lin):
            return False
    cells = made._qearr if isinstance(made, zx.MQuadExpr) else made._learr
    flat, ref = cells.reshape(-1), floor.reshape(-1)
    if flat.shape != ref.shape:
        return False
    for i in (0, flat.size // 2, flat.size - 1):
        if fields(flat[i]) != fields(ref[i]):
            return False
    return True


def main():
    m = zx.Model()
    x, y = m.addMVar((N, N)), m.addMVar((N, N))
    m.update()
    xv, yv = x._vararr, y._vararr
    L, Q, which = floor_types()
    print(f"({N}, {N}) full-form cells against the cell-making floor, made with {which}")
    # every array a statement makes is one floor array: 2 * x + 1 makes the product's cells,
    # then the sum's, and lets the product go
    for label, stmt, shapes in (("x - y", lambda: x - y, ("lin2",)),
                                ("2 * x + 1", lambda: 2 * x + 1, ("lin1", "lin1c")),
                                ("x * y", lambda: x * y, ("quad1",))):
        def floor():
            for shape in shapes:
                cells = cc.floor_cells(shape, xv, yv, L, Q)
            if shape == "quad1":  # and the empty linear part beside every cell
                cells = (cells, cc.floor_cells("lin0", xv, yv, L, Q))
            return cells
        if not same_cells(stmt(), floor()):
            raise SystemExit(f"{label}: the floor does not make the statement's cells")
        times = interleaved([floor, stmt, without_gc(floor), without_gc(stmt)])
        for state, base, t in (("on", *times[:2]), ("off", *times[2:])):
            report(f"{label} floor, collector {state}", median(base), "s")
            report(f"{label}, collector {state}", median(t), "s", 1.5, ratio=paired(t, base))


if __name__ == "__main__":
    main()
