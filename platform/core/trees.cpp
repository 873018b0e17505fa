// Native expression trees of the core module: GenExpr, _ExprTree with its builders, NLExpr.
#include <structmember.h>
#include "core.h"
#include "heapdealloc.h"
#include "imports.h"
#include "treelayout.h"

namespace core {

namespace {

using zvk::borrow;
using zvk::steal;

using TreeObject = core::ExprTreeObject;
using NLObject = core::NLExprObject;

PyTypeObject *TreeType = nullptr;
PyTypeObject *NLType = nullptr;

// The Var class, looked up again on every from_var call; if the lookup fails, its error is kept
// and from_var returns null.
zvk::Global VarName("Var");

// ---------------------------------------------------------------- nodes

PyObject *new_node(PyObject *opcode, PyObject *value, PyObject *children) {
    // The node is built here without going through tp_new or tp_init, so the builders skip
    // argument parsing; the three fields are set before tracking starts.
    TreeObject *t = PyObject_GC_New(TreeObject, TreeType);
    if (!t) return nullptr;
    Py_INCREF(TreeType);  // instances of a heap type hold their type
    t->opcode = Py_NewRef(opcode);
    t->value = Py_NewRef(value);
    t->children = Py_NewRef(children);
    // Tracking starts only after every field holds a reference, so the collector's traverse never
    // reads an unset slot.
    PyObject_GC_Track(t);
    return (PyObject *)t;
}

// The type is visited as well because each instance of a heap type holds a reference to its type.
int tree_traverse(PyObject *self, visitproc visit, void *arg) {
    TreeObject *t = (TreeObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(t->opcode);
    Py_VISIT(t->value);
    Py_VISIT(t->children);
    return 0;
}

// Used both by the collector to break cycles and by tree_dealloc; fields left null then make the
// members raise AttributeError.
int tree_clear(PyObject *self) {
    TreeObject *t = (TreeObject *)self;
    Py_CLEAR(t->opcode);
    Py_CLEAR(t->value);
    Py_CLEAR(t->children);
    return 0;
}

// Deep trees (a long chain of sums) are freed without deep C recursion.
void tree_dealloc(PyObject *self) {
    // The type is saved first because self is gone after tp_free, and the reference the instance
    // held on the type is dropped last.
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, tree_dealloc)
    tree_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

int tree_init(PyObject *self, PyObject *args, PyObject *kwds) {
    // Only opcode is required, so v[1] and v[2] are null when value or children are omitted.
    static zvk::Signature<3> sig{"_ExprTree", {"opcode", "value", "children"}, 1};
    PyObject *v[3];
    if (!sig.parse_tuple(args, kwds, v)) return -1;
    // Any iterable of children is frozen into a tuple; with no children the node gets an empty
    // tuple.
    PyRef kids = v[2] ? steal(PySequence_Tuple(v[2])) : steal(PyTuple_New(0));
    if (!kids) return -1;
    TreeObject *t = (TreeObject *)self;
    // Py_XSETREF drops whatever a previous __init__ call or PyType_GenericNew's zeroed slot left
    // behind.
    Py_XSETREF(t->opcode, Py_NewRef(v[0]));
    Py_XSETREF(t->value, Py_NewRef(v[1] ? v[1] : Py_None));
    Py_XSETREF(t->children, kids.release());
    return 0;
}

// ---------------------------------------------------------------- builders

// Interned opcodes.
struct Opcodes {
    // These interned strings serve the native builders; equal interned text gives the same object,
    // so op_multiply below is this very string.
    PyObject *var, *constant, *plus, *multiply;
} ops;

// The builders call one another through the class, as a replaced one must be used.
enum BuilderId { kVar, kConstant, kPlus, kMultiply, kLinTerms, kQuadTerms, kNumBuilders };
// Indexed by BuilderId, so the names must stay in the enum's order.
const char *const kBuilderNames[kNumBuilders] = {"_from_var", "_from_constant", "_from_plus",
                                                 "_from_multiply", "_linexpr_terms",
                                                 "_quadexpr_terms"};
// Filled by make_tree_types right after the class is made, each holding a reference; replaced()
// compares identities against them.
PyObject *originals[kNumBuilders];  // the class's own staticmethod objects
PyObject *builder_keys[kNumBuilders];

PyObject *from_var(PyObject *var);
PyObject *from_constant(PyObject *value);
PyObject *from_plus_tuple(PyObject *trees);
PyObject *from_multiply(PyObject *a, PyObject *b);
PyObject *linexpr_terms(PyObject *le);
PyObject *quadexpr_terms(PyObject *qe);

// The builder as the class holds it now: nullptr (no error) while it is the original.
PyRef replaced(BuilderId id) {
    // _PyType_Lookup returns a borrowed entry of the MRO without raising, so this check costs no
    // attribute call while the builder is unchanged.
    PyObject *now = _PyType_Lookup(TreeType, builder_keys[id]);
    if (now == originals[id]) return {};
    // Reached when the entry was reassigned or deleted: getattr unwraps the staticmethod, or it
    // fails and leaves an error with an empty result.
    return steal(PyObject_GetAttr((PyObject *)TreeType, builder_keys[id]));
}

PyObject *call_var(PyObject *var) {
    PyRef r = replaced(kVar);
    if (r) return PyObject_CallOneArg(r.get(), var);
    // An empty result from replaced() means either "still the original" or "lookup failed"; only
    // the pending error tells the two apart.
    return PyErr_Occurred() ? nullptr : from_var(var);
}

PyObject *call_constant(PyObject *value) {
    PyRef r = replaced(kConstant);
    if (r) return PyObject_CallOneArg(r.get(), value);
    return PyErr_Occurred() ? nullptr : from_constant(value);
}

PyObject *call_multiply(PyObject *a, PyObject *b) {
    PyRef r = replaced(kMultiply);
    if (r) {
        PyObject *stack[2] = {a, b};
        return PyObject_Vectorcall(r.get(), stack, 2, nullptr);
    }
    return PyErr_Occurred() ? nullptr : from_multiply(a, b);
}

PyObject *call_terms(BuilderId id, PyObject *expr) {
    PyRef r = replaced(id);
    if (r) return PyObject_CallOneArg(r.get(), expr);
    if (PyErr_Occurred()) return nullptr;
    return id == kLinTerms ? linexpr_terms(expr) : quadexpr_terms(expr);
}

// The sum of a list of terms: the one term itself, the constant 0 for none.
PyObject *sum_of(PyObject *terms) {
    // Fast path for an exact one-item list: that term is returned as it is, without a tuple copy.
    if (PyList_CheckExact(terms) && PyList_GET_SIZE(terms) == 1)
        return Py_NewRef(PyList_GET_ITEM(terms, 0));
    PyRef seq = steal(PySequence_Tuple(terms));
    if (!seq) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    if (n == 1) return Py_NewRef(PyTuple_GET_ITEM(seq.get(), 0));
    // An empty sum becomes the constant 0.0, built through the possibly replaced _from_constant,
    // not a childless plus node.
    if (n == 0) {
        PyRef zero = steal(PyFloat_FromDouble(0.0));
        return zero ? call_constant(zero.get()) : nullptr;
    }
    // A replaced _from_plus is called with the terms as separate positional arguments, e.g. three
    // terms give _from_plus(t0, t1, t2).
    PyRef r = replaced(kPlus);
    if (r) return PyObject_Call(r.get(), seq.get(), nullptr);
    return PyErr_Occurred() ? nullptr : from_plus_tuple(seq.get());
}

PyObject *from_var(PyObject *var) {
    PyRef cls = VarName.get();
    // PyObject_IsInstance returns -1 on error, and only 0 needs a new TypeError; -1 keeps the
    // error already set.
    int r = cls ? PyObject_IsInstance(var, cls.get()) : -1;
    if (r <= 0) {
        if (r == 0) PyErr_Format(PyExc_TypeError, "expected a Var, got '%s'", type_name(var));
        return nullptr;
    }
    PyRef kids = steal(PyTuple_New(0));
    return kids ? new_node(ops.var, var, kids.get()) : nullptr;
}

PyObject *from_constant(PyObject *value) {
    PyRef f = steal(PyNumber_Float(value));
    // The value is stored as a Python float, so from_constant(2) yields a node whose _value is
    // 2.0; a non-number fails in PyNumber_Float.
    PyRef kids = f ? steal(PyTuple_New(0)) : PyRef();
    return kids ? new_node(ops.constant, f.get(), kids.get()) : nullptr;
}

// The node shares the caller's tuple as its children instead of copying it, so that tuple must not
// change afterwards.
PyObject *from_plus_tuple(PyObject *trees) { return new_node(ops.plus, Py_None, trees); }

PyObject *from_multiply(PyObject *a, PyObject *b) {
    PyRef kids = steal(PyTuple_Pack(2, a, b));
    return kids ? new_node(ops.multiply, Py_None, kids.get()) : nullptr;
}

// A term coefficient * node, or the node alone for a coefficient of 1.
int append_term(PyObject *out, PyObject *coeff, PyRef node) {
    if (!node) return -1;
    // The coefficient is read as a double only to compare it with 1; the original object is what
    // goes into the constant node.
    double c = PyFloat_AsDouble(coeff);
    if (c == -1.0 && PyErr_Occurred()) return -1;
    // For example, coefficient 3 with node x gives multiply(const 3.0, x), while coefficient 1.0
    // appends x alone; a failed node leaves the error set.
    if (c != 1.0) {
        PyRef cn = steal(call_constant(coeff));
        node = cn ? steal(call_multiply(cn.get(), node.get())) : PyRef();
        if (!node) return -1;
    }
    return PyList_Append(out, node.get());
}

// The list fields of a term list are anyone's: work on copies taken first.
PyObject *linexpr_terms(PyObject *le) {
    if (!is_lin(le)) {
        PyErr_Format(PyExc_TypeError, "expected a LinExpr, got '%s'", type_name(le));
        return nullptr;
    }
    LinExprObject *l = (LinExprObject *)le;
    Py_ssize_t n;
    if (lin_flatten(l) < 0 || lin_terms(l, &n) < 0) return nullptr;
    // These references keep both lists alive even if a replaced builder reassigns the LinExpr's
    // fields during the loop.
    PyRef coeffs = borrow(l->coeffs), vars = borrow(l->vars);
    PyRef out = steal(PyList_New(0));
    if (!out) return nullptr;
    // The constant is read before any builder runs, so the trailing constant node uses the value
    // the expression had on entry.
    double constant = l->constant;
    for (Py_ssize_t i = 0; i < n; i++) {
        // a replaced builder may change the lists: every term is read and held afresh
        if (i >= PyList_GET_SIZE(coeffs.get()) || i >= PyList_GET_SIZE(vars.get())) {
            PyErr_SetString(PyExc_RuntimeError, "a LinExpr changed while its terms were read");
            return nullptr;
        }
        // Items are taken as new references before call_var, because the builder may remove them
        // from the list.
        PyRef c = borrow(PyList_GET_ITEM(coeffs.get(), i));
        PyRef v = borrow(PyList_GET_ITEM(vars.get(), i));
        if (append_term(out.get(), c.get(), steal(call_var(v.get()))) < 0) return nullptr;
    }
    if (constant != 0.0) {
        PyRef f = steal(PyFloat_FromDouble(constant));
        PyRef node = f ? steal(call_constant(f.get())) : PyRef();
        if (!node || PyList_Append(out.get(), node.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject *quadexpr_terms(PyObject *qe) {
    if (!is_quad(qe)) {
        PyErr_Format(PyExc_TypeError, "expected a QuadExpr, got '%s'", type_name(qe));
        return nullptr;
    }
    // size() is called only so that its own checks can raise; its result is not used.
    static PyObject *size = PyUnicode_InternFromString("size");
    PyRef checked = steal(PyObject_CallMethodNoArgs(qe, size));
    if (!checked) return nullptr;
    QuadExprObject *q = (QuadExprObject *)qe;
    if (!is_list_field(q->qcoeffs) || !is_list_field(q->qvars1) || !is_list_field(q->qvars2)) {
        PyErr_SetString(PyExc_TypeError, "QuadExpr term fields must hold lists");
        return nullptr;
    }
    // Private copies are taken, so the loop below reads lists that no builder call can change, and
    // items borrowed from them stay valid.
    PyRef c = steal(PySequence_List(q->qcoeffs));
    PyRef x = c ? steal(PySequence_List(q->qvars1)) : PyRef();
    PyRef y = x ? steal(PySequence_List(q->qvars2)) : PyRef();
    PyRef out = y ? steal(PyList_New(0)) : PyRef();
    if (!out) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(c.get());
    if (PyList_GET_SIZE(x.get()) < n || PyList_GET_SIZE(y.get()) < n) n = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        // Each quadratic term becomes multiply(var x, var y); append_term then wraps it in a
        // constant product unless its coefficient is 1.
        PyRef a = steal(call_var(PyList_GET_ITEM(x.get(), i)));
        PyRef b = a ? steal(call_var(PyList_GET_ITEM(y.get(), i))) : PyRef();
        PyRef node = b ? steal(call_multiply(a.get(), b.get())) : PyRef();
        if (append_term(out.get(), PyList_GET_ITEM(c.get(), i), std::move(node)) < 0)
            return nullptr;
    }
    return out.release();
}

// ---------------------------------------------------------------- builder entry points

#define TREE_ONE(fname, argname)                                  \
    static zvk::Signature<1> sig{fname, {argname}, 1};            \
    PyObject *v[1];                                               \
    if (!sig.parse(args, nargs, kw, v)) return nullptr

PyObject *ep_from_var(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_var", "var");
    return from_var(v[0]);
}
PyObject *ep_from_constant(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_constant", "value");
    return from_constant(v[0]);
}
PyObject *ep_linexpr_terms(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_linexpr_terms", "linexpr");
    return linexpr_terms(v[0]);
}
PyObject *ep_quadexpr_terms(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_quadexpr_terms", "quadexpr");
    return quadexpr_terms(v[0]);
}
PyObject *ep_from_linexpr(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_linexpr", "linexpr");
    // The terms come from the class's _linexpr_terms as it is now, so a replacement changes
    // _from_linexpr too; sum_of folds them into one tree.
    PyRef terms = steal(call_terms(kLinTerms, v[0]));
    return terms ? sum_of(terms.get()) : nullptr;
}
PyObject *ep_from_quadexpr(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_quadexpr", "quadexpr");
    if (!is_quad(v[0])) {
        PyErr_Format(PyExc_TypeError, "expected a QuadExpr, got '%s'", type_name(v[0]));
        return nullptr;
    }
    // The linear part is read straight from the object's field and must be a LinExpr; a null field
    // gives the same TypeError.
    PyObject *lin = ((QuadExprObject *)v[0])->linexpr;
    if (!lin || !is_lin(lin)) {
        PyErr_SetString(PyExc_TypeError, "QuadExpr._linexpr must hold a LinExpr");
        return nullptr;
    }
    // Held for the whole call because the quadratic builder below may reassign the QuadExpr's
    // linear field.
    PyRef held = borrow(lin);
    PyRef terms = steal(call_terms(kLinTerms, held.get()));
    PyRef quad = terms ? steal(call_terms(kQuadTerms, v[0])) : PyRef();
    // The linear terms, with their constant, come before the products. For example, 2x + 1 + 3xy
    // gives the sum of [multiply(const 2.0, x), const 1.0, multiply(const 3.0, multiply(x, y))].
    PyRef all = quad ? steal(PySequence_Concat(terms.get(), quad.get())) : PyRef();
    return all ? sum_of(all.get()) : nullptr;
}
// Any number of trees, no keywords: both _from_plus builders take this list.
zvk::Signature<0> sig_plus{"_from_plus", {}, 0, 0, true};

PyObject *ep_from_plus(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    PyObject *rest;
    // rest receives a new tuple of all positional arguments, which becomes the children tuple
    // itself; with none, the plus node has no children.
    if (!sig_plus.parse(args, nargs, kw, nullptr, &rest)) return nullptr;
    PyRef trees = steal(rest);
    return from_plus_tuple(trees.get());
}

// One node type per operation: the opcode is the builder's template argument.
template <zvk::Signature<1> *Sig, PyObject **Op>
PyObject *ep_unary(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    // Op is read at each call, so the opcode strings must be set by make_tree_types before the
    // first builder runs.
    PyObject *v[1];
    if (!Sig->parse(args, nargs, kw, v)) return nullptr;
    PyRef kids = steal(PyTuple_Pack(1, v[0]));
    return kids ? new_node(*Op, Py_None, kids.get()) : nullptr;
}
template <zvk::Signature<2> *Sig, PyObject **Op>
PyObject *ep_binary(PyObject *, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    PyObject *v[2];
    if (!Sig->parse(args, nargs, kw, v)) return nullptr;
    PyRef kids = steal(PyTuple_Pack(2, v[0], v[1]));
    return kids ? new_node(*Op, Py_None, kids.get()) : nullptr;
}

// Each expansion defines the opcode slot, the signature and one instantiated entry point; the slot
// is filled later in make_tree_types.
#define UNARY(op)                                                              \
    PyObject *op_##op = nullptr;                                               \
    zvk::Signature<1> sig_##op{"_from_" #op, {"tree"}, 1};                     \
    constexpr auto ep_##op = ep_unary<&sig_##op, &op_##op>;
#define BINARY(op)                                                             \
    PyObject *op_##op = nullptr;                                               \
    zvk::Signature<2> sig_##op{"_from_" #op, {"left", "right"}, 2};            \
    constexpr auto ep_##op = ep_binary<&sig_##op, &op_##op>;

// _from_multiply is the ep_multiply made here, so originals[kMultiply] refers to this entry point
// and not to from_multiply.
BINARY(minus) BINARY(multiply) BINARY(divide) BINARY(pow)
UNARY(uminus) UNARY(square) UNARY(sqrt) UNARY(exp) UNARY(log) UNARY(log2) UNARY(log10)
UNARY(logistic) UNARY(sin) UNARY(cos) UNARY(tan)

#define BUILDER(name, fn, doc) \
    {name, (PyCFunction)(void (*)())(safe<fn>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}

PyMethodDef tree_methods[] = {
    BUILDER("_from_var", ep_from_var, "A new node of one variable."),
    BUILDER("_from_constant", ep_from_constant, "A new node of one constant (taken as a float)."),
    BUILDER("_linexpr_terms", ep_linexpr_terms,
            "One new tree per term of a LinExpr in term order, then its constant if not zero."),
    BUILDER("_quadexpr_terms", ep_quadexpr_terms,
            "One new tree per quadratic term of a QuadExpr, in term order."),
    BUILDER("_from_linexpr", ep_from_linexpr, "One tree of a whole LinExpr."),
    BUILDER("_from_quadexpr", ep_from_quadexpr,
            "One tree of a whole QuadExpr: its linear terms and constant, then its products."),
    BUILDER("_from_plus", ep_from_plus,
            "A new sum node of the given trees in order; with none it stands for 0."),
    BUILDER("_from_minus", ep_minus, "A new minus node over the two given trees, in this order."),
    BUILDER("_from_multiply", ep_multiply,
            "A new multiply node over the two given trees, in this order."),
    BUILDER("_from_divide", ep_divide, "A new divide node over the two given trees, in this order."),
    BUILDER("_from_pow", ep_pow, "A new pow node over the two given trees, in this order."),
    BUILDER("_from_uminus", ep_uminus, "A new uminus node over the given tree."),
    BUILDER("_from_square", ep_square, "A new square node over the given tree."),
    BUILDER("_from_sqrt", ep_sqrt, "A new sqrt node over the given tree."),
    BUILDER("_from_exp", ep_exp, "A new exp node over the given tree."),
    BUILDER("_from_log", ep_log, "A new log node over the given tree."),
    BUILDER("_from_log2", ep_log2, "A new log2 node over the given tree."),
    BUILDER("_from_log10", ep_log10, "A new log10 node over the given tree."),
    BUILDER("_from_logistic", ep_logistic, "A new logistic node over the given tree."),
    BUILDER("_from_sin", ep_sin, "A new sin node over the given tree."),
    BUILDER("_from_cos", ep_cos, "A new cos node over the given tree."),
    BUILDER("_from_tan", ep_tan, "A new tan node over the given tree."),
    {nullptr, nullptr, 0, nullptr},
};

// Py_T_OBJECT_EX raises AttributeError when a slot is null, for example after tree_clear.
PyMemberDef tree_members[] = {
    {"_opcode", Py_T_OBJECT_EX, offsetof(TreeObject, opcode), 0, nullptr},
    {"_value", Py_T_OBJECT_EX, offsetof(TreeObject, value), 0, nullptr},
    {"_children", Py_T_OBJECT_EX, offsetof(TreeObject, children), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char tree_doc[] =
    "One node of a nonlinear expression tree: an operation, a value and child nodes.\n\n"
    "_opcode names the operation (\"var\", \"const\", \"plus\", \"minus\", \"multiply\",\n"
    "\"divide\", \"pow\", \"uminus\", \"square\", \"sqrt\", \"exp\", \"log\", \"log2\", \"log10\",\n"
    "\"logistic\", \"sin\", \"cos\", \"tan\"); _value is the Var of a \"var\" node and the float\n"
    "of a \"const\" node, else None; _children is a tuple of nodes. Nodes are never changed\n"
    "once built, so trees share them.";

// ---------------------------------------------------------------- NLExpr

int nl_traverse(PyObject *self, visitproc visit, void *arg) {
    // The type is visited too, as for tree nodes, because each NLExpr holds a reference to its
    // heap type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((NLObject *)self)->root);
    return 0;
}

int nl_clear(PyObject *self) {
    Py_CLEAR(((NLObject *)self)->root);
    return 0;
}


// Like the member, the root is stored as given; any object is accepted as the tree.
int nl_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static zvk::Signature<1> sig{"NLExpr", {"tree"}, 1};
    PyObject *v[1];
    if (!sig.parse_tuple(args, kwds, v)) return -1;
    Py_XSETREF(((NLObject *)self)->root, Py_NewRef(v[0]));
    return 0;
}

// cls(tree): the plain class is filled in directly, a subclass goes through its constructor.
PyObject *make_nl(PyObject *cls, PyObject *tree) {
    // The tree reference is taken over, and a null tree passes the builder's error through, so
    // callers can pass a builder's result directly.
    if (!tree) return nullptr;
    PyRef t = steal(tree);
    // A subclass is built through cls(tree) so that its own __new__ and __init__ run; the plain
    // class gets its root set directly.
    if (cls != (PyObject *)NLType) return PyObject_CallOneArg(cls, t.get());
    NLObject *n = PyObject_GC_New(NLObject, NLType);
    if (!n) return nullptr;
    Py_INCREF(NLType);
    n->root = t.release();
    PyObject_GC_Track(n);
    return (PyObject *)n;
}

// NLExpr(tree) without the argument tuple of a type call; anything else takes the usual road.
PyObject *nl_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The shortcut applies only to NLExpr itself with one positional argument and no keywords; it
    // gives the same object nl_init would set up.
    if (type == (PyObject *)NLType && nargs == 1 && (!kwnames || !PyTuple_GET_SIZE(kwnames)))
        return make_nl(type, Py_NewRef(args[0]));
    PyRef tuple = steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    PyRef kw;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kw = steal(PyDict_New());
        if (!kw) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (PyDict_SetItem(kw.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    // The usual type call runs tp_new then tp_init with the rebuilt tuple and dict, or a null dict
    // when there are no keywords.
    return PyType_Type.tp_call(type, tuple.get(), kw.get());
}

PyObject *nl_copy(PyObject *self, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    CORE_NO_ARGS("copy");
    PyObject *root = ((NLObject *)self)->root;
    // A root cleared by nl_clear or never set gives the same error that reading _root would.
    if (!root) {
        PyErr_SetString(PyExc_AttributeError, "_root");
        return nullptr;
    }
    // The copy is of the plain NLExpr class and shares the root, adding a reference to it.
    return make_nl((PyObject *)NLType, Py_NewRef(root));
}

PyObject *nl_from_var(PyObject *cls, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_var", "var");
    return make_nl(cls, call_var(v[0]));
}

PyObject *nl_from_constant(PyObject *cls, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    TREE_ONE("_from_constant", "value");
    return make_nl(cls, call_constant(v[0]));
}

PyObject *nl_from_plus(PyObject *cls, FastArgs args, Py_ssize_t nargs, PyObject *kw) {
    // The call is checked against the shared _from_plus signature; the trees are then read
    // directly from args.
    if (!sig_plus.parse(args, nargs, kw, nullptr)) return nullptr;
    PyRef trees = steal(PyTuple_New(nargs));
    if (!trees) return nullptr;
    static PyObject *coerce = PyUnicode_InternFromString("_coerce_to_exprtree");
    for (Py_ssize_t i = 0; i < nargs; i++) {
        PyObject *e = args[i], *t;
        // An NLExpr contributes its root directly; anything else, including an NLExpr without a
        // root, goes through NLExpr._coerce_to_exprtree.
        if (PyObject_TypeCheck(e, NLType) && ((NLObject *)e)->root)
            t = Py_NewRef(((NLObject *)e)->root);
        else
            t = PyObject_CallMethodOneArg((PyObject *)NLType, coerce, e);
        if (!t) return nullptr;
        PyTuple_SET_ITEM(trees.get(), i, t);
    }
    // After the operands are collected, the sum is built by the class's current _from_plus, as in
    // sum_of, and wrapped with make_nl.
    PyRef r = replaced(kPlus);
    if (r) return make_nl(cls, PyObject_Call(r.get(), trees.get(), nullptr));
    if (PyErr_Occurred()) return nullptr;
    return make_nl(cls, from_plus_tuple(trees.get()));
}

#define NL_CLASS(name, fn, doc) \
    {name, (PyCFunction)(void (*)())(safe<fn>), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc}

PyMethodDef nl_methods[] = {
    CORE_METHOD("copy", nl_copy,
                "A new NLExpr of the same tree (trees are never changed, so sharing it is safe)."),
    NL_CLASS("_from_var", nl_from_var, "A new NLExpr of one variable."),
    NL_CLASS("_from_constant", nl_from_constant, "A new NLExpr of one constant."),
    NL_CLASS("_from_plus", nl_from_plus,
             "A new NLExpr for the sum of the given expressions in order (none: 0)."),
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef nl_members[] = {
    {"_root", Py_T_OBJECT_EX, offsetof(NLObject, root), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Returns a new reference, or null with an error set.
PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

}  // namespace

int make_tree_types(PyObject *ns) {
    // GenExpr: the empty base of the general expressions
    static PyType_Slot gen_slots[] = {
        {Py_tp_doc, (void *)"Base of the general expressions; its comparisons give temporary "
                            "constraints."},
        {0, nullptr},
    };
    // GenExpr adds nothing to a plain object but can be subclassed; NLExpr below is built on it.
    static PyType_Spec gen_spec = {"zarvikpy._core.GenExpr", (int)sizeof(PyObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, gen_slots};
    PyRef gen = steal(PyType_FromSpec(&gen_spec));
    if (!gen || PyDict_SetItemString(ns, "GenExpr", gen.get()) < 0) return -1;

    // A failed intern leaves a null member here; the check after the loop catches it, while the
    // loop itself stops at its own first failure.
    ops = {intern("var"), intern("const"), intern("plus"), intern("multiply")};
    PyObject **named[] = {&op_minus, &op_multiply, &op_divide, &op_pow, &op_uminus, &op_square,
                          &op_sqrt, &op_exp, &op_log, &op_log2, &op_log10, &op_logistic,
                          &op_sin, &op_cos, &op_tan};
    const char *texts[] = {"minus", "multiply", "divide", "pow", "uminus", "square", "sqrt",
                           "exp", "log", "log2", "log10", "logistic", "sin", "cos", "tan"};
    // named and texts are paired by index, so both lists must stay in the same order.
    for (size_t i = 0; i < sizeof(texts) / sizeof(*texts); i++)
        if (!(*named[i] = intern(texts[i]))) return -1;
    if (!ops.var || !ops.constant || !ops.plus || !ops.multiply) return -1;

    static PyType_Slot tree_slots[] = {
        {Py_tp_doc, (void *)tree_doc},
        {Py_tp_new, (void *)PyType_GenericNew},
        {Py_tp_init, (void *)tree_init},
        {Py_tp_dealloc, (void *)tree_dealloc},
        {Py_tp_traverse, (void *)tree_traverse},
        {Py_tp_clear, (void *)tree_clear},
        {Py_tp_methods, tree_methods},
        {Py_tp_members, tree_members},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE, _ExprTree cannot be subclassed in Python, so the _PyType_Lookup
    // in replaced() looks at the class itself.
    static PyType_Spec tree_spec = {"zarvikpy._core._ExprTree", (int)sizeof(TreeObject), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, tree_slots};
    PyTypeObject *tree = (PyTypeObject *)PyType_FromSpec(&tree_spec);
    if (!tree) return -1;
    // TreeType keeps the reference from PyType_FromSpec; the namespace entry below adds another.
    Py_XSETREF(TreeType, tree);  // lives as long as the process
    // The originals are taken while the class is new, before any code can replace a builder, so a
    // later lookup that differs means the entry was replaced.
    for (int i = 0; i < kNumBuilders; i++) {
        if (!(builder_keys[i] = intern(kBuilderNames[i]))) return -1;
        PyObject *m = _PyType_Lookup(tree, builder_keys[i]);
        if (!m) return -1;
        Py_XSETREF(originals[i], Py_NewRef(m));
    }
    if (PyDict_SetItemString(ns, "_ExprTree", (PyObject *)tree) < 0) return -1;

    static PyType_Slot nl_slots[] = {
        {Py_tp_doc, (void *)"A nonlinear expression: the root of an expression tree (_root)."},
        {Py_tp_new, (void *)PyType_GenericNew},
        {Py_tp_init, (void *)nl_init},
        {Py_tp_dealloc, (void *)zvk::gc_dealloc<nl_clear>},
        {Py_tp_traverse, (void *)nl_traverse},
        {Py_tp_clear, (void *)nl_clear},
        {Py_tp_methods, nl_methods},
        {Py_tp_members, nl_members},
        {0, nullptr},
    };
    static PyType_Spec nl_spec = {"zarvikpy._core.NLExpr", (int)sizeof(NLObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                                  nl_slots};
    // NLExpr gets GenExpr as its single base.
    PyTypeObject *nl = (PyTypeObject *)PyType_FromSpecWithBases(&nl_spec, gen.get());
    if (!nl) return -1;
    Py_XSETREF(NLType, nl);
    // Set after the type is made; every NLExpr(...) call then enters nl_vectorcall, which falls
    // back to the normal type call.
    nl->tp_vectorcall = nl_vectorcall;
    return PyDict_SetItemString(ns, "NLExpr", (PyObject *)nl);
}

}  // namespace core
