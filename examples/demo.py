"""Demo: imports the package and lists what its compiled modules offer."""
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import zarvikpy  # noqa: E402

MODULES = ["_attrbridge", "_pendcons", "_gridexpr", "nlcalc", "_keyseq", "_keymap", "_buildaid"]

print("zarvikpy from", os.path.dirname(zarvikpy.__file__))
for name in MODULES:
    try:
        mod = importlib.import_module("zarvikpy." + name)
    except ImportError as exc:
        print(f"  {name:12s} not built yet ({exc})")
        continue
    public = sorted(n for n in vars(mod) if not n.startswith("__"))
    print(f"  {name:12s} {', '.join(public)}")
