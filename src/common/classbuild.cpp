// Class construction through the interpreter's own type(): ordinary classes, native members.
#include "classbuild.h"

namespace zvk {

static PyRef make_member(PyTypeObject *type, const Member &m) {
    PyMethodDef *def = const_cast<PyMethodDef *>(&m.def);
    switch (m.kind) {
    case MemberKind::Method:
        return steal(PyDescr_NewMethod(type, def));
    case MemberKind::ClassMethod:
        return steal(PyDescr_NewClassMethod(type, def));
    case MemberKind::StaticMethod: {
        PyRef fn = steal(PyCFunction_NewEx(def, nullptr, nullptr));
        if (!fn) return {};
        // Calling the type (not PyStaticMethod_New) copies the help text onto the wrapper.
        PyRef sm = steal(PyObject_CallOneArg((PyObject *)&PyStaticMethod_Type, fn.get()));
        if (!sm) return {};
        PyRef qual = steal(PyUnicode_FromFormat("%s.%s", type->tp_name, def->ml_name));
        if (!qual || PyObject_SetAttrString(sm.get(), "__qualname__", qual.get()) < 0) return {};
        return sm;
    }
    case MemberKind::Property: {
        PyRef getter = steal(PyDescr_NewMethod(type, def));
        if (!getter) return {};
        return steal(PyObject_CallOneArg((PyObject *)&PyProperty_Type, getter.get()));
    }
    case MemberKind::Attr:
        return steal(m.make());
    }
    return {};
}

PyRef build_class(const ClassSpec &spec) {
    PyRef ns = steal(PyDict_New());
    if (!ns) return {};
    PyRef modname = steal(PyUnicode_FromString(spec.module));
    PyRef qualname = steal(PyUnicode_FromString(spec.name));
    if (!modname || !qualname) return {};
    if (PyDict_SetItemString(ns.get(), "__module__", modname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0)
        return {};
    if (spec.doc) {
        PyRef doc = steal(PyUnicode_FromString(spec.doc));
        if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return {};
    }
    // Class attributes go in with their values; members get placeholders so that the
    // namespace order is the table's order, then are replaced once the type exists
    // (descriptors need the type).
    for (Py_ssize_t i = 0; i < spec.nmembers; i++) {
        const Member &m = spec.members[i];
        PyRef v = m.kind == MemberKind::Attr ? steal(m.make()) : none();
        if (!v || PyDict_SetItemString(ns.get(), m.def.ml_name, v.get()) < 0) return {};
    }
    PyRef bases = spec.bases ? borrow(spec.bases)
                             : steal(PyTuple_Pack(1, (PyObject *)&PyBaseObject_Type));
    if (!bases) return {};
    PyObject *meta = (PyObject *)&PyType_Type;
    if (PyTuple_GET_SIZE(bases.get()) > 0) meta = (PyObject *)Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
    PyRef name = steal(PyUnicode_FromString(spec.name));
    if (!name) return {};
    PyRef cls = steal(PyObject_CallFunctionObjArgs(meta, name.get(), bases.get(), ns.get(), nullptr));
    if (!cls) return {};
    if (!PyType_Check(cls.get())) {
        PyErr_Format(PyExc_TypeError, "metaclass did not make a type for %s", spec.name);
        return {};
    }
    for (Py_ssize_t i = 0; i < spec.nmembers; i++) {
        const Member &m = spec.members[i];
        if (m.kind == MemberKind::Attr) continue;
        PyRef v = make_member((PyTypeObject *)cls.get(), m);
        if (!v || PyObject_SetAttrString(cls.get(), m.def.ml_name, v.get()) < 0) return {};
    }
    return cls;
}

int add_function(PyObject *module, PyMethodDef *def) {
    PyRef modname = steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    PyRef fn = steal(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn) return -1;
    return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace zvk
