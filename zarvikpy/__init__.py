"""zarvikpy: numpy-style modeling objects over the zarvik solver library."""
import importlib as _importlib

# (module, public names) in load order; a module not built yet is skipped, any other import
# failure is a real error and propagates.
_EXPORTS = [
    ("_zvk", ["ZVK"]),
    ("_exception", ["ZarvikError"]),
    ("_core", ["Var", "Constr", "QConstr", "GenConstr", "LinExpr", "QuadExpr", "GenExpr",
               "NLExpr"]),
    ("_model", ["Model"]),
    ("_pendcons", ["VavoVidozo"]),
    ("_gridexpr", ["MVar", "MLinExpr", "MQuadExpr", "MNLExpr", "MConstr", "MQConstr",
                   "MGenConstr", "hstack", "vstack", "concatenate"]),
    ("nlcalc", []),
    ("_keyseq", ["veredidur"]),
    ("_keymap", ["dododirod"]),
    ("_buildaid", []),
]


def _load():
    for modname, names in _EXPORTS:
        full = f"{__name__}.{modname}"
        try:
            mod = _importlib.import_module(full)
        except ModuleNotFoundError as exc:
            if exc.name != full:
                raise
            continue
        for n in names:
            if hasattr(mod, n):
                globals()[n] = getattr(mod, n)


_load()
del _load
