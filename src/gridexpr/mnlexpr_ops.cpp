// MNLExpr arithmetic: the five dispatchers and the operators and powers built on them.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace {

// Takes ownership of `tree` and wraps it in a new cell by calling `nl` with it. A null tree means
// the builder call that made it failed, so null is passed on with that error still set.
PyObject *new_cell(PyObject *nl, PyObject *tree) {
    if (!tree) return nullptr;
    PyRef t = steal(tree);
    return PyObject_CallOneArg(nl, t.get());
}

// Returns a new handle whose cells hold func applied to each of self's root trees. Self's cells
// are only read, never rebound.
PyRef dispatch_unary(PyObject *self, PyObject *func) {
    PyRef cells = cells_of(self);
    // NLExpr is fetched only once the cells were read, so a null `nl` stands for either failure.
    PyRef nl = cells ? g::NLExpr.get() : PyRef();
    if (!nl) return {};
    // The lambda returns a new reference per cell, or null, and a null ends the map with the error
    // set.
    PyRef res = map_cells((PyArrayObject *)cells.get(), [&](PyObject *c) -> PyObject * {
        PyRef root = root_of(c);
        return root ? new_cell(nl.get(), PyObject_CallOneArg(func, root.get())) : nullptr;
    });
    return res ? wrap(res.get()) : PyRef();
}

// Rebinds each cell of self to func(its current tree) and returns self. Every new tree is staged
// before commit writes any, so a failing func leaves all cells as they were.
PyRef idispatch_unary(PyObject *self, PyObject *func) {
    PyRef cells = cells_of(self);
    PyRef nl = cells ? g::NLExpr.get() : PyRef();
    if (!nl) return {};
    Rebinder rebind(nl.get());
    int rc = np::for_each_object_readonly((PyArrayObject *)cells.get(), [&](PyObject *c) {
        // An empty slot is read as None and handed to the rebinder like any other cell.
        PyRef cell = borrow(c ? c : Py_None);
        PyRef root = rebind.current(cell.get());
        PyRef t = root ? steal(PyObject_CallOneArg(func, root.get())) : PyRef();
        // A null tree from func yields -1, which stops the walk before commit.
        return t ? rebind.stage(cell.get(), std::move(t)) : -1;
    });
    if (rc < 0 || rebind.commit() < 0) return {};
    return borrow(self);
}

// The other operand as trees: an array of them, or one tree (`*one`) for a scalar.
int operand_trees(PyObject *other, bool reflected, PyRef *arr, PyRef *one) {
    Operand kind;
    // Returns 1 with one of the two outputs set, 0 when classify refuses the operand, and -1 on
    // error.
    if (classify(other, reflected, &kind) < 0) return -1;
    // A refused operand sets neither output. The caller turns the 0 into NotImplemented so that
    // Python can try the other operand's method.
    if (kind == Operand::Refused) return 0;
    if (kind == Operand::Array)
        *arr = coerce(other);
    else
        *one = scalar_tree(other);
    // A null from coerce or scalar_tree is an error.
    return (*arr || *one) ? 1 : -1;
}

// Builds a new handle holding func(left, right) per cell, with self's tree on the left unless
// reflected. For 3 - m, for example, the reflected call gives func(tree of 3, root) for every
// cell.
PyRef dispatch_binary(PyObject *self, PyObject *other, PyObject *func, bool reflected) {
    PyRef arr, one;
    int r = operand_trees(other, reflected, &arr, &one);
    // r is 0 for a refused operand, which is answered with NotImplemented, and negative for an
    // error.
    if (r <= 0) return r < 0 ? PyRef() : borrow(Py_NotImplemented);
    PyRef cells = cells_of(self);
    PyRef nl = cells ? g::NLExpr.get() : PyRef();
    if (!nl) return {};
    PyArrayObject *C = (PyArrayObject *)cells.get();
    // Packs the two trees into a vectorcall argument array and wraps the tree that func returns in
    // a new cell.
    auto build = [&](PyObject *left, PyObject *right) {
        PyObject *stack[2] = {left, right};
        return new_cell(nl.get(), PyObject_Vectorcall(func, stack, 2, nullptr));
    };
    PyRef res;
    if (one) {
        // one tree for the whole operation, shared by every cell
        res = map_cells(C, [&](PyObject *c) -> PyObject * {
            PyRef root = root_of(c);
            if (!root) return nullptr;
            return reflected ? build(one.get(), root.get()) : build(root.get(), one.get());
        });
    } else if (reflected) {
        // map_pair's first array supplies the left argument, so the operand array goes first here
        // and second in the plain branch below.
        res = map_pair((PyArrayObject *)arr.get(), C, [&](PyObject *t, PyObject *c) -> PyObject * {
            PyRef root = root_of(c);
            return root ? build(t, root.get()) : nullptr;
        });
    } else {
        res = map_pair(C, (PyArrayObject *)arr.get(), [&](PyObject *c, PyObject *t) -> PyObject * {
            PyRef root = root_of(c);
            return root ? build(root.get(), t) : nullptr;
        });
    }
    return res ? wrap(res.get()) : PyRef();
}

PyRef idispatch_binary(PyObject *self, PyObject *other, PyObject *func) {
    PyRef arr, one;
    int r = operand_trees(other, false, &arr, &one);
    if (r <= 0) return r < 0 ? PyRef() : borrow(Py_NotImplemented);
    // A scalar tree is put in a 0-d array so that the single walk below pairs it with every cell.
    if (one && !(arr = mle::zero_d(one.get()))) return {};
    PyRef cells = cells_of(self);
    PyRef nl = cells ? g::NLExpr.get() : PyRef();
    if (!nl) return {};
    // all new trees first: a builder that fails leaves every cell as it was
    Rebinder rebind(nl.get());
    int rc = walk_onto((PyArrayObject *)cells.get(), (PyArrayObject *)arr.get(),
                       [&](PyObject *cell, PyObject *t) {
                           PyRef root = rebind.current(cell);
                           if (!root) return -1;
                           PyObject *stack[2] = {root.get(), t};
                           PyRef n = steal(PyObject_Vectorcall(func, stack, 2, nullptr));
                           return n ? rebind.stage(cell, std::move(n)) : -1;
                       });
    // commit runs only after every cell was staged; this is how a failed builder leaves self
    // untouched.
    if (rc < 0 || rebind.commit() < 0) return {};
    return borrow(self);
}

// Returns 1 when other is a number equal to 2.0 (2 and 2.0 both qualify), 0 for any other value or
// a non-number, and -1 with an error set.
int is_two(PyObject *other) {
    int r = mle::is_number(other);
    if (r <= 0) return r;
    PyRef two = steal(PyFloat_FromDouble(2.0));
    return two ? PyObject_RichCompareBool(other, two.get(), Py_EQ) : -1;
}

// An ndarray of one number equal to 2.0: m ** a gives squares in the broadcast shape. Only a
// number is compared: a modeling object's == builds a constraint, which has no truth value.
int is_array_two(PyObject *other) {
    // Anything that is not an ndarray with exactly one element gives a plain 0, not an error.
    if (!np::ensure() || !PyArray_Check(other) || PyArray_SIZE((PyArrayObject *)other) != 1)
        return 0;
    // item() yields the one element as a Python object, and is_two then refuses anything that is
    // not a number.
    PyRef v = call_method(other, keys::item);
    return v ? is_two(v.get()) : -1;
}

// Reshapes the cells to the broadcast of both shapes and squares that view. `other` has one
// element, so all its dimensions are 1 and broadcasting can only prepend 1s. For example, cells
// (2, 3) against (1, 1, 1) give (1, 2, 3), which holds the same six cells.
PyRef squares_in_shape(PyObject *self, PyObject *other) {
    PyRef cells = cells_of(self);
    PyRef bs = cells ? g::broadcast_shapes.get() : PyRef();
    PyRef s1 = bs ? k::shape.get(cells.get()) : PyRef();
    PyRef s2 = s1 ? k::shape.get(other) : PyRef();
    PyRef shape = s2 ? call(bs.get(), {s1.get(), s2.get()}) : PyRef();
    PyRef view = shape ? call_method(cells.get(), k::reshape, {shape.get()}) : PyRef();
    PyRef tmp = view ? wrap(view.get()) : PyRef();
    // _from_square is fetched only after the temporary handle exists. The squares are then built
    // by the non-mutating unary dispatcher.
    PyRef square = tmp ? builder("_from_square") : PyRef();
    return square ? dispatch_unary(tmp.get(), square.get()) : PyRef();
}

// Selects which dispatcher `operate` calls and whether the operand's tree goes on the left.
enum class Form { Plain, Reflected, InPlace };

// The builder is looked up by its name at each call. The in-place form is never reflected.
template <MemberName Builder, Form F>
PyRef operate(PyObject *self, PyObject *other) {
    PyRef func = builder(Builder.text);
    if (!func) return {};
    if (F == Form::InPlace) return idispatch_binary(self, other, func.get());
    return dispatch_binary(self, other, func.get(), F == Form::Reflected);
}

}  // namespace

// ---------------------------------------------------------------- dispatchers

const FastFn ep_dispatch_unary = binary_entry<"_dispatch_unary_op", "func", dispatch_unary>;
// The two unary dispatchers take the builder as an argument named func; the in-place one returns
// self.
const FastFn ep_idispatch_unary = binary_entry<"_idispatch_unary_op", "func", idispatch_unary>;

// Parses self, other and func into v[0..2], all three required; on a parse error the enclosing
// entry point returns null. The Signature is a function-local static, so it is built once per
// entry point.
#define NLE_OTHER_FUNC(fname)                                             \
    static Signature<3> sig{fname, {"self", "other", "func"}, 3};         \
    PyObject *v[3];                                                       \
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr

PyObject *ep_dispatch_binary(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kw) {
    NLE_OTHER_FUNC("_dispatch_binary_op");
    // release() hands the new reference, or null on error, to the caller.
    return dispatch_binary(self, v[1], v[2], false).release();
}

PyObject *ep_rdispatch_binary(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kw) {
    NLE_OTHER_FUNC("_rdispatch_binary_op");
    // Same as the plain form, with the operand's tree placed on the left.
    return dispatch_binary(self, v[1], v[2], true).release();
}

PyObject *ep_idispatch_binary(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kw) {
    NLE_OTHER_FUNC("_idispatch_binary_op");
    return idispatch_binary(self, v[1], v[2]).release();
}

// ---------------------------------------------------------------- operators

static PyRef neg(PyObject *self) {
    // Builds a new handle; negation never rebinds self's cells.
    PyRef func = builder("_from_uminus");
    return func ? dispatch_unary(self, func.get()) : PyRef();
}

const FastFn ep_neg = unary_entry<"__neg__", neg>;

// Each operator binds one builder name to one form. __pow__ and __ipow__ are defined below because
// a power of 2 takes a squaring path. __rpow__, where self is the exponent, always uses the
// general reflected builder.
const FastFn ep_add = binary_entry<"__add__", "other", operate<"_from_plus", Form::Plain>>;
const FastFn ep_radd = binary_entry<"__radd__", "other", operate<"_from_plus", Form::Reflected>>;
const FastFn ep_iadd = binary_entry<"__iadd__", "other", operate<"_from_plus", Form::InPlace>>;
const FastFn ep_sub = binary_entry<"__sub__", "other", operate<"_from_minus", Form::Plain>>;
const FastFn ep_rsub = binary_entry<"__rsub__", "other", operate<"_from_minus", Form::Reflected>>;
const FastFn ep_isub = binary_entry<"__isub__", "other", operate<"_from_minus", Form::InPlace>>;
const FastFn ep_mul = binary_entry<"__mul__", "other", operate<"_from_multiply", Form::Plain>>;
const FastFn ep_rmul =
    binary_entry<"__rmul__", "other", operate<"_from_multiply", Form::Reflected>>;
const FastFn ep_imul = binary_entry<"__imul__", "other", operate<"_from_multiply", Form::InPlace>>;
const FastFn ep_rpow = binary_entry<"__rpow__", "other", operate<"_from_pow", Form::Reflected>>;
const FastFn ep_truediv =
    binary_entry<"__truediv__", "other", operate<"_from_divide", Form::Plain>>;
const FastFn ep_rtruediv =
    binary_entry<"__rtruediv__", "other", operate<"_from_divide", Form::Reflected>>;
const FastFn ep_itruediv =
    binary_entry<"__itruediv__", "other", operate<"_from_divide", Form::InPlace>>;

// The tests run in order: a one-element ndarray equal to 2 squares in the broadcast shape, a
// number equal to 2 squares each cell, and anything else goes to _from_pow. So m ** 2.0 squares, m
// ** 3 builds pow(root, 3), and m ** np.array([2.0]) gives squares in the broadcast shape.
static PyRef pow_(PyObject *self, PyObject *other) {
    int r = is_array_two(other);
    if (r < 0) return {};
    if (r) return squares_in_shape(self, other);
    if ((r = is_two(other)) < 0) return {};
    PyRef func = builder(r ? "_from_square" : "_from_pow");
    if (!func) return {};
    if (r) return dispatch_unary(self, func.get());
    return dispatch_binary(self, other, func.get(), false);
}

static PyRef ipow(PyObject *self, PyObject *other) {
    // In place there is no one-element-array test. An ndarray equal to 2 reaches idispatch_binary
    // with _from_pow, and only a number equal to 2 rebinds each cell to its square.
    int r = is_two(other);
    if (r < 0) return {};
    PyRef func = builder(r ? "_from_square" : "_from_pow");
    if (!func) return {};
    if (r) return idispatch_unary(self, func.get());
    return idispatch_binary(self, other, func.get());
}

const FastFn ep_pow = binary_entry<"__pow__", "other", pow_>;
const FastFn ep_ipow = binary_entry<"__ipow__", "other", ipow>;

}  // namespace zvk::gridexpr::nle
