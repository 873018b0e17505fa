// MQConstr: the array handle over a model's quadratic constraints.
#include "gridexpr.h"

namespace zvk::gridexpr {

namespace {
// Attribute keys passed to the kMQConstr descriptor below; what they hold is decided by the code
// that reads the descriptor.
Attr k_qconstrarr("_qconstrarr"), k_qconstrno("_qconstrno");
}

// This one descriptor drives every templated member in the table below, so MQConstr shares their
// code and differs only in these positional fields. The "_numqconstrs" string among them matches
// the member of that name in the table.
HandleKind kMQConstr{"MQConstr", &names::MQConstr, &k_qconstrarr, &k_qconstrno,
                    &names::QConstr, "QConstr", 4, "MQConstr", "MQConstr", false, "NumQConstrs",
                    "_numqconstrs", "qconstrarr", "qconstrlist"};

namespace {

// Class docstring, handed to build_module_class together with the member table.
const char kClassDoc[] =
    "Matrix quadratic constraint handle: acts as an array of QConstr objects. An MQConstr is\n"
    "normally received from the model's addConstr method when it is given a comparison of\n"
    "an MQuadExpr, not made directly.\n";

// Docstrings in the ROUTINE / PURPOSE / ARGUMENTS layout, each attached to its member in the table
// below. The examples show addConstr producing the handle, then tolist and fromlist converting
// between the handle and nested lists.
const char kToListDoc[] =
    "    ROUTINE:\n      tolist()\n\n"
    "    PURPOSE:\n      Convert this MQConstr into a list of the individual QConstr objects.\n\n"
    "    ARGUMENTS:\n      None.\n\n"
    "    RETURN VALUE:\n      A list of QConstr objects, nested one level per dimension.\n\n"
    "    EXAMPLE:\n      qc = model.addConstr(x * y <= 1)\n      qclist = qc.tolist()\n";

const char kFromListDoc[] =
    "    ROUTINE:\n      fromlist(qconstrlist)\n\n"
    "    PURPOSE:\n      Convert a list of quadratic constraints into an MQConstr. The shape is\n"
    "      inferred from the contents: a list of QConstr objects gives a 1-D MQConstr, a\n"
    "      list of lists a 2-D MQConstr, and so on.\n\n"
    "    ARGUMENTS:\n      qconstrlist (list of QConstr): The constraints.\n\n"
    "    RETURN VALUE:\n      The MQConstr corresponding to the input constraints.\n\n"
    "    EXAMPLE:\n      qc = zx.MQConstr.fromlist(model.getQConstrs())\n";

// getAttr and setAttr apply one attribute name to every constraint of the handle at once, with
// values shaped like the handle.
const char kGetAttrDoc[] =
    "    ROUTINE:\n      getAttr(attrname)\n\n"
    "    PURPOSE:\n      Query the value of a quadratic constraint attribute for every\n"
    "      constraint of the MQConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the requested attribute.\n\n"
    "    RETURN VALUE:\n      A numpy ndarray of the attribute values, of the MQConstr's shape.\n\n"
    "    EXAMPLE:\n      qc = model.addConstr(x * y <= 1)\n      model.update()\n"
    "      print(qc.getAttr(\"QCRHS\"))\n\n"
    "    NOTES:\n      See help(zx.ZVK) for the list of all attributes.\n";

const char kSetAttrDoc[] =
    "    ROUTINE:\n      setAttr(attrname, value)\n\n"
    "    PURPOSE:\n      Change the value of a quadratic constraint attribute for every\n"
    "      constraint of the MQConstr.\n\n"
    "    ARGUMENTS:\n      attrname (string): The name of the attribute.\n"
    "      value (ndarray): The new values, in the MQConstr's shape. The dtype should suit\n"
    "        the attribute's type (an integer attribute takes integer values). A scalar is\n"
    "        broadcast to the appropriate shape.\n\n"
    "    RETURN VALUE:\n      None.\n\n"
    "    EXAMPLE:\n      qc = model.addConstr(x * y <= 1)\n"
    "      qc.setAttr(\"QCRHS\", np.arange(x.size))\n\n"
    "    NOTES:\n      Attribute changes are handled lazily: they become visible after the\n"
    "      model's next update() or optimize(). See help(zx.ZVK) for the list of all\n"
    "      attributes.\n";

// Builds the class namespace in the order listed. fromlist is a classmethod, so it runs on the
// class without an existing instance. getAttr, setAttr and prefetchAttr take the attribute name at
// call time. Only the public members carry docstrings, and the shape, size and ndim properties
// carry theirs inline.
const Member members[] = {
    method("__init__", m_constr_init<kMQConstr>),
    method("__dir__", m_dir<kMQConstr>),
    method("__repr__", m_constr_repr<kMQConstr>),
    method("__getitem__", m_getitem<kMQConstr>),
    method("__getattr__", m_getattr<kMQConstr>),
    method("__setattr__", m_setattr<kMQConstr>),
    method("item", m_item<kMQConstr>),
    method("_idxarr", m_idxarr<kMQConstr>),
    method("_numqconstrs", m_constr_count<kMQConstr>),
    method("tolist", m_tolist<kMQConstr>, kToListDoc),
    classmethod("fromlist", m_constr_fromlist<kMQConstr>, kFromListDoc),
    method("getAttr", m_getAttr<kMQConstr>, kGetAttrDoc),
    method("setAttr", m_setAttr<kMQConstr>, kSetAttrDoc),
    method("prefetchAttr", m_prefetchAttr<kMQConstr>),
    property("shape", m_shape<kMQConstr>, "Shape of the MQConstr, as a tuple of ints."),
    property("size", m_size<kMQConstr>, "Number of QConstr objects in the MQConstr."),
    property("ndim", m_ndim<kMQConstr>, "Number of dimensions of the MQConstr."),
    property("_typename", m_typename<kMQConstr>),
    property("_typeenum", m_typeenum<kMQConstr>),
};

}  // namespace

// Builds the class from its name, docstring and member table; a failure comes back as a null
// PyRef.
PyRef build_mqconstr() {
    return build_module_class("MQConstr", kClassDoc, members);
}

}  // namespace zvk::gridexpr
