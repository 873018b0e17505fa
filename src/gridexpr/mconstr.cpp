// MConstr: the array handle over a model's linear constraints.
#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {
// Both keys are passed by address into kMConstr, so they need static storage. The unnamed
// namespace keeps them apart from mgenconstr.cpp's keys that have the same text.
Attr k_constrarr("_constrarr"), k_rowno("_rowno");
}

// Every m_* template in the members table is instantiated with kMConstr, so this one descriptor
// ties each MConstr method to the same keys and element class. It gives false where kMGenConstr
// gives true, and it names "NumConstrs" and "_numrows" where that one has nullptr; the table below
// lists a _numrows method to match.
HandleKind kMConstr{"MConstr", &names::MConstr, &k_constrarr, &k_rowno,
                    &names::Constr, "Constr", 2, "Constr", "Constr", false, "NumConstrs",
                    "_numrows", "constrarr", "constrlist"};

namespace {

// Passed to build_module_class as the class help text; the per-method texts below go only to the
// member entries that name them.
const char kClassDoc[] =
    "Matrix constraint handle: acts as an array of Constr objects. An MConstr is normally\n"
    "received from the model's addConstr method when it is given a comparison of an\n"
    "MLinExpr, not made directly.\n";

// The method texts share one layout of ROUTINE, PURPOSE, ARGUMENTS, RETURN VALUE, EXAMPLE and
// NOTES headings with four-space indents, as the other matrix classes here do.
const char kToListDoc[] =
    "    ROUTINE:\n      tolist()\n\n"
    "    PURPOSE:\n      Convert this MConstr into a list of the individual Constr objects.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A list of Constr objects, nested one level per dimension.\n\n"
    "    EXAMPLE:\n      c = model.addConstr(A @ x <= b)\n      clist = c.tolist()\n";

// Attached to fromlist, which the table registers as a classmethod so it can build a new MConstr
// from Constr objects without an existing instance.
const char kFromListDoc[] =
    "    ROUTINE:\n      fromlist(constrlist)\n\n"
    "    PURPOSE:\n      Convert a list of linear constraints into an MConstr. The shape is\n"
    "      inferred from the contents: a list of Constr objects gives a 1-D MConstr, a\n"
    "      list of lists a 2-D MConstr, and so on.\n\n"
    "    ARGUMENTS:\n      constrlist (list of Constr): The constraints.\n\n"
    "    RETURN VALUE:\n      The MConstr corresponding to the input constraints.\n\n"
    "    EXAMPLE:\n      c = zx.MConstr.fromlist(model.getConstrs())\n";

const char kGetAttrDoc[] =
    "    ROUTINE:\n      getAttr(attrname)\n\n"
    "    PURPOSE:\n      Query the value of a constraint attribute for every constraint of the\n"
    "      MConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the requested attribute.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the attribute values, of the MConstr's shape.\n\n"
    "    EXAMPLE:\n      c = model.addConstr(A @ x <= b)\n      model.update()\n"
    "      print(c.getAttr(\"RHS\"))\n\n"
    "    NOTES:\n      See help(zx.ZVK) for the list of all attributes.\n";

const char kSetAttrDoc[] =
    "    ROUTINE:\n      setAttr(attrname, value)\n\n"
    "    PURPOSE:\n      Change the value of a constraint attribute for every constraint of the\n"
    "      MConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the attribute.\n"
    "      value (ndarray): The new values, in the MConstr's shape. The dtype should suit\n"
    "        the attribute's type (an integer attribute takes integer values). A scalar is\n"
    "        promoted to the appropriate shape.\n\n"
    "    RETURN VALUE:\n      None.\n\n"
    "    EXAMPLE:\n      c = model.addConstr(A @ x <= b)\n"
    "      c.setAttr(\"RHS\", np.arange(A.shape[0]))\n\n"
    "    NOTES:\n      Attribute changes are handled lazily: they become visible after the\n"
    "      model's next update() or optimize(). See help(zx.ZVK) for the list of all\n"
    "      attributes.\n";

// Each entry instantiates a shared routine for kMConstr. Unlike MGenConstr's table, this one also
// lists _numrows and prefetchAttr, and its item has no help text.
const Member members[] = {
    method("__init__", m_constr_init<kMConstr>),
    method("__dir__", m_dir<kMConstr>),
    method("__repr__", m_constr_repr<kMConstr>),
    method("__getitem__", m_getitem<kMConstr>),
    method("__getattr__", m_getattr<kMConstr>),
    method("__setattr__", m_setattr<kMConstr>),
    method("item", m_item<kMConstr>),
    method("_idxarr", m_idxarr<kMConstr>),
    method("_numrows", m_constr_count<kMConstr>),
    method("tolist", m_tolist<kMConstr>, kToListDoc),
    classmethod("fromlist", m_constr_fromlist<kMConstr>, kFromListDoc),
    method("getAttr", m_getAttr<kMConstr>, kGetAttrDoc),
    method("setAttr", m_setAttr<kMConstr>, kSetAttrDoc),
    method("prefetchAttr", m_prefetchAttr<kMConstr>),
    property("shape", m_shape<kMConstr>, "Shape of the MConstr, as a tuple of ints."),
    property("size", m_size<kMConstr>, "Number of Constr objects in the MConstr."),
    property("ndim", m_ndim<kMConstr>, "Number of dimensions of the MConstr."),
    property("_typename", m_typename<kMConstr>),
    property("_typeenum", m_typeenum<kMConstr>),
};

}  // namespace

// No bases argument is passed here, whereas build_mgenconstr passes an explicit empty tuple.
PyRef build_mconstr() {
    return build_module_class("MConstr", kClassDoc, members);
}

}  // namespace zvk::gridexpr
