// Internal interface of the nonlinear expression array: cell and tree loops, coercion, builders.
#pragma once
#include <Python.h>
#include <unordered_map>
#include <vector>
#include "mlinexpr.h"

namespace zvk::gridexpr::nle {

using mle::call;
using mle::call_kw;

namespace k {
extern Attr nlearr, root, vararr, learr, qearr, ndle, is_compact, to_full, extract_quadexpr,
    shape, copy, flatten, reshape;
}
namespace g {
extern Global NLExpr, ExprTree, broadcast_shapes, axis_to_axeslist, dense_kernel,
    sparse_right_kernel, sparse_left_kernel;
}

// `_nlearr` of an expression, checked to be an object ndarray (TypeError otherwise).
PyRef cells_of(PyObject *self);
// An object ndarray of `o`: the array itself when it is one, else numpy's conversion.
PyRef as_object_array(PyObject *o);
// The builder `_ExprTree.<name>`, both looked up now.
PyRef builder(const char *name);
// The class MNLExpr of the namespace, constructed around `arr` (adopted as it is).
PyRef wrap(PyObject *arr);
// The `_root` of a cell, read straight from the slot where the cell's class allows it.
PyRef root_of(PyObject *cell);

// The tree array of an operand (`_coerce_to_exprtree_array`), or null with TypeError.
PyRef coerce(PyObject *value);
// One tree for a scalar operand (`NLExpr._coerce_to_exprtree`).
PyRef scalar_tree(PyObject *value);

// Which of the operand kinds the dispatchers take `other` for.
enum class Operand { Array, Scalar, Refused };
// `reflected`: an MNLExpr is no array operand (it goes on to the scalar tests).
int classify(PyObject *other, bool reflected, Operand *out);
// Whether `other` is an ndarray or a matrix object, the same way: 1, 0, -1.
int is_array_operand(PyObject *other, bool reflected);

// Gives each cell its new tree only once every tree was built: `stage` records the pairs,
// `commit` writes them. A cell that appears twice sees its staged tree the second time.
class Rebinder {
public:
    explicit Rebinder(PyObject *nlexpr_cls) : cls_(nlexpr_cls) {}
    // The tree the cell holds now, or the one staged for it; TypeError for a non-NLExpr cell.
    PyRef current(PyObject *cell);
    int stage(PyObject *cell, PyRef tree);
    int commit();

private:
    PyObject *cls_;
    std::vector<std::pair<PyRef, PyRef>> pairs_;
    std::unordered_map<PyObject *, size_t> at_;
};

// ---- entry points, in member order ----
extern const FastFn ep_init;
extern const FastFn ep_repr;
PyObject *ep_coerce(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_ndarray(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_mvar(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_mlinexpr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_from_mquadexpr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_addAsConstr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_shape;
extern const FastFn ep_size;
extern const FastFn ep_ndim;
extern const FastFn ep_getitem;
PyObject *ep_setitem(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_item;
extern const FastFn ep_dispatch_unary;
extern const FastFn ep_idispatch_unary;
PyObject *ep_dispatch_binary(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_rdispatch_binary(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_idispatch_binary(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_neg;
extern const FastFn ep_add, ep_radd, ep_iadd, ep_sub, ep_rsub, ep_isub, ep_mul, ep_rmul, ep_imul,
    ep_rpow, ep_truediv, ep_rtruediv, ep_itruediv;
extern const FastFn ep_pow;
extern const FastFn ep_ipow;
PyObject *ep_sum_terms(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_mul_sparse_right(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *ep_mul_sparse_left(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
extern const FastFn ep_matmul;
extern const FastFn ep_rmatmul;
PyObject *ep_sum(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// ---------------------------------------------------------------- loop templates

namespace detail {
using np::new_objects;
using np::detail::kIterFlags;
using np::detail::slot_obj;
// numpy's broadcast shape of two arrays, with numpy's message when there is none.
bool broadcast_dims(PyArrayObject *a, PyArrayObject *b, std::vector<npy_intp> &out);
}  // namespace detail

using np::map_cells;

// The same over two operands broadcast together by numpy's rules: fn(a cell, b cell).
template <typename F>
PyRef map_pair(PyArrayObject *a, PyArrayObject *b, F &&fn) {
    PyRef ha = borrow((PyObject *)a), hb = borrow((PyObject *)b);
    std::vector<npy_intp> dims;
    if (!detail::broadcast_dims(a, b, dims)) return {};
    PyRef out = detail::new_objects((int)dims.size(), dims.data());
    if (!out) return {};
    PyArrayObject *ops[3] = {a, b, (PyArrayObject *)out.get()};
    npy_uint32 opf[3] = {NPY_ITER_READONLY, NPY_ITER_READONLY, NPY_ITER_READWRITE};
    NpyIter *it = NpyIter_MultiNew(3, ops, detail::kIterFlags, NPY_CORDER, NPY_NO_CASTING, opf,
                                   nullptr);
    int rc = np::drive(it, 3, [&](char **p) {
        PyRef x = borrow(detail::slot_obj(p[0])), y = borrow(detail::slot_obj(p[1]));
        PyObject *r = fn(x.get(), y.get());
        if (!r) return -1;
        Py_XSETREF(*reinterpret_cast<PyObject **>(p[2]), r);
        return 0;
    });
    if (rc < 0) return {};
    return out;
}

// Calls fn(a cell, b cell) for every position of `target` (never broadcast) with `other`
// broadcast to it; both may be read-only or empty. -1 with an exception set.
template <typename F>
int walk_onto(PyArrayObject *target, PyArrayObject *other, F &&fn) {
    PyRef ht = borrow((PyObject *)target), ho = borrow((PyObject *)other);
    PyArrayObject *ops[2] = {target, other};
    npy_uint32 opf[2] = {NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY};
    NpyIter *it = NpyIter_MultiNew(2, ops, detail::kIterFlags, NPY_CORDER, NPY_NO_CASTING, opf,
                                   nullptr);
    return np::drive(it, 2, [&](char **p) {
        PyRef x = borrow(detail::slot_obj(p[0])), y = borrow(detail::slot_obj(p[1]));
        return fn(x.get(), y.get());
    });
}

}  // namespace zvk::gridexpr::nle
