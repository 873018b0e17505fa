"""Demo: builds a small model with matrix variables and reads its attributes back."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import zarvikpy as zx  # noqa: E402

m = zx.Model("demo")
x = m.addMVar((4,), lb=0.0, ub=10.0, name="x")
m.update()
print("variables:", x)
print("upper bounds:", x.UB)

x.setAttr("LB", np.array([0.0, 1.0, 2.0, 3.0]))
print("lower bounds after setAttr:", x.getAttr("LB"))

A = sp.csr_matrix(np.array([[1.0, 2.0, 0.0, 0.0], [0.0, 0.0, 3.0, 4.0]]))
expr = zx.MLinExpr._from_matmul_right(A, x)
print("A @ x held compactly:", expr._is_compact, "shape", expr.shape)
print(expr)
print("sum of x:", x.sum())

m._load_solution([1.0, 2.0, 3.0, 4.0], objval=0.0)
print("x.X:", x.X, " value of A @ x:", expr.getValue())

keys = zx.veredidur([(i, j) for i in range(3) for j in range(3) if i != j])
print("arcs leaving 1:", keys.select(1, "*"))
costs = zx.dododirod({(i, j): float(i + j) for (i, j) in keys})
print("cost of arcs into 2:", costs.sum("*", 2).getValue())
