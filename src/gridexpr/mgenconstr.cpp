// MGenConstr: the array handle over a model's general constraints.
#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {
// Both keys are passed by address into kMGenConstr. "_constrarr" has the same text as MConstr's
// key but is a separate object, and _genconstrno stands where MConstr has _rowno.
Attr k_constrarr("_constrarr"), k_genconstrno("_genconstrno");
}

// Every m_* template in the members table is instantiated with this descriptor. It has nullptr
// where kMConstr names "NumConstrs" and "_numrows", and true where that one has false; to match,
// the table has no _numrows method.
HandleKind kMGenConstr{"MGenConstr", &names::MGenConstr, &k_constrarr, &k_genconstrno,
                       &names::GenConstr, "GenConstr", 5, "GenConstr", "MGenConstr", true,
                       nullptr, nullptr, "constrarr", "genconstrlist"};

namespace {

// MConstr registers its item with no help text, while this gives MGenConstr's item a docstring.
const char kItemDoc[] =
    "Return the GenConstr object when the MGenConstr holds exactly one GenConstr.";

const char kToListDoc[] =
    "    ROUTINE:\n      tolist()\n\n"
    "    PURPOSE:\n      Convert this MGenConstr into a list of the individual GenConstr\n"
    "      objects.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A list of GenConstr objects, nested one level per dimension.\n\n"
    "    EXAMPLE:\n      gc = model.addGenConstrIndicator(b, True, A @ x <= 1)\n"
    "      gclist = gc.tolist()\n";

// Attached to fromlist, which is registered as a classmethod and built by
// m_constr_fromlist<kMGenConstr>, the same template MConstr.fromlist instantiates with its own
// descriptor.
const char kFromListDoc[] =
    "    ROUTINE:\n      fromlist(genconstrlist)\n\n"
    "    PURPOSE:\n      Convert a list of general constraints into an MGenConstr. The shape is\n"
    "      inferred from the contents: a list of GenConstr objects gives a 1-D\n"
    "      MGenConstr, a list of lists a 2-D MGenConstr, and so on.\n\n"
    "    ARGUMENTS:\n      genconstrlist (list of GenConstr): The constraints.\n\n"
    "    RETURN VALUE:\n      The MGenConstr corresponding to the input constraints.\n\n"
    "    EXAMPLE:\n      gcs = model.getGenConstrs()[:4]\n"
    "      g1 = zx.MGenConstr.fromlist(gcs)\n"
    "      g2 = zx.MGenConstr.fromlist([gcs[:2], gcs[2:]])\n";

const char kGetAttrDoc[] =
    "    ROUTINE:\n      getAttr(attrname)\n\n"
    "    PURPOSE:\n      Query the value of a general constraint attribute for every constraint\n"
    "      of the MGenConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the requested attribute.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the attribute values, of the MGenConstr's\n"
    "      shape.\n\n"
    "    EXAMPLE:\n      gc = model.addGenConstrIndicator(b, True, A @ x <= 1)\n"
    "      model.computeIIS()\n      print(gc.getAttr(\"IISGenConstr\"))\n\n"
    "    NOTES:\n      See help(zx.ZVK) for the list of all attributes.\n";

// Attached to setAttr, which is m_setAttr instantiated for kMGenConstr, the same template
// MConstr's setAttr uses.
const char kSetAttrDoc[] =
    "    ROUTINE:\n      setAttr(attrname, value)\n\n"
    "    PURPOSE:\n      Change the values of a general constraint attribute for every\n"
    "      constraint of the MGenConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the attribute.\n"
    "      value (ndarray): The new values, in the MGenConstr's shape. The dtype should\n"
    "        suit the attribute's type. A scalar is spread to the appropriate shape.\n\n"
    "    RETURN VALUE:\n      None.\n\n"
    "    EXAMPLE:\n      gc = model.addGenConstrIndicator(b, True, A @ x <= 1)\n"
    "      gc.setAttr(\"IISGenConstrForce\", 1)\n      model.computeIIS()\n\n"
    "    NOTES:\n      Attribute changes are handled lazily: they take effect after the\n"
    "      model's next update() or optimize(). See help(zx.ZVK) for the list of the\n"
    "      available attributes.\n";

// The table holds the same routines as MConstr's table in another order, without _numrows and
// prefetchAttr. The attribute hooks __getattr__ and __setattr__ come last.
const Member members[] = {
    method("__init__", m_constr_init<kMGenConstr>),
    method("__dir__", m_dir<kMGenConstr>),
    method("__repr__", m_constr_repr<kMGenConstr>),
    property("shape", m_shape<kMGenConstr>, "Shape of the MGenConstr, as a tuple of ints."),
    property("size", m_size<kMGenConstr>, "Number of GenConstr objects in the MGenConstr."),
    property("ndim", m_ndim<kMGenConstr>, "Number of dimensions of the MGenConstr."),
    method("item", m_item<kMGenConstr>, kItemDoc),
    method("tolist", m_tolist<kMGenConstr>, kToListDoc),
    classmethod("fromlist", m_constr_fromlist<kMGenConstr>, kFromListDoc),
    property("_typename", m_typename<kMGenConstr>),
    property("_typeenum", m_typeenum<kMGenConstr>),
    method("__getitem__", m_getitem<kMGenConstr>),
    method("_idxarr", m_idxarr<kMGenConstr>),
    method("getAttr", m_getAttr<kMGenConstr>, kGetAttrDoc),
    method("setAttr", m_setAttr<kMGenConstr>, kSetAttrDoc),
    method("__getattr__", m_getattr<kMGenConstr>),
    method("__setattr__", m_setattr<kMGenConstr>),
};

}  // namespace

PyRef build_mgenconstr() {
    // declared without bases and without a help text
    PyRef bases = steal(PyTuple_New(0));
    // A failed PyTuple_New leaves its error set, and the empty PyRef reports it to the caller.
    if (!bases) return {};
    // The nullptr doc and the empty bases tuple go to build_module_class; bases keeps its own
    // reference and releases it when this function returns.
    return build_module_class("MGenConstr", nullptr, members, bases.get());
}

}  // namespace zvk::gridexpr
