// VavoVidozo: the value of a comparison, held until the model turns it into a constraint.
#include <iterator>

#include "args.h"
#include "classbuild.h"
#include "entry.h"
#include "imports.h"
#include "module.h"
#include "pyref.h"
#include "raise.h"

using namespace zvk;

namespace {

// Defines VavoVidozo, the object a comparison produces until the model turns it into a constraint.
// Its __init__ normalises the two sides and stores them with the sense in _lhs, _sense and _rhs.
// repr picks the operator by comparing _sense with ZVK constants, >> builds a new VavoVidozo with
// sense "I", and <=, >= and truth testing raise ZarvikError, so chained comparisons fail loudly.
// ZVK, ZarvikError and VavoVidozo are read from the module namespace that exec_pendcons fills. The
// class entry is set last, so indicator can only find the class once exec has finished.
Global g_ZVK("ZVK"), g_ZarvikError("ZarvikError"), g_VavoVidozo("VavoVidozo");
// The same Attr objects both store and read the instance attributes, which keeps __init__ and repr
// on the same names.
Attr k_lhs("_lhs"), k_sense("_sense"), k_rhs("_rhs"), k_item("item"), k_less("LESS_EQUAL"),
    k_greater("GREATER_EQUAL");

// raise ZarvikError(code, msg), the class read from the namespace now.
PyObject *raise_zarvik(long code, const char *msg) {
    PyRef cls = g_ZarvikError.get();
    if (!cls) return nullptr;
    PyRef c = steal(PyLong_FromLong(code)), m = steal(PyUnicode_FromString(msg));
    if (!c || !m) return nullptr;
    PyObject *args[2] = {c.get(), m.get()};
    return raise_new(cls.get(), args, 2);
}

// The expression classes a comparison tells apart, imported at each call in this order.
enum ExprClass { kGenExpr, kLinExpr, kNLExpr, kMLinExpr, kMQuadExpr, kMVar, kMNLExpr, kNClasses };
// Indexed by ExprClass, so the entries must stay in the enum's order.
constexpr struct {
    const char *module, *name;
} kExprClasses[kNClasses] = {
    {"zarvikpy._core", "GenExpr"},       {"zarvikpy._core", "LinExpr"},
    {"zarvikpy._core", "NLExpr"},        {"zarvikpy._gridexpr", "MLinExpr"},
    {"zarvikpy._gridexpr", "MQuadExpr"}, {"zarvikpy._gridexpr", "MVar"},
    {"zarvikpy._gridexpr", "MNLExpr"},
};

// 1 when obj is an instance of one of the classes `which` of `cls`, tried in order.
int isinstance_any(PyObject *obj, const PyRef *cls, std::initializer_list<ExprClass> which) {
    // Returns at the first nonzero result, which is either 1 or an error of -1. For example, with
    // {kNLExpr, kMNLExpr} and an MNLExpr object, the first test gives 0 and the second gives 1.
    for (ExprClass c : which) {
        int r = PyObject_IsInstance(obj, cls[c].get());
        if (r) return r;
    }
    return 0;
}

// Takes one of three paths. An MVar lhs against a GenExpr or NLExpr rhs keeps both sides if rhs is
// nonlinear, and otherwise replaces lhs with LinExpr(lhs.item()). Any other pair with a matrix
// side on either end is stored as lhs - rhs against 0.0. Everything else is stored unchanged.
PyObject *vv_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<4> sig{"__init__", {"self", "lhs", "sense", "rhs"}, 4};
    PyObject *v[4];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyRef cls[kNClasses];
    for (int i = 0; i < kNClasses; i++)
        if (!(cls[i] = import_from(kExprClasses[i].module, kExprClasses[i].name))) return nullptr;

    // Starts as borrowed references so either side can later be replaced by an owned new object.
    PyRef lhs = borrow(v[1]), rhs = borrow(v[3]);
    int lhs_mvar = isinstance_any(lhs.get(), cls, {kMVar});
    if (lhs_mvar < 0) return nullptr;
    int rhs_general = 0;
    if (lhs_mvar) {
        rhs_general = isinstance_any(rhs.get(), cls, {kGenExpr, kNLExpr});
        if (rhs_general < 0) return nullptr;
    }
    if (rhs_general) {
        int nonlinear = isinstance_any(rhs.get(), cls, {kNLExpr, kMNLExpr});
        if (nonlinear < 0) return nullptr;
        if (!nonlinear) {
            // a one-element matrix variable against a general expression: its scalar form
            PyObject *item = k_item.key();
            if (!item) return nullptr;
            PyRef var = steal(PyObject_CallMethodNoArgs(lhs.get(), item));
            if (!var) return nullptr;
            lhs = steal(PyObject_CallOneArg(cls[kLinExpr].get(), var.get()));
            if (!lhs) return nullptr;
        }
    } else {
        int matrix = isinstance_any(lhs.get(), cls, {kMVar, kMLinExpr, kMQuadExpr});
        // rhs is tested only when lhs is not a matrix. For 3.0 <= x with x an MVar, lhs becomes
        // 3.0 - x (x's reflected subtraction) and rhs becomes 0.0.
        if (matrix == 0) matrix = isinstance_any(rhs.get(), cls, {kMVar, kMLinExpr, kMQuadExpr});
        if (matrix < 0) return nullptr;
        if (matrix) {
            // the consumer sees one expression array compared with zero
            lhs = steal(PyNumber_Subtract(lhs.get(), rhs.get()));
            if (!lhs) return nullptr;
            rhs = steal(PyFloat_FromDouble(0.0));
            if (!rhs) return nullptr;
        }
    }
    // The sense is stored exactly as passed; only the sides are ever rewritten.
    if (k_lhs.set(self, lhs.get()) < 0 || k_sense.set(self, v[2]) < 0 ||
        k_rhs.set(self, rhs.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// `self._sense == ZVK.<which>`, taken by its truth.
int sense_is(PyObject *self, Attr &which) {
    // Reads the instance attribute and the ZVK constant again on each call. It returns 1 or 0 for
    // the comparison's truth, or -1 on error.
    PyRef sense = k_sense.get(self);
    if (!sense) return -1;
    PyRef zvk = g_ZVK.get();
    if (!zvk) return -1;
    PyRef constant = which.get(zvk.get());
    if (!constant) return -1;
    return PyObject_RichCompareBool(sense.get(), constant.get(), Py_EQ);
}

// Falls back to " == " when the sense matches neither constant, so an indicator with sense "I"
// also prints with ==. A GREATER_EQUAL sense fails the first test and passes the second, giving "
// >= ".
PyRef repr(PyObject *self) {
    PyRef lhs = k_lhs.get(self);
    if (!lhs) return {};
    PyRef left = steal(PyObject_Str(lhs.get()));
    if (!left) return {};
    const char *op = " == ";
    int r = sense_is(self, k_less);
    if (r < 0) return {};
    if (r) {
        op = " <= ";
    } else {
        r = sense_is(self, k_greater);
        if (r < 0) return {};
        if (r) op = " >= ";
    }
    PyRef rhs = k_rhs.get(self);
    if (!rhs) return {};
    PyRef right = steal(PyObject_Str(rhs.get()));
    if (!right) return {};
    // %U needs str objects, which PyObject_Str provides for both sides.
    return steal(PyUnicode_FromFormat("<zarvik.VavoVidozo: %U%s%U>", left.get(), op, right.get()));
}

// The indicator constraint `self >> other`: VavoVidozo(self, "I", other).
PyRef indicator(PyObject *self, PyObject *other) {
    PyRef cls = g_VavoVidozo.get();
    if (!cls) return {};
    PyRef sense = steal(PyUnicode_FromString("I"));
    if (!sense) return {};
    // The constructor runs vv_init with self as the left side and other as the right.
    PyObject *cargs[3] = {self, sense.get(), other};
    return steal(PyObject_Vectorcall(cls.get(), cargs, 3, nullptr));
}

// Always raises with code 0; the empty return lets the entry wrapper report the error.
PyRef not_comparable(PyObject *, PyObject *) {
    raise_zarvik(0, "Constraint comparison not implemented");
    return {};
}

PyRef no_truth_value(PyObject *) {
    raise_zarvik(0, "Constraint has no bool value (are you trying \"lb <= expr <= ub\"?)");
    return {};
}

// Wraps plain C++ functions as method entries; the quoted names appear in argument errors.
const FastFn vv_repr = unary_entry<"__repr__", repr>;
const FastFn vv_rshift = binary_entry<"__rshift__", "other", indicator>;
const FastFn vv_le = binary_entry<"__le__", "rhs", not_comparable>;
const FastFn vv_ge = binary_entry<"__ge__", "rhs", not_comparable>;
const FastFn vv_bool = unary_entry<"__bool__", no_truth_value>;

const char kClassDoc[] =
    "Temporary constraint: objects of this class are created as intermediate results when\n"
    "constraints are built with overloaded operators (<=, >=, == and the indicator >>).\n"
    "The model's add-constraint methods turn them into constraints.\n";

const Member members[] = {
    method("__init__", vv_init),
    method("__repr__", vv_repr),
    method("__rshift__", vv_rshift),
    method("__le__", vv_le),
    method("__ge__", vv_ge),
    method("__bool__", vv_bool),
};

// ZarvikError and ZVK are imported before the class is built. The class is stored under
// VavoVidozo, the name that g_VavoVidozo reads.
int exec_pendcons(PyObject *m) {
    PyObject *ns = PyModule_GetDict(m);
    if (import_names(ns, "zarvikpy._exception", {"ZarvikError"}) < 0) return -1;
    if (import_names(ns, "zarvikpy._zvk", {"ZVK"}) < 0) return -1;
    ClassSpec layout{"VavoVidozo", "zarvikpy._pendcons", kClassDoc, nullptr, members,
                   (Py_ssize_t)std::size(members)};
    PyRef cls = build_class(layout);
    if (!cls) return -1;
    return PyDict_SetItemString(ns, "VavoVidozo", cls.get());
}

}  // namespace

ZVK_MODULE(_pendcons, "zarvikpy._pendcons", exec_pendcons)
