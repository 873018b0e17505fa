"""Transport model: timber from mills to depots at least freight, built from index families."""
import zarvikpy as zx
from zarvikpy import ZVK

mills = ["Alder", "Birch"]
depots = ["Quay", "Ridge", "Slope"]
capacity = {"Alder": 400, "Birch": 520}
need = {"Quay": 280, "Ridge": 310, "Slope": 240}
# freight per tonne, by (mill, depot)
cost = zx.dododirod({
    ("Alder", "Quay"): 3.1, ("Alder", "Ridge"): 1.8, ("Alder", "Slope"): 2.6,
    ("Birch", "Quay"): 2.2, ("Birch", "Ridge"): 2.9, ("Birch", "Slope"): 1.4,
})

m = zx.Model("transport")
ship = m.addVars(mills, depots, name="ship")
ship_out = m.addConstrs(ship.sum(p, "*") <= capacity[p] for p in mills)
ship_in = m.addConstrs(ship.sum("*", d) >= need[d] for d in depots)
m.setObjective(ship.prod(cost), ZVK.MINIMIZE)
m.update()

print(f"{m.NumVars} routes, {m.NumConstrs} constraints")
print("routes out of Alder:", [v.VarName for v in ship.select("Alder", "*")])
print("mill capacities:", {p: c.RHS for p, c in ship_out.items()})
print("depot needs:", {d: c.RHS for d, c in ship_in.items()})
print("freight per tonne:", {key: v.Obj for key, v in ship.items()})
print("objective sense:", "minimize" if m.ModelSense == ZVK.MINIMIZE else "maximize")
