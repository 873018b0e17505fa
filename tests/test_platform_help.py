"""Help texts of the stand-ins' public names."""
import importlib
import types

import pytest

MODULES = ["zarvikpy._core", "zarvikpy._model", "zarvikpy._util", "zarvikpy._exception",
           "zarvikpy._zvk"]


def public_members(owner, modname, prefix=""):
    """(dotted name, object) of every public name that the module defines, its classes'
    members with them; plain values (the constants) carry their type's text and are left out,
    as are imported modules."""
    for name, obj in vars(owner).items():
        if name.startswith("_") or isinstance(obj, (int, float, str, bytes, types.ModuleType)):
            continue
        if isinstance(obj, type) and obj.__module__ != modname:
            continue  # imported: checked where it is defined
        yield prefix + name, obj
        if isinstance(obj, type):
            yield from public_members(obj, modname, f"{prefix}{name}.")


@pytest.mark.parametrize("modname", MODULES)
def test_every_public_name_has_a_help_text(modname):
    members = list(public_members(importlib.import_module(modname), modname))
    assert members
    assert [n for n, o in members if not (getattr(o, "__doc__", None) or "").strip()] == []


def test_model_methods_show_their_text(model):
    # what help(m.addConstr) prints comes from here
    for name in ("getAttr", "setAttr", "addVar", "addMVar", "addVars", "addConstr", "addConstrs",
                 "addGenConstrNL", "setObjective", "update", "remove", "getVars", "dispose"):
        assert getattr(model, name).__doc__.strip()
