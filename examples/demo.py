"""A first model: matrix variables, a sparse constraint matrix, an objective, attributes written
and read back, and the tuple-keyed containers."""
import numpy as np
import scipy.sparse as sp

import zarvikpy as zx
from zarvikpy import ZVK

m = zx.Model("demo")
x = m.addMVar(4, ub=10.0, name="x")  # x[0] .. x[3], each between 0 and 10

# A @ x <= b: one constraint per row of the sparse matrix A
A = sp.csr_array([[1.0, 2.0, 0.0, 0.0], [0.0, 0.0, 3.0, 4.0]])
b = np.array([8.0, 12.0])
rows = m.addConstr(A @ x <= b, name="row")
m.addConstr(x[0] + x[3] >= 1.0, name="mix")
m.setObjective(np.array([1.0, 2.0, 3.0, 1.0]) @ x, ZVK.MAXIMIZE)
m.update()  # additions and removals take effect here

print(m.getAttr("NumVars"), "variables,", m.getAttr("NumConstrs"), "constraints")
print("names:", x.getAttr("VarName"))
print("upper bounds:", x.getAttr("UB"))
print("objective coefficients:", x.getAttr("Obj"))
x.setAttr("LB", np.array([1.0, 1.0, 0.0, 0.0]))
print("lower bounds after setAttr:", x.getAttr("LB"))
print("right-hand sides of A @ x <= b:", rows.getAttr("RHS"))
print("A @ x:", A @ x, sep="\n")

# Tuple-keyed containers select their members by a pattern, "*" matching anything.
arcs = zx.veredidur([(i, j) for i in range(3) for j in range(3) if i != j])
print("arcs leaving 1:", arcs.select(1, "*"))
cost = zx.dododirod({(i, j): float(i + j) for (i, j) in arcs})
print("cost of the arcs into 2:", cost.sum("*", 2).getValue())

# ---------------------------------------------------------------------------------------------
# Solution values. The stand-in solver library stores the model but solves nothing, so this
# demo loads an optimal solution of the model above through a test hook, which is no part of
# the public interface, to show how values are read.
m._load_solution([6.0, 1.0, 4.0, 0.0], objval=20.0)
print("x:", x.getAttr("X"), " objective:", m.getAttr("ObjVal"))
print("values of A @ x:", (A @ x).getValue())
