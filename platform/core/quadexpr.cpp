// QuadExpr: the scalar quadratic expression, a LinExpr part plus parallel quadratic term lists.
#include <array>
#include <map>
#include <utility>
#include "core.h"
#include "lists.h"
#include "exprmethods.h"
#include "heapdealloc.h"

namespace core {

// Null until assigned; quad_copy and quad_init allocate through it and dereference it, so both
// need it set before they run.
PyTypeObject *QuadExprType = nullptr;

using zvk::steal;

static QuadExprObject *as_quad(PyObject *o) { return (QuadExprObject *)o; }

// Builds an object with an empty LinExpr, three empty lists and None in reserved, so the three
// lists start at equal length 0. If any allocation fails, the PyRef drops the partly filled object
// and nullptr is returned with the error set.
static QuadExprObject *quad_alloc(PyTypeObject *type) {
    PyRef self = steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    QuadExprObject *q = as_quad(self.get());
    q->reserved = Py_NewRef(Py_None);
    if (!(q->linexpr = (PyObject *)lin_alloc(LinExprType)) || !(q->qcoeffs = PyList_New(0)) ||
        !(q->qvars1 = PyList_New(0)) || !(q->qvars2 = PyList_New(0)))
        return nullptr;
    return (QuadExprObject *)self.release();
}

// The linear part, owned: code run on the way (a coefficient's __float__) may replace the
// field. A store may not put anything but a LinExpr there, but a collection can empty it.
static PyRef lin_part(QuadExprObject *q) {
    if (!q->linexpr || !is_lin(q->linexpr)) {
        PyErr_SetString(PyExc_TypeError, "QuadExpr._linexpr must hold a LinExpr");
        return {};
    }
    return zvk::borrow(q->linexpr);
}

static LinExprObject *lin_of(const PyRef &ref) { return (LinExprObject *)ref.get(); }

// Every path that reads items with the unchecked PyList_GET_ITEM, or appends terms, calls this
// first. It fails unless all three fields are lists of one length; for example, 3 coefficients, 3
// first and 2 second variables gives a ValueError. On success *n is that common length.
static int quad_terms(QuadExprObject *q, Py_ssize_t *n) {
    if (!is_list_field(q->qcoeffs) || !is_list_field(q->qvars1) || !is_list_field(q->qvars2)) {
        PyErr_SetString(PyExc_TypeError,
                        "QuadExpr._qcoeffs, _qvars1 and _qvars2 must all hold lists");
        return -1;
    }
    Py_ssize_t nc = PyList_GET_SIZE(q->qcoeffs), n1 = PyList_GET_SIZE(q->qvars1),
               n2 = PyList_GET_SIZE(q->qvars2);
    if (nc != n1 || nc != n2) {
        PyErr_Format(PyExc_ValueError,
                     "QuadExpr holds %zd coefficients but %zd first and %zd second variables", nc,
                     n1, n2);
        return -1;
    }
    *n = nc;
    return 0;
}

// Appends to all three lists or to none.
static int extend_three(QuadExprObject *q, PyObject *cs, PyObject *v1, PyObject *v2) {
    PyObject *dst[3] = {q->qcoeffs, q->qvars1, q->qvars2};
    PyObject *src[3] = {cs, v1, v2};
    Py_ssize_t before[3];
    for (int j = 0; j < 3; j++) before[j] = PyList_GET_SIZE(dst[j]);
    for (int j = 0; j < 3; j++) {
        if (list_extend(dst[j], src[j]) < 0) {
            for (int r = 0; r < j; r++) zvk::list_truncate(dst[r], before[r]);
            return -1;
        }
    }
    return 0;
}

// Only the linear part holds pending content; the quadratic lists are left untouched.
static int quad_flatten(QuadExprObject *q) {
    PyRef lin = lin_part(q);
    return lin ? lin_flatten(lin_of(lin)) : -1;
}

// The three lists are checked before anything is appended, so terms only go onto an object whose
// lists already have equal lengths. The coefficients become new Python floats.
static int quad_add_terms(QuadExprObject *q, const std::vector<double> &coeffs, PyObject *v1,
                          PyObject *v2) {
    Py_ssize_t n;
    if (quad_terms(q, &n) < 0) return -1;
    PyRef cs = float_list(coeffs);
    return cs ? extend_three(q, cs.get(), v1, v2) : -1;
}

// Numbers, Vars and LinExprs go only to the linear part, scaled by mult. A QuadExpr adds both
// parts. For example, mult 2 with a term 3*x*y in other appends 6.0, x and y.
static int quad_add(QuadExprObject *q, PyObject *x, double mult) {
    Kind k;
    double num;
    if (classify(x, &k, &num) < 0) return -1;
    if (k == Kind::Number || k == Kind::Var || k == Kind::Lin) {
        PyRef lin = lin_part(q);
        return lin ? lin_add(lin_of(lin), x, mult) : -1;
    }
    if (k != Kind::Quad) {
        PyErr_Format(PyExc_TypeError, "unsupported operand type for QuadExpr.add: '%.200s'",
                     type_name(x));
        return -1;
    }
    QuadExprObject *other = as_quad(x);
    Py_ssize_t m, n, ln;
    // Flattening other first folds its pending content into its LinExpr before that LinExpr is
    // added. Both shapes are validated before q changes.
    if (quad_flatten(other) < 0 || quad_terms(other, &m) < 0 || quad_terms(q, &n) < 0)
        return -1;
    PyRef qlin = lin_part(q), olin = qlin ? lin_part(other) : PyRef();
    // lin_terms only validates both linear parts here; the length it writes to ln is not used.
    if (!olin || lin_terms(lin_of(qlin), &ln) < 0 || lin_terms(lin_of(olin), &ln) < 0) return -1;
    // Copies first: `other` may be `q` itself.
    PyRef cs = steal(PyList_GetSlice(other->qcoeffs, 0, m));
    PyRef v1 = steal(PyList_GetSlice(other->qvars1, 0, m));
    PyRef v2 = steal(PyList_GetSlice(other->qvars2, 0, m));
    if (!cs || !v1 || !v2) return -1;
    // Coefficients are rescaled into a new float list only when mult is not 1. With mult 1, the
    // sliced coefficient objects are appended as they are.
    if (mult != 1.0 && !(cs = scaled_floats(cs.get(), mult))) return -1;
    if (lin_add(lin_of(qlin), olin.get(), mult) < 0) return -1;
    // lin_add may run other code that replaces or resizes q's lists, so their shape is checked
    // again before extending.
    if (quad_terms(q, &n) < 0) return -1;
    return extend_three(q, cs.get(), v1.get(), v2.get());
}

// Makes a copy of the LinExpr and shallow copies of the three lists; the variable objects
// themselves are shared. A field that is not a list is copied as None. On failure, out releases
// the partly filled object.
static PyObject *quad_copy(QuadExprObject *q) {
    PyRef lin = lin_part(q);
    if (!lin) return nullptr;
    PyRef out = steal(QuadExprType->tp_alloc(QuadExprType, 0));
    if (!out) return nullptr;
    QuadExprObject *o = as_quad(out.get());
    o->reserved = Py_NewRef(Py_None);
    if (!(o->linexpr = lin_copy(lin_of(lin))) || !(o->qcoeffs = copy_list_field(q->qcoeffs)) ||
        !(o->qvars1 = copy_list_field(q->qvars1)) || !(o->qvars2 = copy_list_field(q->qvars2)))
        return nullptr;
    return out.release();
}

// quad_init fills a separate object first and then exchanges every field with it. self only
// receives a complete state, and its old fields are released with the other object.
static void quad_swap(QuadExprObject *a, QuadExprObject *b) {
    std::swap(a->linexpr, b->linexpr);
    std::swap(a->qcoeffs, b->qcoeffs);
    std::swap(a->qvars1, b->qvars1);
    std::swap(a->qvars2, b->qvars2);
    std::swap(a->reserved, b->reserved);
}

// The new lists are created before the LinExpr is cleared, so a failed allocation leaves
// everything as it was. The fields are replaced rather than emptied in place, so a list already
// fetched through a getter keeps its items.
static int quad_clear(QuadExprObject *q) {
    PyRef lin = lin_part(q);
    if (!lin) return -1;
    PyRef c = steal(PyList_New(0)), v1 = steal(PyList_New(0)), v2 = steal(PyList_New(0));
    if (!c || !v1 || !v2 || lin_clear(lin_of(lin)) < 0) return -1;
    Py_SETREF(q->qcoeffs, c.release());
    Py_SETREF(q->qvars1, v1.release());
    Py_SETREF(q->qvars2, v2.release());
    return 0;
}

// The scaled coefficients go into a new list, which replaces the field only after the linear part
// has been scaled. For example, [2.0, -1.5] with x = 2 becomes [4.0, -3.0]. A coefficient list
// fetched earlier is not changed.
static int quad_scale(QuadExprObject *q, double x) {
    Py_ssize_t n;
    PyRef lin = lin_part(q);
    if (!lin || quad_terms(q, &n) < 0) return -1;
    PyRef list = scaled_floats(q->qcoeffs, x);
    if (!list || lin_scale(lin_of(lin), x) < 0) return -1;
    Py_SETREF(q->qcoeffs, list.release());
    return 0;
}

static int quad_normalize(QuadExprObject *q) {
    Py_ssize_t n;
    PyRef lin = lin_part(q);
    if (!lin || quad_terms(q, &n) < 0) return -1;
    PyRef v1 = steal(PyList_GetSlice(q->qvars1, 0, n));  // keep the variables alive
    PyRef v2 = steal(PyList_GetSlice(q->qvars2, 0, n));
    std::vector<double> cs;
    if (!v1 || !v2 || list_doubles(q->qcoeffs, cs) < 0) return -1;
    // Converting the coefficients can run Python code that changes their list, so the converted
    // count is checked against n.
    if ((Py_ssize_t)cs.size() != n) {
        PyErr_SetString(PyExc_RuntimeError, "QuadExpr changed while it was normalised");
        return -1;
    }
    if (lin_normalize(lin_of(lin)) < 0) return -1;
    // x*y and y*x are one product: they merge at the first occurrence, in its variable order.
    std::map<std::pair<PyObject *, PyObject *>, size_t> slot;
    std::vector<std::pair<PyObject *, PyObject *>> order;
    std::vector<double> sum;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *a = PyList_GET_ITEM(v1.get(), i), *b = PyList_GET_ITEM(v2.get(), i);
        // The key orders the pair by address, so (x, y) and (y, x) share a slot. Matching is by
        // identity: two distinct Var objects stay separate even if they compare equal. For
        // example, 2*x*y, 3*y*x and 1*x*x become 5*x*y and then 1*x*x.
        auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
        auto [it, fresh] = slot.try_emplace(key, order.size());
        if (fresh) {
            order.emplace_back(a, b);
            sum.push_back(cs[(size_t)i]);
        } else {
            sum[it->second] += cs[(size_t)i];
        }
    }
    PyRef nc = steal(PyList_New(0)), n1 = steal(PyList_New(0)), n2 = steal(PyList_New(0));
    if (!nc || !n1 || !n2) return -1;
    for (size_t j = 0; j < order.size(); j++) {
        // Sums that are exactly zero are dropped, so 2*x*y and -2*y*x leave no term.
        if (sum[j] == 0.0) continue;
        PyRef c = steal(PyFloat_FromDouble(sum[j]));
        if (!c || PyList_Append(nc.get(), c.get()) < 0 ||
            PyList_Append(n1.get(), order[j].first) < 0 ||
            PyList_Append(n2.get(), order[j].second) < 0)
            return -1;
    }
    // The fields are swapped in only after all three new lists are complete, so a failure above
    // leaves the old terms in place.
    Py_SETREF(q->qcoeffs, nc.release());
    Py_SETREF(q->qvars1, n1.release());
    Py_SETREF(q->qvars2, n2.release());
    return 0;
}

// ---- the type

static PyObject *quad_new(PyTypeObject *type, PyObject *, PyObject *) {
    return (PyObject *)quad_alloc(type);
}

// Reads the fields directly and calls nothing, so it cannot run other code or raise. Null or
// non-list fields count as not empty.
static bool quad_is_empty(QuadExprObject *q) {
    auto empty_list = [](PyObject *f) { return is_list_field(f) && PyList_GET_SIZE(f) == 0; };
    if (!q->linexpr || !is_lin(q->linexpr)) return false;
    LinExprObject *lin = (LinExprObject *)q->linexpr;
    return lin->constant == 0.0 && lin->pending == Py_None && empty_list(lin->coeffs) &&
           empty_list(lin->vars) && empty_list(q->qcoeffs) && empty_list(q->qvars1) &&
           empty_list(q->qvars2);
}

static int quad_init(PyObject *self, PyObject *args, PyObject *kwds) {
    // A new object is empty already; only a second initialisation has work to do.
    if (PyTuple_GET_SIZE(args) == 0 && (!kwds || PyDict_GET_SIZE(kwds) == 0) &&
        quad_is_empty(as_quad(self)))
        return 0;
    return guarded(-1, [&]() -> int {
        static zvk::Signature<1> sig{"QuadExpr", {"expr"}, 0};
        PyObject *v[1];
        if (!sig.parse_tuple(args, kwds, v)) return -1;
        PyRef fresh;
        // A QuadExpr argument is copied whole. Any other accepted kind is added to a fresh empty
        // object; with no argument, that empty object is used.
        if (v[0] && is_quad(v[0])) {
            fresh = steal(quad_copy(as_quad(v[0])));
            if (!fresh) return -1;
        } else {
            fresh = steal((PyObject *)quad_alloc(QuadExprType));
            if (!fresh) return -1;
            if (v[0]) {
                Kind k;
                double num;
                if (classify(v[0], &k, &num) < 0) return -1;
                if (k == Kind::Other) {
                    PyErr_Format(PyExc_TypeError,
                                 "QuadExpr() takes a number, a Var, a LinExpr or a QuadExpr, "
                                 "not '%.200s'",
                                 type_name(v[0]));
                    return -1;
                }
                if (quad_add(as_quad(fresh.get()), v[0], 1.0) < 0) return -1;
            }
        }
        // self changes only here, after every step has succeeded, so a failed re-initialisation
        // leaves its old value intact.
        quad_swap(as_quad(self), as_quad(fresh.get()));
        return 0;
    });
}

// Lists every object field for both traversal and clearing, so a new PyObject field has to be
// added here to be seen by the collector.
static std::array<PyObject **, 5> object_fields(PyObject *self) {
    QuadExprObject *q = as_quad(self);
    return {&q->linexpr, &q->qcoeffs, &q->qvars1, &q->qvars2, &q->reserved};
}

static int quad_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a type made by PyType_FromSpec hold a reference to that heap type, so traversal
    // visits it too.
    Py_VISIT(Py_TYPE(self));
    for (PyObject **field : object_fields(self)) Py_VISIT(*field);
    return 0;
}

static int quad_gc_clear(PyObject *self) {
    // Py_CLEAR leaves fields null. This is why lin_part, quad_is_empty and the list checks all
    // handle null fields.
    for (PyObject **field : object_fields(self)) Py_CLEAR(*field);
    return 0;
}

// ---- fields

static int set_linexpr(PyObject *self, PyObject *value, void *) {
    // The setter refuses deletion and anything that fails is_lin, so through this attribute the
    // field can only ever hold a LinExpr.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute '_linexpr'");
        return -1;
    }
    if (!is_lin(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "LinExpr",
                     type_name(value));
        return -1;
    }
    Py_XSETREF(as_quad(self)->linexpr, Py_NewRef(value));
    return 0;
}

// The member's offset is passed as the getset closure; get_field and set_list_field add it to self
// to find the slot.
#define FIELD(member) ((void *)offsetof(QuadExprObject, member))

static PyGetSetDef quad_getset[] = {
    {"_linexpr", get_field, set_linexpr, "The linear part and constant (a LinExpr).",
     FIELD(linexpr)},
    {"_qcoeffs", get_field, set_list_field, "The quadratic term coefficients (a list of float).",
     FIELD(qcoeffs)},
    {"_qvars1", get_field, set_list_field, "The first variable of each quadratic term.",
     FIELD(qvars1)},
    {"_qvars2", get_field, set_list_field, "The second variable of each quadratic term.",
     FIELD(qvars2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef FIELD

// ---- methods

namespace {

// Adapts QuadExpr to the generic method templates (m_size, m_copy and the others), each of which
// calls these static functions with the raw self.
struct QuadOps {
    static int size(PyObject *self, Py_ssize_t *n) { return quad_terms(as_quad(self), n); }
    static PyObject *copy(PyObject *self) { return quad_copy(as_quad(self)); }
    static int add(PyObject *self, PyObject *x, double mult) {
        return quad_add(as_quad(self), x, mult);
    }
    // Changes the held LinExpr's constant in place; no other field is touched.
    static int add_constant(PyObject *self, double c) {
        PyRef lin = lin_part(as_quad(self));
        if (!lin) return -1;
        lin_of(lin)->constant += c;
        return 0;
    }
    static int clear(PyObject *self) { return quad_clear(as_quad(self)); }
    static int flatten(PyObject *self) { return quad_flatten(as_quad(self)); }
    static int scale(PyObject *self, double x) { return quad_scale(as_quad(self), x); }
    static int normalize(PyObject *self) { return quad_normalize(as_quad(self)); }
};

}  // namespace

// which is 1 for the first variable, 2 for the second, and anything else for the coefficient. The
// index is checked against the validated length before the unchecked item access. Negative indices
// do not wrap: -1 on 3 terms raises IndexError.
static PyObject *term_item(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw,
                           zvk::Signature<1> &sig, int which) {
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    QuadExprObject *q = as_quad(self);
    Py_ssize_t n, i;
    if (term_index(v[0], &i) < 0 || quad_terms(q, &n) < 0 || check_index(i, n) < 0)
        return nullptr;
    if (which == 1) return Py_NewRef(PyList_GET_ITEM(q->qvars1, i));
    if (which == 2) return Py_NewRef(PyList_GET_ITEM(q->qvars2, i));
    return coeff_at(q->qcoeffs, i);
}

static PyObject *m_getVar1(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<1> sig{"getVar1", {"i"}, 1};
    return term_item(self, args, nargs, kw, sig, 1);
}

static PyObject *m_getVar2(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<1> sig{"getVar2", {"i"}, 1};
    return term_item(self, args, nargs, kw, sig, 2);
}

static PyObject *m_getCoeff(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<1> sig{"getCoeff", {"i"}, 1};
    return term_item(self, args, nargs, kw, sig, 0);
}

// Hands back the held LinExpr itself, so changes made through it change this expression. If the
// field is invalid, the empty PyRef yields nullptr with the error set.
static PyObject *m_getLinExpr(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    CORE_NO_ARGS("getLinExpr");
    PyRef lin = lin_part(as_quad(self));
    return lin.release();
}

// All arguments are converted and their lengths matched by read_terms before anything is appended.
// A failure there leaves the expression unchanged.
static PyObject *m_addTerms(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    static zvk::Signature<3> sig{"addTerms", {"coeffs", "vars", "vars2"}, 3};
    PyObject *v[3];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    std::vector<double> cs;
    PyRef lists[2];
    if (read_terms("addTerms", v[0], &v[1], 2, cs, lists) < 0 ||
        quad_add_terms(as_quad(self), cs, lists[0].get(), lists[1].get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef quad_methods[] = {
    CORE_METHOD("size", m_size<QuadOps>, "Number of quadratic terms."),
    CORE_METHOD("getVar1", m_getVar1, "First variable of quadratic term i."),
    CORE_METHOD("getVar2", m_getVar2, "Second variable of quadratic term i."),
    CORE_METHOD("getCoeff", m_getCoeff, "Coefficient of quadratic term i."),
    CORE_METHOD("getLinExpr", m_getLinExpr, "The linear part itself (not a copy)."),
    CORE_METHOD("copy", m_copy<QuadOps>, "A new, independent QuadExpr of the same value."),
    CORE_METHOD("add", m_add<QuadOps>,
                "Adds mult times a number, Var, LinExpr or QuadExpr (itself too) in place."),
    CORE_METHOD("addTerms", m_addTerms,
                "Adds one quadratic term (number, Var, Var) or many (three lists of equal "
                "length)."),
    CORE_METHOD("addConstant", m_addConstant<QuadOps>, "Adds a number to the constant."),
    CORE_METHOD("clear", m_clear<QuadOps>,
                "Removes every term and the constant; the object stays."),
    CORE_METHOD("_flatten", m_flatten<QuadOps>, "Folds pending content into the term fields."),
    CORE_METHOD("_mul", m_mul<QuadOps>,
                "Multiplies every term and the constant by a float, in place."),
    CORE_METHOD("_normalize", m_normalize<QuadOps>,
                "Merges equal products and equal variables and drops terms that cancel."),
    {nullptr, nullptr, 0, nullptr},
};

static const char quad_doc[] =
    "QuadExpr(expr=None)\n\n"
    "A quadratic expression: a linear part (a LinExpr, constant included) plus\n"
    "coefficient-times-variable-times-variable terms. QuadExpr(expr) starts from a number,\n"
    "Var, LinExpr (copied) or QuadExpr (copied).";

// Creates a heap type that can be subclassed and is tracked by the garbage collector. Dealloc and
// tp_clear share quad_gc_clear to release the fields.
PyTypeObject *make_quadexpr_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, (void *)quad_doc},
        {Py_tp_new, (void *)quad_new},
        {Py_tp_init, (void *)quad_init},
        {Py_tp_dealloc, (void *)zvk::gc_dealloc<quad_gc_clear>},
        {Py_tp_traverse, (void *)quad_traverse},
        {Py_tp_clear, (void *)quad_gc_clear},
        {Py_tp_methods, quad_methods},
        {Py_tp_getset, quad_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "zarvikpy._core.QuadExpr", (int)sizeof(QuadExprObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    return (PyTypeObject *)PyType_FromSpec(&spec);
}

}  // namespace core
