// Class construction through the interpreter's own type(): ordinary classes, native members.
#include "classbuild.h"
#include <structmember.h>
#include <cstddef>

namespace zvk {

namespace {

// A native function that behaves like a Python function of its class or module: it carries
// the module and qualified name, its defaults, binds as a method, and is called through
// vectorcall without binding when the interpreter calls a method directly.
enum class FnKind { Method, Unbound };

struct NativeFunction {
    PyObject_HEAD
    PyMethodDef *def;
    PyTypeObject *owner;  // checked against self for methods; owned; nullptr in a module
    PyObject *module;     // __module__
    PyObject *qualname;   // __qualname__
    PyObject *name;       // __name__
    PyObject *defaults;   // __defaults__, a tuple or nullptr (None)
    FnKind kind;
    vectorcallfunc vectorcall;
};

PyObject *fn_call(NativeFunction *f, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// Members reach one another through attributes of the state they hold; a state that leads
// back to its owner must end in RecursionError, not in a C stack overflow.
PyObject *fn_vectorcall(PyObject *o, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *r = fn_call(reinterpret_cast<NativeFunction *>(o), args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return r;
}

PyObject *fn_call(NativeFunction *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto fn = reinterpret_cast<FastFn>((void (*)())f->def->ml_meth);
    if (f->kind == FnKind::Unbound && !(f->def->ml_flags & METH_CLASS))
        return fn(nullptr, args, nargs, kwnames);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        return nullptr;
    }
    PyObject *self = args[0];
    if (f->kind == FnKind::Method && f->owner && !PyObject_TypeCheck(self, f->owner)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%U' for '%s' objects doesn't apply to a '%s' object", f->name,
                     f->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return fn(self, args + 1, nargs - 1, kwnames);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    if (!obj || obj == Py_None) return Py_NewRef(self);
    // classmethod hands its class on to the wrapped callable's own binding; a module's function
    // put in a class binds as a Python function does (the interpreter's direct method call
    // passes the instance either way)
    if (f->kind == FnKind::Method || (f->def->ml_flags & METH_CLASS) || !f->owner)
        return PyMethod_New(self, obj);
    return Py_NewRef(self);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    Py_VISIT(f->owner);
    Py_VISIT(f->defaults);
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->defaults);
    return 0;
}

void fn_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    PyObject_GC_UnTrack(self);
    fn_clear(self);
    Py_XDECREF(f->module);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->name);
    Py_TYPE(self)->tp_free(self);
}

PyObject *fn_repr(PyObject *self) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    return PyUnicode_FromFormat("<native function %U>", f->qualname);
}

PyObject *fn_get_doc(PyObject *self, void *) {
    auto *f = reinterpret_cast<NativeFunction *>(self);
    if (!f->def->ml_doc) Py_RETURN_NONE;
    return PyUnicode_FromString(f->def->ml_doc);
}

PyObject *fn_get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *fn_get_defaults(PyObject *self, void *) {
    PyObject *d = reinterpret_cast<NativeFunction *>(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}

// Pickled and copied by reference, as the interpreter's own functions are.
PyObject *fn_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<NativeFunction *>(self)->qualname);
}

PyGetSetDef fn_getset[] = {
    {"__doc__", fn_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", fn_get_none, nullptr, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *native_function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)fn_dealloc},
        {Py_tp_traverse, (void *)fn_traverse},
        {Py_tp_clear, (void *)fn_clear},
        {Py_tp_repr, (void *)fn_repr},
        {Py_tp_call, (void *)PyVectorcall_Call},
        {Py_tp_descr_get, (void *)fn_descr_get},
        {Py_tp_getset, (void *)fn_getset},
        {Py_tp_methods, (void *)fn_methods},
        {Py_tp_members, (void *)fn_members},
        {0, nullptr},
    };
    PyType_Spec spec = {"zarvikpy.native_function", sizeof(NativeFunction), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    type = (PyTypeObject *)PyType_FromSpec(&spec);
    return type;
}

// `owner` nullptr makes a module's function, named by its name alone.
PyRef new_function(PyTypeObject *owner, PyObject *module, PyMethodDef *def, FnKind kind,
                   PyObject *defaults = nullptr) {
    PyTypeObject *tp = native_function_type();
    if (!tp) return {};
    PyRef obj = steal((PyObject *)PyObject_GC_New(NativeFunction, tp));
    if (!obj) return {};
    auto *f = reinterpret_cast<NativeFunction *>(obj.get());
    f->def = def;
    f->owner = (PyTypeObject *)Py_XNewRef((PyObject *)owner);
    f->defaults = Py_XNewRef(defaults);
    f->kind = kind;
    f->vectorcall = fn_vectorcall;
    f->module = Py_NewRef(module);
    f->name = PyUnicode_FromString(def->ml_name);
    f->qualname = owner ? PyUnicode_FromFormat("%s.%s", owner->tp_name, def->ml_name)
                        : Py_XNewRef(f->name);
    PyObject_GC_Track(obj.get());
    if (!f->name || !f->qualname) return {};
    return obj;
}

PyRef make_member(PyTypeObject *type, PyObject *module, const Member &m) {
    PyMethodDef *def = const_cast<PyMethodDef *>(&m.def);
    switch (m.kind) {
    case MemberKind::Method:
        return new_function(type, module, def, FnKind::Method);
    case MemberKind::ClassMethod:
    case MemberKind::StaticMethod: {
        PyRef fn = new_function(type, module, def, FnKind::Unbound);
        if (!fn) return {};
        // Calling the wrapper types copies name, qualified name, module and help text.
        PyObject *wrapper = m.kind == MemberKind::ClassMethod ? (PyObject *)&PyClassMethod_Type
                                                               : (PyObject *)&PyStaticMethod_Type;
        return steal(PyObject_CallOneArg(wrapper, fn.get()));
    }
    case MemberKind::Property: {
        PyRef getter = new_function(type, module, def, FnKind::Method);
        if (!getter) return {};
        return steal(PyObject_CallOneArg((PyObject *)&PyProperty_Type, getter.get()));
    }
    case MemberKind::Attr:
        return steal(m.make());
    }
    return {};
}

}  // namespace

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
        PyRef v = make_member((PyTypeObject *)cls.get(), modname.get(), m);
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

int add_native_function(PyObject *module, PyMethodDef *def, PyObject *defaults) {
    PyRef modname = steal(PyModule_GetNameObject(module));
    PyRef fn = modname ? new_function(nullptr, modname.get(), def, FnKind::Unbound, defaults)
                       : PyRef();
    return fn ? PyModule_AddObjectRef(module, def->ml_name, fn.get()) : -1;
}

}  // namespace zvk
