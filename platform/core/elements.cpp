// The element types Var, Constr, QConstr and GenConstr: model holder and index in a fixed layout.
#include <cstddef>

#include "core.h"
#include "elementlayout.h"
#include "holders.h"
#include "imports.h"

namespace core {

using zvk::ElementObject;

PyTypeObject *ElementTypes[zvk::kElementKinds] = {};

namespace {

struct KindInfo {
    const char *name;       // class name, also `_typename`
    const char *spec_name;  // qualified type name
    const char *index;      // the index attribute
    const char *param;      // the constructor's index parameter
    long typeenum;
    const char *nameattr;   // the library attribute holding the element's name
    const char *prefix;     // text form of an unnamed element: prefix and index
    const char *doc;
};

const KindInfo kKinds[zvk::kElementKinds] = {
    {"Var", "zarvikpy._core.Var", "_colno", "colno", 1, "VarName", "C",
     "Var(cmodel, colno)\n--\n\nA decision variable: its model holder and column index."},
    {"Constr", "zarvikpy._core.Constr", "_rowno", "rowno", 2, "ConstrName", "R",
     "Constr(cmodel, rowno)\n--\n\nA linear constraint: its model holder and row index."},
    {"QConstr", "zarvikpy._core.QConstr", "_qconstrno", "qconstrno", 4, "QCName", "QC",
     "QConstr(cmodel, qconstrno)\n--\n\nA quadratic constraint: its model holder and index."},
    {"GenConstr", "zarvikpy._core.GenConstr", "_genconstrno", "genconstrno", 5,
     "GenConstrName", "GC",
     "GenConstr(cmodel, genconstrno)\n--\n\nA general constraint: its model holder and index."},
};

ElementObject *as_elem(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

// An index as the element keeps it: any integer that fits 64 bits (bools and numpy integers
// too); whether it fits an index array is checked where it is copied into one.
int read_index(PyObject *value, int64_t *out) {
    PyRef i = zvk::steal(PyNumber_Index(value));
    if (!i) return -1;
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = v;
    return 0;
}

template <int K>
PyObject *elem_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static zvk::Signature<2> sig{kKinds[K].name, {"cmodel", kKinds[K].param}, 2};
    PyObject *v[2];
    if (!sig.parse_tuple(args, kwds, v)) return nullptr;
    // a model holder refers to nothing, so an element can never be part of a reference cycle
    if (zvk::expect_model_holder(v[0]) < 0) return nullptr;
    int64_t index;
    if (read_index(v[1], &index) < 0) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_elem(self)->cmodel = Py_NewRef(v[0]);
    as_elem(self)->index = index;
    return self;
}

// Elements are not tracked by the cycle collector: millions of them would slow every full
// collection, and the model holder they keep (None or a CModel) refers to nothing.
void elem_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    Py_CLEAR(as_elem(self)->cmodel);
    tp->tp_free(self);
    Py_DECREF(tp);
}

static_assert(sizeof(long long) == sizeof(int64_t), "the index is read as a long long member");

PyObject *m_cindex(PyObject *self, PyObject *) { return PyLong_FromLongLong(as_elem(self)->index); }

bool is_private(PyObject *name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

// Names the element does not have are solver attributes, read through the attribute bridge;
// private names never are. Reached only once ordinary lookup has failed.
PyObject *m_getattr(PyObject *self, PyObject *name) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    if (is_private(name)) {
        PyErr_Format(PyExc_AttributeError, "'zarvikpy.%s' object has no attribute '%U'",
                     _PyType_Name(Py_TYPE(self)), name);
        return nullptr;
    }
    PyRef fn = zvk::import_from("zarvikpy._attrbridge", "_getattr");
    if (!fn) return nullptr;
    PyObject *argv[2] = {self, name};
    return PyObject_Vectorcall(fn.get(), argv, 2, nullptr);
}

// Each kind's index member, as its type holds it: a subclass that puts its own attribute in
// its place answers for that one itself.
PyObject *IndexMembers[zvk::kElementKinds] = {};

// The index is a read-only member, so that readers see a plain slot; it is written here, where
// the value is checked before the slot changes.
template <int K>
int elem_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (PyUnicode_Check(name) && _PyType_Lookup(Py_TYPE(self), name) == IndexMembers[K]) {
        if (!value) {
            PyErr_SetString(PyExc_TypeError, "cannot delete an element's index");
            return -1;
        }
        return read_index(value, &as_elem(self)->index);
    }
    if (!value || !PyUnicode_Check(name) || is_private(name))
        return PyObject_GenericSetAttr(self, name, value);
    PyRef fn = zvk::import_from("zarvikpy._attrbridge", "_setattr");
    if (!fn) return -1;
    PyObject *argv[3] = {self, name, value};
    PyRef r = zvk::steal(PyObject_Vectorcall(fn.get(), argv, 3, nullptr));
    return r ? 0 : -1;
}

PyMethodDef elem_methods[] = {
    {"__cindex__", m_cindex, METH_NOARGS, "The element's index in its model."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef getattr_def = {"__getattr__", m_getattr, METH_O,
                           "Solver attributes of the element, read through the attribute bridge."};

template <int K>
PyTypeObject *make_element_type() {
    static PyMemberDef members[] = {
        {"_cmodel", Py_T_OBJECT_EX, offsetof(ElementObject, cmodel), Py_READONLY,
         "The holder of the element's library model."},
        {kKinds[K].index, Py_T_LONGLONG, offsetof(ElementObject, index), Py_READONLY,
         "The element's index in its model: -1 until the update, -2 or less once removed."},
        {nullptr, 0, 0, 0, nullptr},
    };
#define ELEMENT_SLOTS                              \
    {Py_tp_doc, (void *)kKinds[K].doc},            \
    {Py_tp_new, (void *)elem_new<K>},              \
    {Py_tp_dealloc, (void *)elem_dealloc},         \
    {Py_tp_setattro, (void *)elem_setattro<K>},    \
    {Py_tp_methods, elem_methods},                 \
    {Py_tp_members, members}
    // Var alone has arithmetic; the constraints have none.
    static PyType_Slot var_slots[] = {ELEMENT_SLOTS, CORE_NUMBER_SLOTS, {0, nullptr}};
    static PyType_Slot constr_slots[] = {ELEMENT_SLOTS, {0, nullptr}};
#undef ELEMENT_SLOTS
    PyType_Slot *slots = K == 0 ? var_slots : constr_slots;
    // Mutable: the Python half adds the text form and, to Var, comparisons and powers.
    static PyType_Spec spec = {kKinds[K].spec_name, (int)sizeof(ElementObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyRef type = zvk::steal(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    const KindInfo &info = kKinds[K];
    PyRef typeenum = zvk::steal(PyLong_FromLong(info.typeenum));
    PyRef tname = zvk::steal(PyUnicode_FromString(info.name));
    PyRef nameattr = zvk::steal(PyUnicode_FromString(info.nameattr));
    PyRef prefix = zvk::steal(PyUnicode_FromString(info.prefix));
    if (!typeenum || !tname || !nameattr || !prefix) return nullptr;
    PyObject *dict = ((PyTypeObject *)type.get())->tp_dict;
    Py_XSETREF(IndexMembers[K], Py_XNewRef(PyDict_GetItemString(dict, info.index)));
    // __getattr__ rather than a lookup of its own: the type keeps the default lookup, under
    // which its members are plain slots to any reader
    PyRef getattr = zvk::steal(PyDescr_NewMethod((PyTypeObject *)type.get(), &getattr_def));
    if (!IndexMembers[K] || !getattr ||
        PyObject_SetAttrString(type.get(), "__getattr__", getattr.get()) < 0)
        return nullptr;
    if (PyDict_SetItemString(dict, "_typename", tname.get()) < 0 ||
        PyDict_SetItemString(dict, "_typeenum", typeenum.get()) < 0 ||
        PyDict_SetItemString(dict, "_nameattr", nameattr.get()) < 0 ||
        PyDict_SetItemString(dict, "_prefix", prefix.get()) < 0)
        return nullptr;
    PyType_Modified((PyTypeObject *)type.get());
    return (PyTypeObject *)type.release();
}

PyTypeObject *element_type_of(int k) {
    return k >= 0 && k < zvk::kElementKinds ? ElementTypes[k] : nullptr;
}

}  // namespace

int bind_element_types(PyObject *module) {
    if (zvk::bind_holder_types() < 0) return -1;
    PyTypeObject *(*const makers[])() = {make_element_type<0>, make_element_type<1>,
                                         make_element_type<2>, make_element_type<3>};
    PyObject *ns = PyModule_GetDict(module);
    for (int k = 0; k < zvk::kElementKinds; k++) {
        PyTypeObject *t = makers[k]();
        if (!t) return -1;
        // Instances may outlive a failed load, so the types live as long as the process.
        Py_XSETREF(ElementTypes[k], t);
        if (PyDict_SetItemString(ns, kKinds[k].name, (PyObject *)t) < 0) return -1;
    }
    // For the stand-in model alone, in a table of their own: the matrix modules never ask.
    PyRef table = zvk::steal(PyDict_New());
    PyRef cap = table ? zvk::steal(PyCapsule_New((void *)element_type_of, zvk::kElementTypeSig,
                                                nullptr))
                      : PyRef();
    if (!cap || PyDict_SetItemString(table.get(), zvk::kElementTypeFn, cap.get()) < 0) return -1;
    return PyObject_SetAttrString(module, zvk::kElementTable, table.get());
}

}  // namespace core
