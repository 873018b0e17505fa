// MNLExpr matrix products through the utility kernels, and its summation.
#include "mnlexpr.h"

namespace zvk::gridexpr::nle {

namespace {

// Wraps one tree in a new NLExpr, or returns empty with the error set.
PyRef nlexpr_of(PyObject *tree) {
    PyRef nl = g::NLExpr.get();
    return nl ? steal(PyObject_CallOneArg(nl.get(), tree)) : PyRef();
}

// Compares with == against the float 1.0, so an int 1 also counts as one.
int is_one(PyObject *coeff) {
    PyRef one = steal(PyFloat_FromDouble(1.0));
    return one ? PyObject_RichCompareBool(coeff, one.get(), Py_EQ) : -1;
}

// The constant first, the tree second, in both directions; a coefficient of 1 is the tree.
PyObject *sparse_term(PyObject *coeff, PyObject *tree) {
    int r = is_one(coeff);
    if (r) return r < 0 ? nullptr : Py_NewRef(tree);
    PyRef constant = builder("_from_constant");
    PyRef multiply = constant ? builder("_from_multiply") : PyRef();
    PyRef c = multiply ? call(constant.get(), {coeff}) : PyRef();
    return c ? call(multiply.get(), {c.get(), tree}).release() : nullptr;
}

enum class Side { Left, Right };

// self @ other (Side::Left: self stands left) or other @ self.
PyRef product(PyObject *self, PyObject *other, Side side) {
    PyRef sparse = mle::sparse_module();
    // For __rmatmul__ the flag is set, so an MNLExpr on the other side does not count as a dense
    // operand.
    int dense = sparse ? is_array_operand(other, side == Side::Right) : -1;
    if (dense < 0) return {};
    PyRef mnl = names::MNLExpr.get();
    static Attr sum_terms("_sum_terms"), right_term("_multiply_term_sparse_right"),
        left_term("_multiply_term_sparse_left");
    // MNLExpr._sum_terms serves as f_sum for every kernel.
    PyRef f_sum = mnl ? sum_terms.get(mnl.get()) : PyRef();
    if (!f_sum) return {};
    PyRef out;
    if (dense) {
        // The operand standing left is coerced first, so the kernel gets the trees in product
        // order.
        PyRef first = coerce(side == Side::Left ? self : other);
        PyRef second = first ? coerce(side == Side::Left ? other : self) : PyRef();
        PyRef kernel = second ? g::dense_kernel.get() : PyRef();
        PyRef f_mul = kernel ? builder("_from_multiply") : PyRef();
        if (!f_mul) return {};
        out = call_kw(kernel.get(), {first.get(), second.get()}, {"f_multiply", "f_sum"},
                      {f_mul.get(), f_sum.get()});
    } else {
        PyRef issparse = getattr_name(sparse.get(), "issparse");
        PyRef s = issparse ? call(issparse.get(), {other}) : PyRef();
        int r = s ? PyObject_IsTrue(s.get()) : -1;
        // r == 0 means `other` is neither an array operand nor sparse, so NotImplemented is
        // returned.
        if (r <= 0) return r < 0 ? PyRef() : borrow(Py_NotImplemented);
        PyRef trees = coerce(self);
        if (!trees) return {};
        if (side == Side::Left) {
            PyRef kernel = g::sparse_right_kernel.get();
            PyRef f_mul = kernel ? right_term.get(mnl.get()) : PyRef();
            if (!f_mul) return {};
            out = call_kw(kernel.get(), {trees.get(), other}, {"f_multiply", "f_sum"},
                          {f_mul.get(), f_sum.get()});
        } else {
            PyRef kernel = g::sparse_left_kernel.get();
            PyRef f_mul = kernel ? left_term.get(mnl.get()) : PyRef();
            if (!f_mul) return {};
            out = call_kw(kernel.get(), {other, trees.get()}, {"f_multiply", "f_sum"},
                          {f_mul.get(), f_sum.get()});
        }
    }
    if (!out) return {};
    // The kernel's result is checked to be an object ndarray before it is wrapped as an MNLExpr.
    if (!PyArray_Check(out.get()) || PyArray_TYPE((PyArrayObject *)out.get()) != NPY_OBJECT) {
        PyErr_Format(PyExc_TypeError,
                     "a matrix product kernel returned %.200s, not an object ndarray",
                     Py_TYPE(out.get())->tp_name);
        return {};
    }
    PyRef cls = names::MNLExpr.get();
    return cls ? call(cls.get(), {out.get()}) : PyRef();
}

}  // namespace

// Joins an iterable of term trees into one NLExpr. One term is used as it is, no terms give the
// constant 0, and more terms go to _from_plus(*terms).
PyObject *ep_sum_terms(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_sum_terms", {"terms"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyRef terms = steal(PySequence_Tuple(v[0]));
    if (!terms) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(terms.get());
    // A single term is wrapped directly, without a sum node.
    if (n == 1) return nlexpr_of(PyTuple_GET_ITEM(terms.get(), 0)).release();
    PyRef tree;
    if (n == 0) {
        // a cell without terms holds the constant 0
        PyRef constant = builder("_from_constant");
        PyRef zero = constant ? steal(PyFloat_FromDouble(0.0)) : PyRef();
        tree = zero ? call(constant.get(), {zero.get()}) : PyRef();
    } else {
        PyRef plus = builder("_from_plus");
        tree = plus ? steal(PyObject_Call(plus.get(), terms.get(), nullptr)) : PyRef();
    }
    return tree ? nlexpr_of(tree.get()).release() : nullptr;
}

PyObject *ep_mul_sparse_right(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_multiply_term_sparse_right", {"left_tree", "right"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // The kernel passes the tree first and the coefficient second, so the arguments are swapped
    // into sparse_term's order.
    return sparse_term(v[1], v[0]);
}

PyObject *ep_mul_sparse_left(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_multiply_term_sparse_left", {"left", "right_tree"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    // Here the coefficient already comes first, so the arguments keep their order.
    return sparse_term(v[0], v[1]);
}

template <Side S>
static PyRef product_on(PyObject *self, PyObject *other) {
    return product(self, other, S);
}

const FastFn ep_matmul = binary_entry<"__matmul__", "other", product_on<Side::Left>>;
const FastFn ep_rmatmul = binary_entry<"__rmatmul__", "other", product_on<Side::Right>>;

// ---------------------------------------------------------------- summation

namespace {

// Adds cells along the chosen axes. Each input cell's reference is collected under its result
// cell, then each result cell becomes _from_plus applied to the references collected for it.
PyRef sum(PyObject *self, PyObject *axis) {
    PyRef cells = cells_of(self);
    if (!cells) return {};
    PyArrayObject *C = (PyArrayObject *)cells.get();
    int nd = PyArray_NDIM(C);
    // where each input dimension goes: its place in the result, -1 when summed
    std::vector<int> pos;
    std::vector<npy_intp> out_dims;
    try {
        // axes_of fills `pos` for every input dimension and `out_dims` for the result.
        if (!mle::axes_of(C, axis, pos, out_dims)) return {};
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return {};
    }
    for (int d = 0; d < nd; d++) {
        int p = pos[(size_t)d];
        // A kept dimension must keep its size in the result.
        if (p >= 0 && out_dims[(size_t)p] != PyArray_DIM(C, d)) {
            PyErr_SetString(PyExc_ValueError, "the axes list does not match the dimensions");
            return {};
        }
    }
    // Row-major strides of the result: out_dims (2,3) gives strides (3,1) and count 6.
    std::vector<npy_intp> out_stride(out_dims.size());
    npy_intp count = 1;
    for (size_t i = out_dims.size(); i-- > 0;) {
        out_stride[i] = count;
        count *= out_dims[i];
    }
    std::vector<std::vector<PyRef>> summands((size_t)count);
    // An empty input skips the iterator, which would otherwise reject a zero-size array because
    // NPY_ITER_ZEROSIZE_OK is not set.
    if (PyArray_SIZE(C) > 0) {
        // input cells in memory order, each added to the summands of its result cell
        NpyIter *it = NpyIter_New(C, NPY_ITER_READONLY | NPY_ITER_REFS_OK | NPY_ITER_MULTI_INDEX,
                                  NPY_KEEPORDER, NPY_NO_CASTING, nullptr);
        if (!it) return {};
        NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it, nullptr);
        NpyIter_GetMultiIndexFunc *index = next ? NpyIter_GetGetMultiIndex(it, nullptr) : nullptr;
        if (!index) {
            NpyIter_Deallocate(it);
            return {};
        }
        // The data pointer array is updated in place by each call to next.
        char **data = NpyIter_GetDataPtrArray(it);
        npy_intp mi[NPY_MAXDIMS];
        try {
            do {
                index(it, mi);
                npy_intp at = 0;
                for (int d = 0; d < nd; d++)
                    if (pos[(size_t)d] >= 0) at += mi[d] * out_stride[(size_t)pos[(size_t)d]];
                // The borrowed cell reference is held until the summation of its result cell.
                summands[(size_t)at].push_back(borrow(detail::slot_obj(data[0])));
            } while (next(it));
        } catch (const std::bad_alloc &) {
            NpyIter_Deallocate(it);
            PyErr_NoMemory();
            return {};
        }
        if (NpyIter_Deallocate(it) != NPY_SUCCEED) return {};
    }
    PyRef nl = g::NLExpr.get();
    static Attr from_plus("_from_plus");
    // The sum builder is NLExpr._from_plus, not the _ExprTree builder.
    PyRef plus = nl ? from_plus.get(nl.get()) : PyRef();
    PyRef out = plus ? detail::new_objects((int)out_dims.size(), out_dims.data()) : PyRef();
    if (!out) return {};
    PyObject **dst = reinterpret_cast<PyObject **>(PyArray_DATA((PyArrayObject *)out.get()));
    std::vector<PyObject *> stack;
    for (npy_intp i = 0; i < count; i++) {
        auto &terms = summands[(size_t)i];
        try {
            stack.assign(terms.size(), nullptr);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return {};
        }
        for (size_t j = 0; j < terms.size(); j++) stack[j] = terms[j].get();
        // The cell's terms are passed as positional arguments; a result cell with no terms calls
        // _from_plus with none.
        PyObject *r = PyObject_Vectorcall(plus.get(), stack.data(), stack.size(), nullptr);
        if (!r) return {};
        // The new reference from the call is moved into the output cell.
        dst[i] = r;
        // Clearing releases the input references as soon as each result cell is built.
        terms.clear();
    }
    return wrap(out.get());
}

}  // namespace

PyObject *ep_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"sum", {"self", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    // An omitted axis is passed as None.
    return sum(self, v[1] ? v[1] : Py_None).release();
}

}  // namespace zvk::gridexpr::nle
