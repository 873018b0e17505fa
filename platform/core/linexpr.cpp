// LinExpr: the scalar linear expression, laid out as the matrix module reads it field by field.
#include <array>
#include <unordered_map>
#include <utility>
#include "core.h"
#include "lists.h"
#include "exprmethods.h"
#include "heapdealloc.h"

namespace core {

// Null until the module's exec binds it. is_lin, lin_copy and lin_clear all depend on it being set
// by then.
PyTypeObject *LinExprType = nullptr;

using zvk::steal;

// Yields the empty expression: constant 0, pending None, two empty lists. If a list allocation
// fails, the PyRef drops the partly built object, whose null fields lin_gc_clear's Py_CLEAR
// tolerates.
LinExprObject *lin_alloc(PyTypeObject *type) {
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *le = (LinExprObject *)self.get();
    le->constant = 0.0;
    le->pending = Py_NewRef(Py_None);
    if (!(le->coeffs = PyList_New(0)) || !(le->vars = PyList_New(0))) return nullptr;
    return (LinExprObject *)self.release();
}

static LinExprObject *as_lin(PyObject *o) { return (LinExprObject *)o; }

// Checks the invariant the term operations index by: both fields hold lists of equal length.
// Python code can replace either field through the getset, so this is checked rather than assumed.
// For example, 3 coefficients with 2 variables raise ValueError.
int lin_terms(LinExprObject *le, Py_ssize_t *n) {
    if (!is_list_field(le->coeffs) || !is_list_field(le->vars)) {
        PyErr_SetString(PyExc_TypeError, "LinExpr._coeffs and LinExpr._vars must both hold lists");
        return -1;
    }
    Py_ssize_t nc = PyList_GET_SIZE(le->coeffs), nv = PyList_GET_SIZE(le->vars);
    if (nc != nv) {
        PyErr_Format(PyExc_ValueError, "LinExpr holds %zd coefficients but %zd variables", nc, nv);
        return -1;
    }
    *n = nc;
    return 0;
}

// Appends to both term lists or to neither.
static int extend_pair(LinExprObject *le, PyObject *csrc, PyObject *vsrc) {
    PyObject *cdst = le->coeffs, *vdst = le->vars;
    // The old length is taken first so that a failed second extend can cut the coefficients back,
    // keeping both counts equal.
    Py_ssize_t n0 = PyList_GET_SIZE(cdst);
    if (list_extend(cdst, csrc) < 0) return -1;
    if (list_extend(vdst, vsrc) < 0) {
        zvk::list_truncate(cdst, n0);
        return -1;
    }
    return 0;
}

// Folds _pending into the terms. The pending object is detached, with None put in its place,
// before it is added. This way a chain that leads back to le finds nothing pending. On failure the
// object is restored, so its value is not lost.
int lin_flatten(LinExprObject *le) {
    // A null field, left after a collector clear, counts as nothing pending.
    if (!le->pending || le->pending == Py_None) return 0;
    Kind k;
    double num;
    if (classify(le->pending, &k, &num) < 0) return -1;
    if (k != Kind::Number && k != Kind::Var && k != Kind::Lin) {
        PyErr_Format(PyExc_TypeError, "LinExpr._pending holds an unsupported '%.200s' object",
                     type_name(le->pending));
        return -1;
    }
    // Chains of pending expressions recurse; cycles end because each link is cut first.
    if (Py_EnterRecursiveCall(" while folding LinExpr._pending")) return -1;
    PyRef pending = steal(le->pending);
    le->pending = Py_NewRef(Py_None);
    int rc = lin_add(le, pending.get(), 1.0);
    Py_LeaveRecursiveCall();
    if (rc < 0) Py_SETREF(le->pending, pending.release());
    return rc;
}

// vars must be a list as long as coeffs. Only le's own fields are checked here before both lists
// are extended together.
int lin_add_terms(LinExprObject *le, const std::vector<double> &coeffs, PyObject *vars) {
    Py_ssize_t n;
    if (lin_terms(le, &n) < 0) return -1;
    PyRef cs = float_list(coeffs);
    if (!cs) return -1;
    return extend_pair(le, cs.get(), vars);
}

// Adds mult times x in place, by kind. A number goes to the constant, and a Var becomes one term.
// A LinExpr is first flattened, then its terms and constant are added scaled by mult. A QuadExpr
// or anything else raises TypeError. For example, add(2, 3) adds 6 to the constant.
int lin_add(LinExprObject *le, PyObject *x, double mult) {
    Kind k;
    double num;
    if (classify(x, &k, &num) < 0) return -1;
    switch (k) {
    case Kind::Number:
        le->constant += mult * num;
        return 0;
    case Kind::Var: {
        PyRef vars = steal(PyList_New(1));
        if (!vars) return -1;
        PyList_SET_ITEM(vars.get(), 0, Py_NewRef(x));
        return lin_add_terms(le, std::vector<double>{mult}, vars.get());
    }
    case Kind::Lin: {
        LinExprObject *other = as_lin(x);
        Py_ssize_t n, m;
        if (lin_flatten(other) < 0 || lin_terms(other, &m) < 0 || lin_terms(le, &n) < 0)
            return -1;
        // Copies first: `other` may be `le` itself.
        PyRef cs = steal(PyList_GetSlice(other->coeffs, 0, m));
        PyRef vs = steal(PyList_GetSlice(other->vars, 0, m));
        if (!cs || !vs) return -1;
        double oconst = other->constant;
        // With le == other, le = 2x + 1, le.add(le, 3) copies [2] and [x], scales to [6], then
        // extends to [2, 6] over [x, x] with constant 1 + 3 = 4.
        if (mult != 1.0 && !(cs = scaled_floats(cs.get(), mult))) return -1;
        // le is checked again because converting the copied coefficients may run Python code that
        // replaces le's fields.
        if (lin_terms(le, &n) < 0 || extend_pair(le, cs.get(), vs.get()) < 0)
            return -1;
        le->constant += mult * oconst;
        return 0;
    }
    case Kind::Quad:
        PyErr_SetString(PyExc_TypeError, "a QuadExpr cannot be added to a LinExpr in place");
        return -1;
    default:
        PyErr_Format(PyExc_TypeError, "unsupported operand type for LinExpr.add: '%.200s'",
                     type_name(x));
        return -1;
    }
}

// Always yields an exact LinExpr, even from a subclass instance. The pending object is shared, not
// flattened, and a field that holds no list is copied as None rather than failing.
PyObject *lin_copy(LinExprObject *le) {
    // Filled field by field: the empty lists of lin_alloc would only be thrown away.
    PyRef out = steal(LinExprType->tp_alloc(LinExprType, 0));
    if (!out) return nullptr;
    LinExprObject *o = as_lin(out.get());
    o->constant = le->constant;
    // Nothing ever changes a pending object, so the copy may share it.
    o->pending = Py_NewRef(le->pending ? le->pending : Py_None);
    if (!(o->coeffs = copy_list_field(le->coeffs)) || !(o->vars = copy_list_field(le->vars)))
        return nullptr;
    return out.release();
}

// Swaps all four state fields, so the two objects trade whole values.
static void lin_swap(LinExprObject *a, LinExprObject *b) {
    std::swap(a->constant, b->constant);
    std::swap(a->coeffs, b->coeffs);
    std::swap(a->vars, b->vars);
    std::swap(a->pending, b->pending);
}

// An empty expression is built first and swapped in. If allocation fails, le stays as it was.
// Lists handed out earlier keep their old items, because they are released rather than emptied.
int lin_clear(LinExprObject *le) {
    PyRef fresh = steal((PyObject *)lin_alloc(LinExprType));
    if (!fresh) return -1;
    lin_swap(le, as_lin(fresh.get()));
    return 0;
}

// Flattens first so the pending value is scaled too. For example, 2x + 1 times -1 gives -2x - 1.
// The coefficient list is replaced, not changed in place.
int lin_scale(LinExprObject *le, double x) {
    Py_ssize_t n;
    if (lin_flatten(le) < 0 || lin_terms(le, &n) < 0) return -1;
    PyRef list = scaled_floats(le->coeffs, x);
    if (!list) return -1;
    Py_SETREF(le->coeffs, list.release());
    le->constant *= x;
    return 0;
}

int lin_normalize(LinExprObject *le) {
    Py_ssize_t n;
    if (lin_flatten(le) < 0 || lin_terms(le, &n) < 0) return -1;
    PyRef vs = steal(PyList_GetSlice(le->vars, 0, n));  // keeps the variables alive
    std::vector<double> cs;
    if (!vs || list_doubles(le->coeffs, cs) < 0) return -1;
    // The coefficients read must line up one-to-one with the n variables copied above, because the
    // merge indexes both by the same i.
    if ((Py_ssize_t)cs.size() != n) {
        PyErr_SetString(PyExc_RuntimeError, "LinExpr changed while it was normalised");
        return -1;
    }
    // Terms of one variable merge at its first occurrence; terms that cancel go.
    std::unordered_map<PyObject *, size_t> slot;
    std::vector<PyObject *> order;
    std::vector<double> sum;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = PyList_GET_ITEM(vs.get(), i);
        auto [it, fresh] = slot.try_emplace(v, order.size());
        if (fresh) {
            order.push_back(v);
            sum.push_back(cs[(size_t)i]);
        } else {
            sum[it->second] += cs[(size_t)i];
        }
    }
    // The result is built in new lists and stored only at the end, so any failure leaves le's
    // terms unchanged.
    PyRef nc = steal(PyList_New(0)), nv = steal(PyList_New(0));
    if (!nc || !nv) return -1;
    for (size_t j = 0; j < order.size(); j++) {
        // Exact zero only, which includes -0.0. Tiny nonzero residues stay.
        if (sum[j] == 0.0) continue;
        PyRef c = steal(PyFloat_FromDouble(sum[j]));
        if (!c || PyList_Append(nc.get(), c.get()) < 0 || PyList_Append(nv.get(), order[j]) < 0)
            return -1;
    }
    Py_SETREF(le->coeffs, nc.release());
    Py_SETREF(le->vars, nv.release());
    return 0;
}

// ---- the type

static PyObject *lin_new(PyTypeObject *type, PyObject *, PyObject *) {
    // tp_new already gives a valid empty expression, so an object whose __init__ never runs still
    // passes lin_terms.
    return (PyObject *)lin_alloc(type);
}

// A one-item list of item, or an empty list when item is null.
static PyRef list_of(PyObject *item) {
    PyRef list = steal(PyList_New(item ? 1 : 0));
    if (list && item) PyList_SET_ITEM(list.get(), 0, Py_NewRef(item));
    return list;
}

// The arguments choose the value. With none, it is empty. With (c, x) or (coeffs, vars), the terms
// come through read_terms. A LinExpr gives a copy of its constant, lists and shared pending. A
// number gives a constant, and a Var gives 1.0 times x. Every new field is built before any is
// stored, so a failing call leaves self as it was.
static int lin_init(PyObject *self, PyObject *args, PyObject *kwds) {
    LinExprObject *le = as_lin(self);
    if (PyTuple_GET_SIZE(args) == 0 && (!kwds || PyDict_GET_SIZE(kwds) == 0)) {
        // A new object is empty already; only a second initialisation has work to do.
        bool empty = le->constant == 0.0 && le->pending == Py_None &&
                     is_list_field(le->coeffs) && PyList_GET_SIZE(le->coeffs) == 0 &&
                     is_list_field(le->vars) && PyList_GET_SIZE(le->vars) == 0;
        return empty ? 0 : lin_clear(le);
    }
    // read_terms grows C++ vectors, so running out of memory there becomes MemoryError.
    return guarded(-1, [&]() -> int {
        static zvk::Signature<2> sig{"LinExpr", {"arg1", "arg2"}, 0};
        PyObject *v[2];
        if (!sig.parse_tuple(args, kwds, v)) return -1;
        double constant = 0.0;
        PyRef coeffs, vars, pending = zvk::none();
        if (v[1]) {
            // Reached when arg2 is passed by keyword alone.
            if (!v[0]) {
                PyErr_SetString(PyExc_TypeError, "LinExpr() got arg2 without arg1");
                return -1;
            }
            std::vector<double> cs;
            if (read_terms("LinExpr", v[0], &v[1], 1, cs, &vars) < 0) return -1;
            coeffs = float_list(cs);
        } else if (v[0] && is_lin(v[0])) {
            LinExprObject *src = as_lin(v[0]);
            constant = src->constant;
            coeffs = steal(copy_list_field(src->coeffs));
            vars = steal(copy_list_field(src->vars));
            pending = zvk::borrow(src->pending ? src->pending : Py_None);
        } else {
            // k starts as Number so that a missing arg1 leaves constant 0 with no terms.
            Kind k = Kind::Number;
            double num = 0.0;
            if (v[0] && classify(v[0], &k, &num) < 0) return -1;
            if (k == Kind::Number) {
                constant = num;
                coeffs = list_of(nullptr);
                vars = list_of(nullptr);
            } else if (k == Kind::Var) {
                PyRef one = steal(PyFloat_FromDouble(1.0));
                if (!one) return -1;
                coeffs = list_of(one.get());
                vars = list_of(v[0]);
            } else {
                PyErr_Format(PyExc_TypeError,
                             "LinExpr() takes a number, a Var or a LinExpr, not '%.200s'",
                             type_name(v[0]));
                return -1;
            }
        }
        if (!coeffs || !vars) return -1;
        le->constant = constant;
        Py_XSETREF(le->coeffs, coeffs.release());
        Py_XSETREF(le->vars, vars.release());
        Py_XSETREF(le->pending, pending.release());
        return 0;
    });
}

// The one list of object fields that both traverse and clear walk, so the two cannot disagree.
static std::array<PyObject **, 3> object_fields(PyObject *self) {
    LinExprObject *le = as_lin(self);
    return {&le->coeffs, &le->vars, &le->pending};
}

static int lin_traverse(PyObject *self, visitproc visit, void *arg) {
    // A heap type's instances must visit their type.
    Py_VISIT(Py_TYPE(self));
    for (PyObject **field : object_fields(self)) Py_VISIT(*field);
    return 0;
}

// Leaves the fields null. lin_flatten treats a null pending as nothing, and lin_terms rejects null
// lists with TypeError.
static int lin_gc_clear(PyObject *self) {
    for (PyObject **field : object_fields(self)) Py_CLEAR(*field);
    return 0;
}

// ---- fields

static PyObject *get_constant(PyObject *self, void *) {
    return PyFloat_FromDouble(as_lin(self)->constant);
}

static int set_constant(PyObject *self, PyObject *value, void *) {
    if (!value) {
        // Same message CPython gives for deleting a numeric member.
        PyErr_SetString(PyExc_TypeError, "can't delete numeric/char attribute");
        return -1;
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return -1;
    as_lin(self)->constant = d;
    return 0;
}

// Takes any object, and deleting stores None. Its kind is only checked when lin_flatten folds it,
// which raises TypeError for anything but a number, Var or LinExpr.
static int set_pending(PyObject *self, PyObject *value, void *offset) {
    PyObject **slot = (PyObject **)((char *)self + (size_t)offset);
    Py_XSETREF(*slot, Py_NewRef(value ? value : Py_None));
    return 0;
}

// Byte offset of a field, passed as the getset closure to get_field and set_list_field.
#define FIELD(member) ((void *)offsetof(LinExprObject, member))

static PyGetSetDef lin_getset[] = {
    {"_constant", get_constant, set_constant, "The constant term (a float).", nullptr},
    {"_coeffs", get_field, set_list_field, "The term coefficients (a list of float).",
     FIELD(coeffs)},
    {"_vars", get_field, set_list_field, "The term variables (a list of Var).", FIELD(vars)},
    {"_pending", get_field, set_pending,
     "None, or a number, Var or LinExpr whose value still has to be added to the terms.",
     FIELD(pending)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef FIELD

// ---- methods

namespace {

// Binds the shared templates of exprmethods.h to LinExpr. size flattens first, so the terms of a
// pending Var or LinExpr are counted.
struct LinOps {
    static int size(PyObject *self, Py_ssize_t *n) {
        return lin_flatten(as_lin(self)) < 0 ? -1 : lin_terms(as_lin(self), n);
    }
    static PyObject *copy(PyObject *self) { return lin_copy(as_lin(self)); }
    static int add(PyObject *self, PyObject *x, double mult) {
        return lin_add(as_lin(self), x, mult);
    }
    // No flatten is needed: the pending value is added later anyway, and the sum is the same.
    static int add_constant(PyObject *self, double c) {
        as_lin(self)->constant += c;
        return 0;
    }
    static int clear(PyObject *self) { return lin_clear(as_lin(self)); }
    static int flatten(PyObject *self) { return lin_flatten(as_lin(self)); }
    static int scale(PyObject *self, double x) { return lin_scale(as_lin(self), x); }
    static int normalize(PyObject *self) { return lin_normalize(as_lin(self)); }
};

}  // namespace

// The index is converted before flattening, and the bound check comes last, after anything that
// may run Python code. i is therefore tested against the current count: for example, getVar(2) on
// two terms fails in check_index.
static PyObject *term_item(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw,
                           zvk::Signature<1> &sig, bool coeff) {
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    LinExprObject *le = as_lin(self);
    Py_ssize_t n, i;
    if (term_index(v[0], &i) < 0 || lin_flatten(le) < 0 || lin_terms(le, &n) < 0 ||
        check_index(i, n) < 0)
        return nullptr;
    // A new reference to the stored Var. A coefficient instead goes through coeff_at, which
    // converts it to a float.
    if (!coeff) return Py_NewRef(PyList_GET_ITEM(le->vars, i));
    return coeff_at(le->coeffs, i);
}

static PyObject *m_getVar(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<1> sig{"getVar", {"i"}, 1};
    return term_item(self, args, nargs, kw, sig, false);
}

static PyObject *m_getCoeff(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<1> sig{"getCoeff", {"i"}, 1};
    return term_item(self, args, nargs, kw, sig, true);
}

static PyObject *m_getConstant(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    CORE_NO_ARGS("getConstant");
    // Flattening first makes a pending number or LinExpr count in the constant.
    if (lin_flatten(as_lin(self)) < 0) return nullptr;
    return PyFloat_FromDouble(as_lin(self)->constant);
}

static PyObject *m_addTerms(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<2> sig{"addTerms", {"coeffs", "vars"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    std::vector<double> cs;
    PyRef vars;
    if (read_terms("addTerms", v[0], &v[1], 1, cs, &vars) < 0 ||
        lin_add_terms(as_lin(self), cs, vars.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef lin_methods[] = {
    CORE_METHOD("size", m_size<LinOps>, "Number of terms (the constant not counted)."),
    CORE_METHOD("getVar", m_getVar, "Variable of term i."),
    CORE_METHOD("getCoeff", m_getCoeff, "Coefficient of term i."),
    CORE_METHOD("getConstant", m_getConstant, "The constant term."),
    CORE_METHOD("copy", m_copy<LinOps>, "A new, independent LinExpr of the same value."),
    CORE_METHOD("add", m_add<LinOps>,
                "Adds mult times a number, Var or LinExpr (itself too) in place."),
    CORE_METHOD("addTerms", m_addTerms,
                "Adds one term (number, Var) or many (coefficients, variables of equal length)."),
    CORE_METHOD("addConstant", m_addConstant<LinOps>, "Adds a number to the constant."),
    CORE_METHOD("clear", m_clear<LinOps>,
                "Removes every term and the constant; the object stays."),
    CORE_METHOD("_flatten", m_flatten<LinOps>, "Folds _pending into the three term fields."),
    CORE_METHOD("_mul", m_mul<LinOps>,
                "Multiplies every term and the constant by a float, in place."),
    CORE_METHOD("_normalize", m_normalize<LinOps>,
                "Merges the terms of each variable and drops those that cancel, in place."),
    {nullptr, nullptr, 0, nullptr},
};

static const char lin_doc[] =
    "LinExpr(arg1=None, arg2=None)\n\n"
    "A linear expression: a constant plus coefficient-times-variable terms.\n"
    "LinExpr() is empty; LinExpr(c) a constant; LinExpr(x) a variable; LinExpr(le) a copy;\n"
    "LinExpr(c, x) one term; LinExpr(coeffs, vars) many terms.";

// GC support, with traverse and clear, is needed because the lists and pending may refer back to
// the expression. BASETYPE allows subclasses, and the number slots come from arith.cpp. The caller
// owns the returned type.
PyTypeObject *make_linexpr_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, (void *)lin_doc},
        {Py_tp_new, (void *)lin_new},
        {Py_tp_init, (void *)lin_init},
        {Py_tp_dealloc, (void *)zvk::gc_dealloc<lin_gc_clear>},
        {Py_tp_traverse, (void *)lin_traverse},
        {Py_tp_clear, (void *)lin_gc_clear},
        {Py_tp_methods, lin_methods},
        {Py_tp_getset, lin_getset},
        CORE_NUMBER_SLOTS,
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "zarvikpy._core.LinExpr", (int)sizeof(LinExprObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return (PyTypeObject *)PyType_FromSpec(&spec);
}

}  // namespace core
