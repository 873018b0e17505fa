// Internal interface of the quadratic expression array: state, kernels and entry points.
#pragma once
#include <Python.h>
#include <vector>
#include "mlinexpr.h"

namespace zvk::gridexpr::mqe {

using mle::call;
using mle::call_kw;

namespace k {
extern Attr ndle, quadparts, qearr, row, col, base;
}
namespace g {
extern Global NLExpr, VavoVidozo;
}

// ---- cells ----
inline bool is_quad(PyObject *o) { return o && PyObject_TypeCheck(o, QuadExprType); }
inline QuadExprObject *as_qe(PyObject *o) { return reinterpret_cast<QuadExprObject *>(o); }
// TypeError for anything but a QuadExpr.
int expect_qe(PyObject *o);
// A cell whose three term lists are lists of one length; TypeError/ValueError otherwise.
int checked_terms(PyObject *cell, Py_ssize_t *n);
// Replaces a cell's three term lists; the old ones are released only afterwards.
void set_terms(PyObject *cell, PyRef cs, PyRef v1, PyRef v2);

// New term lists for one cell, staged so that an in-place operation writes nothing before
// every step that can fail has run.
struct StagedTerms {
    PyRef cell, cs, v1, v2;
};
void commit(std::vector<StagedTerms> &staged);

// An invariant of the representation. It holds whatever the optimisation flag: with
// assertions on it fails as a bare AssertionError, without them with a clear message.
int invariant(int cond, PyObject *exc, const char *msg);

// ---- state ----
int is_compact(PyObject *self);
// The class MQuadExpr as the namespace binds it now.
PyRef mqe_class();
PyRef new_compact(PyObject *parts, PyObject *ndle);
PyRef new_full(PyObject *qearr, PyObject *ndle);
// `_qearr` checked as an object ndarray.
PyRef object_qearr(PyObject *self);
PyRef shape_of(PyObject *self);
Py_ssize_t size_of(PyObject *self);
// Whether `o.size` is true: 1 or 0, -1 with an error set.
int has_elements(PyObject *o);
// `MQuadExpr._keep_compact == 1` read on the class bound in the namespace now.
int class_keeps_compact();
int allows_compact(PyObject *shape);
Py_ssize_t parts_count(PyObject *self);
int add_quadpart(PyObject *self, PyObject *x, PyObject *Q, PyObject *y);
int concat_quadparts(PyObject *self);
// The one merged part as (x, Q, y), or three Nones.
PyRef extract_xQy(PyObject *self);
PyRef extract_quadexpr(PyObject *self);
PyRef to_full(PyObject *self);
int convert_to_full(PyObject *self);
PyRef copy_quadparts(PyObject *self);
PyRef copy_expr(PyObject *self);
// A full expression sharing nothing with `self`: the full copy, or `_to_full()` of a compact one.
PyRef full_copy(PyObject *self);
PyRef zeros(PyObject *cls, PyObject *shape);
PyRef zeros_full(PyObject *cls, PyObject *shape);
// An object array of the shape, each cell its own new QuadExpr: empty, or a copy of `proto`.
PyRef quad_cells(PyObject *shape, PyObject *proto);
PyRef from_quad_expr(PyObject *cls, PyObject *qe);
PyRef from_mlinexpr(PyObject *cls, PyObject *ndle, bool force_full);
int flatten_cells(PyObject *self);
// A new sparse matrix equal to Q with every stored value multiplied by m; Q is not changed.
PyRef scaled_coo(PyObject *Q, double m);
// A part's COO matrix read in place: data as float64, row and col of any integer width,
// the three checked to be of one length.
struct Coo {
    PyRef data_arr;
    const double *data = nullptr;
    mle::IndexArray rows, cols;
    npy_intp n = 0;
    bool load(PyObject *Q);
};

// ---- operand tests ----
int is_linear_operand(PyObject *o);  // Var, LinExpr, MLinExpr or ndarray
int is_scalar(PyObject *o);
// The seven modeling classes that lift a product.
int is_modeling(PyObject *o);
PyRef lift(PyObject *self);

// Entry points in the vectorcall shape of the class builder.
#define MQE_EP(name) PyObject *name(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)
MQE_EP(ep_init); MQE_EP(ep_repr); MQE_EP(ep_shape); MQE_EP(ep_ndim); MQE_EP(ep_size);
MQE_EP(ep_is_compact); MQE_EP(ep_allows_compact); MQE_EP(ep_item); MQE_EP(ep_add_quadpart);
MQE_EP(ep_concat_quadparts); MQE_EP(ep_extract_xQy); MQE_EP(ep_extract_quadexpr);
MQE_EP(ep_to_full); MQE_EP(ep_convert_to_full); MQE_EP(ep_zeros); MQE_EP(ep_zeros_full);
MQE_EP(ep_from_mvar_times_mvar); MQE_EP(ep_from_quad_expr); MQE_EP(ep_from_quadfun);
MQE_EP(ep_from_quadfun_compact); MQE_EP(ep_from_quadfun_full); MQE_EP(ep_from_mlinexpr);
MQE_EP(ep_getitem); MQE_EP(ep_setitem); MQE_EP(ep_setitem_linear); MQE_EP(ep_setitem_mquadexpr);
MQE_EP(ep_copy); MQE_EP(ep_copy_compact); MQE_EP(ep_copy_quadparts); MQE_EP(ep_copy_full);
MQE_EP(ep_normalize); MQE_EP(ep_flatten); MQE_EP(ep_sum); MQE_EP(ep_iadd);
MQE_EP(ep_iadd_compact_mquadexpr); MQE_EP(ep_iadd_full_mquadexpr); MQE_EP(ep_add);
MQE_EP(ep_add_full_mlinexpr); MQE_EP(ep_add_compact_mquadexpr); MQE_EP(ep_add_full_mquadexpr);
MQE_EP(ep_add_compact_mlinexpr); MQE_EP(ep_radd); MQE_EP(ep_sub); MQE_EP(ep_rsub);
MQE_EP(ep_isub); MQE_EP(ep_itruediv); MQE_EP(ep_truediv); MQE_EP(ep_rtruediv); MQE_EP(ep_imul);
MQE_EP(ep_imul_compact_scalar); MQE_EP(ep_imul_compact_ndarray); MQE_EP(ep_imul_full_scalar);
MQE_EP(ep_imul_full_ndarray); MQE_EP(ep_mul); MQE_EP(ep_rmul); MQE_EP(ep_mul_compact_ndarray);
MQE_EP(ep_mul_full_ndarray); MQE_EP(ep_matmul); MQE_EP(ep_matmul_compact);
MQE_EP(ep_matmul_full); MQE_EP(ep_rmatmul); MQE_EP(ep_rmatmul_compact); MQE_EP(ep_rmatmul_full);
MQE_EP(ep_getValue); MQE_EP(ep_getConstant); MQE_EP(ep_clear); MQE_EP(ep_clear_quad_array);
MQE_EP(ep_le); MQE_EP(ep_ge); MQE_EP(ep_eq); MQE_EP(ep_ne); MQE_EP(ep_pos); MQE_EP(ep_neg);
MQE_EP(ep_pow); MQE_EP(ep_rpow);
#undef MQE_EP

// Parses a method taking only self.
#define MQE_SELF_ONLY(fname)                                    \
    static Signature<1> sig_{fname, {"self"}, 1};               \
    PyObject *v_[1];                                            \
    if (!sig_.parse_method(self, args, nargs, kw, v_)) return nullptr;
// Parses a method taking self and one operand into `other`.
#define MQE_SELF_OTHER(fname, argname)                          \
    static Signature<2> sig_{fname, {"self", argname}, 2};      \
    PyObject *v_[2];                                            \
    if (!sig_.parse_method(self, args, nargs, kw, v_)) return nullptr; \
    PyObject *other = v_[1];

}  // namespace zvk::gridexpr::mqe
