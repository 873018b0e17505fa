// Test-only core: LinExpr and QuadExpr with exactly the contract's fields and nothing else, a
// `_ptr` that unwraps a holder class of the tests' own, and the cell-making floor of benchmarks.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "args.h"
#include "classbuild.h"
#include "module.h"
#include "npy.h"
#include "pyref.h"

using namespace zvk;

namespace {

// The contract's layouts; a kernel that reads or writes anything else reads past the object or
// into the field it must never touch.
struct LinExprObject {
    PyObject_HEAD
    double constant;    // _constant
    PyObject *coeffs;   // _coeffs: list of float
    PyObject *vars;     // _vars: list of Var
    PyObject *pending;  // _pending: None once flattened
};

struct QuadExprObject {
    PyObject_HEAD
    PyObject *linexpr;   // _linexpr: a LinExpr
    PyObject *qcoeffs;   // _qcoeffs
    PyObject *qvars1;    // _qvars1
    PyObject *qvars2;    // _qvars2
    uintptr_t reserved;  // the field the system never touches: a check word of the object
};

static_assert(sizeof(LinExprObject) == sizeof(PyObject) + sizeof(double) + 3 * sizeof(void *));
static_assert(sizeof(QuadExprObject) == sizeof(PyObject) + 5 * sizeof(void *));

PyTypeObject *g_lin = nullptr;
PyTypeObject *g_quad = nullptr;

// Objects of both types alive now, however they were allocated.
Py_ssize_t g_live = 0;

uintptr_t check_word(PyObject *o) { return (uintptr_t)o ^ (uintptr_t)0x5bd1e9955bd1e995ull; }

PyObject *counting_alloc(PyTypeObject *type, Py_ssize_t n) {
    PyObject *o = PyType_GenericAlloc(type, n);
    if (o) g_live++;
    return o;
}

PyObject *lin_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *le = (LinExprObject *)self.get();
    le->pending = Py_NewRef(Py_None);
    if (!(le->coeffs = PyList_New(0)) || !(le->vars = PyList_New(0))) return nullptr;
    return self.release();
}

PyObject *quad_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *q = (QuadExprObject *)self.get();
    q->reserved = check_word(self.get());
    if (!(q->linexpr = lin_new(g_lin, nullptr, nullptr)) || !(q->qcoeffs = PyList_New(0)) ||
        !(q->qvars1 = PyList_New(0)) || !(q->qvars2 = PyList_New(0)))
        return nullptr;
    return self.release();
}

int lin_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *le = (LinExprObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(le->coeffs);
    Py_VISIT(le->vars);
    Py_VISIT(le->pending);
    return 0;
}

int lin_clear(PyObject *self) {
    auto *le = (LinExprObject *)self;
    Py_CLEAR(le->coeffs);
    Py_CLEAR(le->vars);
    Py_CLEAR(le->pending);
    return 0;
}

int quad_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *q = (QuadExprObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(q->linexpr);
    Py_VISIT(q->qcoeffs);
    Py_VISIT(q->qvars1);
    Py_VISIT(q->qvars2);
    return 0;
}

int quad_clear(PyObject *self) {
    auto *q = (QuadExprObject *)self;
    Py_CLEAR(q->linexpr);
    Py_CLEAR(q->qcoeffs);
    Py_CLEAR(q->qvars1);
    Py_CLEAR(q->qvars2);
    return 0;
}

template <inquiry Clear>
void dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    g_live--;
}

PyMemberDef lin_members[] = {
    {"_constant", Py_T_DOUBLE, offsetof(LinExprObject, constant), 0, nullptr},
    {"_coeffs", Py_T_OBJECT_EX, offsetof(LinExprObject, coeffs), 0, nullptr},
    {"_vars", Py_T_OBJECT_EX, offsetof(LinExprObject, vars), 0, nullptr},
    {"_pending", Py_T_OBJECT_EX, offsetof(LinExprObject, pending), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef quad_members[] = {
    {"_linexpr", Py_T_OBJECT_EX, offsetof(QuadExprObject, linexpr), 0, nullptr},
    {"_qcoeffs", Py_T_OBJECT_EX, offsetof(QuadExprObject, qcoeffs), 0, nullptr},
    {"_qvars1", Py_T_OBJECT_EX, offsetof(QuadExprObject, qvars1), 0, nullptr},
    {"_qvars2", Py_T_OBJECT_EX, offsetof(QuadExprObject, qvars2), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Mutable heap types: a test gives them their methods and operators from Python.
PyType_Slot lin_slots[] = {
    {Py_tp_doc, (void *)"A linear expression with the contract's fields alone."},
    {Py_tp_alloc, (void *)counting_alloc},
    {Py_tp_new, (void *)lin_new},
    {Py_tp_dealloc, (void *)dealloc<lin_clear>},
    {Py_tp_traverse, (void *)lin_traverse},
    {Py_tp_clear, (void *)lin_clear},
    {Py_tp_members, lin_members},
    {0, nullptr},
};

PyType_Slot quad_slots[] = {
    {Py_tp_doc, (void *)"A quadratic expression with the contract's fields alone."},
    {Py_tp_alloc, (void *)counting_alloc},
    {Py_tp_new, (void *)quad_new},
    {Py_tp_dealloc, (void *)dealloc<quad_clear>},
    {Py_tp_traverse, (void *)quad_traverse},
    {Py_tp_clear, (void *)quad_clear},
    {Py_tp_members, quad_members},
    {0, nullptr},
};

constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
PyType_Spec lin_spec{"zarvikpy._contractcore.LinExpr", (int)sizeof(LinExprObject), 0, kTypeFlags,
                     lin_slots};
PyType_Spec quad_spec{"zarvikpy._contractcore.QuadExpr", (int)sizeof(QuadExprObject), 0,
                      kTypeFlags, quad_slots};

PyObject *fn_live(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *) {
    if (nargs != 0) return PyErr_Format(PyExc_TypeError, "live() takes no arguments");
    return PyLong_FromSsize_t(g_live);
}

// reserved_intact(q): whether the field the system never touches still holds what q was made with.
PyObject *fn_reserved_intact(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 1 || !PyObject_TypeCheck(args[0], g_quad))
        return PyErr_Format(PyExc_TypeError, "reserved_intact(q) takes one QuadExpr");
    return PyBool_FromLong(((QuadExprObject *)args[0])->reserved == check_word(args[0]));
}

// ---- a holder class of the tests' own behind `_ptr`

void *(*g_inner_ptr)(PyObject *) = nullptr;
PyObject *g_holder = nullptr;
PyObject *g_inner_capsule = nullptr;  // keeps the stand-in's function table entry alive
const char *const kPtrSig = "void *(PyObject *)";

// None goes on as it is; a holder gives what it holds in `_held`, which it keeps alive.
void *holder_ptr(PyObject *o) {
    if (o == Py_None) return g_inner_ptr(o);
    int is = PyObject_IsInstance(o, g_holder);
    if (is < 0) return nullptr;
    if (!is) {
        PyErr_Format(PyExc_TypeError, "expected a test holder or None, not %.200s",
                     Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyRef held = steal(PyObject_GetAttrString(o, "_held"));
    return held ? g_inner_ptr(held.get()) : nullptr;
}

// holder_ptr(holder_class, inner_capsule): a `_ptr` capsule that unwraps holder_class and
// forwards to the function of inner_capsule.
PyObject *fn_holder_ptr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 2 || !PyType_Check(args[0]) || !PyCapsule_IsValid(args[1], kPtrSig))
        return PyErr_Format(PyExc_TypeError, "holder_ptr(holder_class, _ptr capsule)");
    g_inner_ptr = (void *(*)(PyObject *))PyCapsule_GetPointer(args[1], kPtrSig);
    Py_XSETREF(g_holder, Py_NewRef(args[0]));
    Py_XSETREF(g_inner_capsule, Py_NewRef(args[1]));
    return PyCapsule_New((void *)holder_ptr, kPtrSig, nullptr);
}

// ---- the cell-making floor: cells made as the contract lets a kernel make them

enum class Shape { Lin2, Lin1, Lin1c, Quad1, Lin0 };

// Whether instances of `type` hold at `offsets` what its attributes `names` give: a pointer
// comparison, so that a type of another layout is told apart without following its words.
bool fields_at(PyTypeObject *type, Py_ssize_t size, const char *const *names,
               const size_t *offsets, int n) {
    if (type->tp_basicsize < size) return false;
    PyRef o = steal(PyObject_CallNoArgs((PyObject *)type));
    if (!o) return false;
    for (int i = 0; i < n; i++) {
        PyRef v = steal(PyObject_GetAttrString(o.get(), names[i]));
        if (!v) {
            // without the field it is no such type; any other failure is the caller's to see
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            return false;
        }
        if (*(PyObject **)((char *)o.get() + offsets[i]) != v.get()) return false;
    }
    return true;
}

// 1 when both types have the contract's layout, 0 when not, -1 with an exception set.
int contract_layout(PyTypeObject *lin, PyTypeObject *quad) {
    static const char *const lnames[] = {"_coeffs", "_vars", "_pending"};
    static const size_t loffs[] = {offsetof(LinExprObject, coeffs), offsetof(LinExprObject, vars),
                                   offsetof(LinExprObject, pending)};
    static const char *const qnames[] = {"_linexpr", "_qcoeffs", "_qvars1", "_qvars2"};
    static const size_t qoffs[] = {offsetof(QuadExprObject, linexpr),
                                   offsetof(QuadExprObject, qcoeffs),
                                   offsetof(QuadExprObject, qvars1),
                                   offsetof(QuadExprObject, qvars2)};
    bool ok = fields_at(lin, sizeof(LinExprObject), lnames, loffs, 3) &&
              fields_at(quad, sizeof(QuadExprObject), qnames, qoffs, 4);
    if (PyErr_Occurred()) return -1;
    return ok ? 1 : 0;
}

bool read_types(PyObject *lin, PyObject *quad) {
    if (PyType_Check(lin) && PyType_Check(quad)) return true;
    PyErr_SetString(PyExc_TypeError, "LinExpr and QuadExpr must be types");
    return false;
}

// contract_layout(LinExpr, QuadExpr) -> bool
PyObject *fn_contract_layout(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "contract_layout(LinExpr, QuadExpr)");
    if (!read_types(args[0], args[1])) return nullptr;
    int r = contract_layout((PyTypeObject *)args[0], (PyTypeObject *)args[1]);
    return r < 0 ? nullptr : PyBool_FromLong(r);
}

// The list in a field, which the type made; anything else is refused before it is used.
PyObject *list_field(PyObject *o, size_t offset) {
    PyObject *l = *(PyObject **)((char *)o + offset);
    if (l && PyList_CheckExact(l)) return l;
    PyErr_SetString(PyExc_TypeError, "a new expression holds no list in a term field");
    return nullptr;
}

// Extends a list in place by n items. One append per item beats one slice assignment from a
// tuple for the one to three terms of these cells (1e6 lists, collector off: 0.10 s against
// 0.17-0.19 s, or 0.11-0.14 s with one tuple shared by all lists).
bool grow(PyObject *list, PyObject *const *items, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
        if (PyList_Append(list, items[i]) < 0) return false;
    return true;
}

// Item i of an object array (NULL reads as None), read afresh: code run since may have changed it.
PyObject *item(PyArrayObject *a, npy_intp i) {
    if (i >= PyArray_SIZE(a)) {
        PyErr_SetString(PyExc_RuntimeError, "a variable array shrank while cells were made");
        return nullptr;
    }
    PyObject *o = ((PyObject **)PyArray_DATA(a))[i];
    return o ? o : Py_None;
}

// Cell i of `shape` over the variable arrays x and y, coefficients shared.
PyObject *make_cell(Shape shape, PyObject *lin, PyObject *quad, PyArrayObject *x, PyArrayObject *y,
                    npy_intp i, PyObject *const *coeffs) {
    PyRef cell = steal(PyObject_CallNoArgs(shape == Shape::Quad1 ? quad : lin));
    if (!cell) return nullptr;
    // Read after the call, which may have run Python code; nothing runs from here on.
    PyObject *xv = item(x, i), *yv = item(y, i);
    if (!xv || !yv) return nullptr;
    if (shape == Shape::Quad1) {
        PyObject *qc = list_field(cell.get(), offsetof(QuadExprObject, qcoeffs));
        PyObject *q1 = list_field(cell.get(), offsetof(QuadExprObject, qvars1));
        PyObject *q2 = list_field(cell.get(), offsetof(QuadExprObject, qvars2));
        if (!qc || !q1 || !q2 || !grow(qc, coeffs, 1) || !grow(q1, &xv, 1) ||
            !grow(q2, &yv, 1))
            return nullptr;
        return cell.release();
    }
    PyObject *cl = list_field(cell.get(), offsetof(LinExprObject, coeffs));
    PyObject *vl = list_field(cell.get(), offsetof(LinExprObject, vars));
    if (!cl || !vl) return nullptr;
    Py_ssize_t n = shape == Shape::Lin2 ? 2 : shape == Shape::Lin0 ? 0 : 1;
    PyObject *vars[2] = {xv, yv};
    if (!grow(cl, coeffs, n) || !grow(vl, vars, n)) return nullptr;
    if (shape == Shape::Lin1c) ((LinExprObject *)cell.get())->constant = 1.0;
    return cell.release();
}

// floor_cells(shape, x, y, LinExpr, QuadExpr): a new object array of x's shape
// whose cells are made by calling the type and extending its lists in place:
//   "lin2"  x - y      (coefficients 1.0 and -1.0)
//   "lin1"  2 * x      (coefficient 2.0; y unused)
//   "lin1c" 2 * x + 1  (coefficient 2.0, constant 1.0; y unused)
//   "quad1" x * y      (a QuadExpr of one term, coefficient 1.0)
//   "lin0"  the empty linear part beside each quadratic cell of x * y
// x and y are object arrays of Var of one shape; the coefficient floats are shared by all cells.
PyObject *fn_floor_cells(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<5> sig{"floor_cells", {"shape", "x", "y", "LinExpr", "QuadExpr"}, 5};
    PyObject *v[5];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    Shape shape;
    if (!PyUnicode_Check(v[0])) return PyErr_Format(PyExc_TypeError, "shape must be a str");
    if (PyUnicode_CompareWithASCIIString(v[0], "lin2") == 0)
        shape = Shape::Lin2;
    else if (PyUnicode_CompareWithASCIIString(v[0], "lin1") == 0)
        shape = Shape::Lin1;
    else if (PyUnicode_CompareWithASCIIString(v[0], "lin1c") == 0)
        shape = Shape::Lin1c;
    else if (PyUnicode_CompareWithASCIIString(v[0], "quad1") == 0)
        shape = Shape::Quad1;
    else if (PyUnicode_CompareWithASCIIString(v[0], "lin0") == 0)
        shape = Shape::Lin0;
    else
        return PyErr_Format(PyExc_ValueError, "unknown cell shape %R", v[0]);
    if (!read_types(v[3], v[4])) return nullptr;
    int layout = contract_layout((PyTypeObject *)v[3], (PyTypeObject *)v[4]);
    if (layout < 0) return nullptr;
    if (!layout)
        return PyErr_Format(PyExc_TypeError, "%.200s and %.200s do not have the contract's layout",
                            ((PyTypeObject *)v[3])->tp_name, ((PyTypeObject *)v[4])->tp_name);
    if (!np::ensure()) return nullptr;
    // C-ordered: the arrays themselves when they are that already.
    PyArrayObject *arrs[2];
    PyRef held[2];
    for (int i = 0; i < 2; i++) {
        held[i] = steal(PyArray_FROM_OTF(v[1 + i], NPY_OBJECT, NPY_ARRAY_IN_ARRAY));
        if (!held[i]) return nullptr;
        arrs[i] = (PyArrayObject *)held[i].get();
    }
    if (!PyArray_SAMESHAPE(arrs[0], arrs[1]))
        return PyErr_Format(PyExc_ValueError, "x and y must have one shape");
    PyRef out = np::new_objects(PyArray_NDIM(arrs[0]), PyArray_DIMS(arrs[0]));
    if (!out) return nullptr;
    PyRef c1 = steal(
        PyFloat_FromDouble(shape == Shape::Lin1 || shape == Shape::Lin1c ? 2.0 : 1.0));
    PyRef c2 = steal(PyFloat_FromDouble(-1.0));
    if (!c1 || !c2) return nullptr;
    PyObject *coeffs[2] = {c1.get(), c2.get()};
    npy_intp n = PyArray_SIZE(arrs[0]);
    auto **dst = (PyObject **)PyArray_DATA((PyArrayObject *)out.get());
    for (npy_intp i = 0; i < n; i++) {
        PyRef cell = steal(make_cell(shape, v[3], v[4], arrs[0], arrs[1], i, coeffs));
        if (!cell) return nullptr;
        dst[i] = cell.release();
    }
    return out.release();
}

PyMethodDef functions[] = {
    ZVK_FN("live", fn_live, "LinExpr and QuadExpr objects of this module alive now."),
    ZVK_FN("reserved_intact", fn_reserved_intact,
           "Whether a QuadExpr's untouched field holds what it was made with."),
    ZVK_FN("holder_ptr", fn_holder_ptr,
           "A _ptr capsule that unwraps a holder class and forwards to another _ptr."),
    ZVK_FN("contract_layout", fn_contract_layout,
           "Whether two types have the LinExpr and QuadExpr layout of the contract."),
    ZVK_FN("floor_cells", fn_floor_cells,
           "Cells of x - y, 2 * x, 2 * x + 1 or x * y made by calling the types and extending "
           "lists."),
};

int exec_module(PyObject *m) {
    for (PyMethodDef &d : functions)
        if (add_function(m, &d) < 0) return -1;
    // The types live as long as the process: the module is loaded once.
    for (auto [spec, slot, name] : {std::tuple{&lin_spec, &g_lin, "LinExpr"},
                                    std::tuple{&quad_spec, &g_quad, "QuadExpr"}}) {
        PyObject *t = PyType_FromModuleAndSpec(m, spec, nullptr);
        if (!t) return -1;
        Py_XSETREF(*slot, (PyTypeObject *)t);
        if (PyModule_AddObjectRef(m, name, t) < 0) return -1;
    }
    return 0;
}

}  // namespace

ZVK_MODULE(_contractcore, "zarvikpy._contractcore", exec_module)
