// Whole-array reads of MLinExpr and MVar: axis sums, solution values, constants, text forms.
#include <algorithm>
#include "lists.h"
#include "mlinexpr.h"

namespace zvk::gridexpr {

namespace mle {
namespace {

// Raises ZarvikError(-1, "Invalid axis specifications: <axis>") in place of an IndexError.
void invalid_axis(PyObject *axis) {
    // The pending IndexError is taken out before any message is built, because formatting the axis
    // runs Python code; set_context receives it once the new error, or any failure met on the way,
    // has been set.
    PyObject *cause = PyErr_GetRaisedException();
    PyRef text = format_text(axis);
    // Each value is built only when the one before it succeeded, so a failure leaves its own
    // exception set and raise_zarvik is skipped.
    PyRef code = text ? steal(PyLong_FromLong(-1)) : PyRef();
    PyRef msg = code ? steal(PyUnicode_FromFormat("Invalid axis specifications: %U", text.get()))
                     : PyRef();
    if (msg) raise_zarvik(code.get(), msg.get());
    set_context(cause);
}

}  // namespace

// One entry per dimension of `arr`: -1 for a summed dimension, else its place in the result.
bool axes_of(PyArrayObject *arr, PyObject *axis, std::vector<int> &axes,
             std::vector<npy_intp> &dims) {
    // The helper takes the axis and the dimension count and must return one int per dimension.
    // Example: for shape (2, 3, 4) and a helper result [0, -1, 1], axes becomes {0, -1, 1}, dims
    // becomes {2, 4} and kept becomes 2.
    PyRef fn = g::axis_to_axeslist.get();
    if (!fn) return false;
    int nd = PyArray_NDIM(arr);
    PyRef ndim = steal(PyLong_FromLong(nd));
    if (!ndim) return false;
    PyRef lst = call(fn.get(), {axis, ndim.get()});
    if (!lst) {
        // Only an IndexError is rewritten into the Invalid axis error; any other exception from
        // the helper passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_IndexError)) invalid_axis(axis);
        return false;
    }
    PyRef seq = steal(PySequence_Fast(lst.get(), "_axis_to_axeslist must give a sequence"));
    // a tuple of its own: converting an entry may run code that changes a list
    if (seq && PyList_Check(seq.get())) seq = steal(PyList_AsTuple(seq.get()));
    if (!seq) return false;
    // One entry per dimension is needed, because callers pair axes[i] with dimension i of the
    // source array.
    if (PySequence_Fast_GET_SIZE(seq.get()) != nd) {
        PyErr_Format(PyExc_ValueError, "_axis_to_axeslist gave %zd entries for %d dimensions",
                     PySequence_Fast_GET_SIZE(seq.get()), nd);
        return false;
    }
    // kept counts the dimensions that are not summed, which is the rank of the result; dims grows
    // in the same order.
    int kept = 0;
    for (int i = 0; i < nd; i++) {
        long a = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq.get(), i));
        // -1 is both a legal entry (a summed dimension) and PyLong_AsLong's error value, so only
        // PyErr_Occurred tells the two apart.
        if (a == -1 && PyErr_Occurred()) return false;
        axes.push_back((int)a);
        if (a != -1) {
            dims.push_back(PyArray_DIM(arr, i));
            kept++;
        }
    }
    // Checked only after the loop, because the upper bound kept is known only once every entry has
    // been read; each entry must be -1 or lie in [0, kept).
    for (int a : axes) {
        if (a < -1 || a >= kept) {
            PyErr_SetString(PyExc_ValueError, "_axis_to_axeslist gave an axis out of range");
            return false;
        }
    }
    return true;
}

namespace {

// Also accepts a null pointer and reports false, so an unset _coeffs or _vars field is caught by
// the same test.
bool is_list(PyObject *o) { return o && PyList_Check(o); }

int terms_not_lists() {
    PyErr_SetString(PyExc_TypeError, "a LinExpr whose terms are not lists");
    return -1;
}

}  // namespace

// The text of an array with numpy's closing dtype argument cut off.
PyRef cut_dtype(PyObject *text) {
    // Searches backwards for the last comma, so "array([1, 2], dtype=object)" becomes "array([1,
    // 2])". -2 means an error, and -1 (no comma at all) returns the text unchanged.
    Py_ssize_t n = PyUnicode_GetLength(text);
    if (n < 0) return {};
    Py_ssize_t at = PyUnicode_FindChar(text, ',', 0, n, -1);
    if (at == -2) return {};
    if (at < 0) return borrow(text);
    PyRef head = steal(PyUnicode_Substring(text, 0, at));
    return head ? steal(PyUnicode_FromFormat("%U)", head.get())) : PyRef();
}

// Used as numpy's formatter for object elements: each element prints as str(o) with one leading
// space.
static PyObject *blank_str(PyObject *, PyObject *o) {
    PyRef s = steal(PyObject_Str(o));
    return s ? PyUnicode_FromFormat(" %U", s.get()) : nullptr;
}

// One static definition serves every repr; PyCFunction_New binds it with a null self, which
// blank_str ignores.
static PyMethodDef blank_str_def = {"formatter", (PyCFunction)blank_str, METH_O, nullptr};

// repr(arr) under numpy.printoptions(formatter={"object": " " + str(o)}), and the given
// summarising threshold if any.
PyRef repr_with_blank_objects(PyObject *arr, PyObject *threshold) {
    // Formatter dict, then numpy.printoptions(...) opened by hand as a context manager, so the
    // repr inside sees those options and __exit__ restores the previous ones.
    PyRef fn = steal(PyCFunction_New(&blank_str_def, nullptr));
    PyRef fmt = fn ? steal(PyDict_New()) : PyRef();
    if (!fmt || PyDict_SetItemString(fmt.get(), "object", fn.get()) < 0) return {};
    PyRef po = numpy_attr("printoptions");
    PyRef ctx = !po          ? PyRef()
                : threshold ? call_kw(po.get(), {}, {"formatter", "threshold"},
                                      {fmt.get(), threshold})
                            : call_kw(po.get(), {}, {"formatter"}, {fmt.get()});
    PyRef enter = ctx ? getattr_name(ctx.get(), "__enter__") : PyRef();
    PyRef exitm = enter ? getattr_name(ctx.get(), "__exit__") : PyRef();
    // __exit__ is fetched before __enter__ runs, so once the options are in force there is always
    // a way to restore them.
    if (!exitm || !call(enter.get(), {})) return {};
    PyRef text = steal(PyObject_Repr(arr));
    // A failed repr is stashed so __exit__ runs with no error pending. It is restored afterwards
    // and wins over any error from __exit__; if the repr succeeded but __exit__ failed, no text is
    // returned.
    PyObject *pending = PyErr_GetRaisedException();
    PyRef closed = call(exitm.get(), {Py_None, Py_None, Py_None});
    if (pending) {
        PyErr_SetRaisedException(pending);
        return {};
    }
    return closed ? text : PyRef();
}

namespace {

// numpy's print option `name` now in force, as a C integer.
bool print_option(PyObject *options, const char *name, Py_ssize_t *out) {
    // PyDict_GetItemString returns a borrowed reference and hides lookup errors, so a missing
    // option is turned into a KeyError here.
    PyObject *v = PyDict_GetItemString(options, name);
    if (!v) {
        PyErr_Format(PyExc_KeyError, "numpy print option %s", name);
        return false;
    }
    *out = PyNumber_AsSsize_t(v, PyExc_OverflowError);
    // A value too large for Py_ssize_t raises OverflowError, and -1 with an error set marks the
    // failure.
    return !(*out == -1 && PyErr_Occurred());
}

// numpy states a summarised array's shape after its elements: the stand-in's text gets the
// shape of the array it stands for, on the line or below it as numpy places it.
PyRef restate_shape(PyObject *text, PyObject *standin_shape, PyObject *shape, Py_ssize_t width) {
    PyRef tail = steal(PyUnicode_FromFormat("shape=%S, dtype=object)", standin_shape));
    if (!tail) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), t = PyUnicode_GET_LENGTH(tail.get());
    // Direction 1 matches at the end of the text; -1 means an error.
    int ends = (int)PyUnicode_Tailmatch(text, tail.get(), 0, n, 1);
    if (ends < 0) return {};
    if (!ends) return borrow(text);  // a legacy layout, which states no shape
    static Attr rstrip("rstrip");
    PyRef head = steal(PyUnicode_Substring(text, 0, n - t));
    PyRef body = head ? call_method(head.get(), rstrip) : PyRef();
    PyRef extra = body ? steal(PyUnicode_FromFormat("shape=%S, dtype=object)", shape)) : PyRef();
    if (!extra) return {};
    Py_ssize_t blen = PyUnicode_GET_LENGTH(body.get());
    // Without a newline nl is -1, so last_line becomes blen, the whole body.
    Py_ssize_t nl = PyUnicode_FindChar(body.get(), '\n', 0, blen, -1);
    if (nl == -2) return {};
    Py_ssize_t last_line = blen - (nl + 1);
    // Example: a last line of 60 characters, a 31-character tail and width 75 give 92 > 75, so the
    // tail starts a new line under six spaces; otherwise it follows after one space.
    const char *spacer = last_line + PyUnicode_GET_LENGTH(extra.get()) + 1 > width
                             ? "\n      " : " ";
    return steal(PyUnicode_FromFormat("%U%s%U", body.get(), spacer, extra.get()));
}

// The array text of a compact expression larger than numpy shows whole, built from only the
// elements numpy's summary shows: numpy keeps the first and last `edgeitems` (with none, the
// last item) along every axis longer than twice that, and only the stated shape tells how
// long the axis was. So a stand-in whose long axes hold just those items (and one filler
// between them, never shown) prints the same text under a threshold that makes numpy
// summarise it too, once its shape is restated. 1 with the text in *text, 0 when numpy would
// show the whole array, -1 with an exception.
int summarised_repr(PyObject *self, PyRef *text) {
    // Print options are read at call time, so the result follows whatever numpy options the caller
    // has set.
    PyRef get = numpy_attr("get_printoptions");
    PyRef options = get ? call(get.get(), {}) : PyRef();
    if (!options) return -1;
    if (!PyDict_Check(options.get())) {
        PyErr_SetString(PyExc_TypeError, "numpy.get_printoptions() gave no dict");
        return -1;
    }
    Py_ssize_t threshold, edge, width;
    if (!print_option(options.get(), "threshold", &threshold) ||
        !print_option(options.get(), "edgeitems", &edge) ||
        !print_option(options.get(), "linewidth", &width))
        return -1;
    PyRef cnst = k::const_.get(self);
    if (!cnst) return -1;
    if (!PyArray_Check(cnst.get())) {
        PyErr_Format(PyExc_TypeError,
                     "the constant array _const of MLinExpr must be a numpy array, not %.200s",
                     Py_TYPE(cnst.get())->tp_name);
        return -1;
    }
    PyArrayObject *C = (PyArrayObject *)cnst.get();
    // When the element count is within threshold, numpy prints every element and the full form is
    // used instead; a negative edgeitems also takes that path.
    if (PyArray_SIZE(C) <= threshold || edge < 0) return 0;

    // Flat positions of the stand-in's cells, row-major.
    int nd = PyArray_NDIM(C);
    // flat starts with one zero offset and, for each dimension, is multiplied out by that
    // dimension's kept positions times its row-major stride, which is the element count of one
    // step along it.
    std::vector<npy_intp> standin((size_t)nd), flat{0};
    npy_intp stride = PyArray_SIZE(C);
    for (int d = 0; d < nd; d++) {
        npy_intp len = PyArray_DIM(C, d);
        stride /= len;
        std::vector<npy_intp> pos;
        bool summarise = len > edge && len - edge > edge;  // len > 2 * edge, without overflow
        if (summarise && edge == 0) {
            pos.push_back(len - 1);
        } else if (summarise) {
            for (npy_intp i = 0; i < edge; i++) pos.push_back(i);
            pos.push_back(0);  // the filler
            for (npy_intp i = len - edge; i < len; i++) pos.push_back(i);
        } else {
            for (npy_intp i = 0; i < len; i++) pos.push_back(i);
        }
        standin[(size_t)d] = (npy_intp)pos.size();
        std::vector<npy_intp> next;
        next.reserve(flat.size() * pos.size());
        // Example: shape (2, 10) with edgeitems 3. Dimension 0 is kept whole, giving stride 10 and
        // flat {0, 10}; dimension 1 (stride 1) then yields 14 offsets in row-major order.
        for (npy_intp f : flat)
            for (npy_intp p : pos) next.push_back(f + p * stride);
        flat.swap(next);
    }
    npy_intp m = (npy_intp)flat.size();
    // These offsets, as an intp array, drive both numpy.take on the constants and the row
    // selection of the part's matrix, so both pick the same elements.
    PyRef idx = steal(PyArray_SimpleNew(1, &m, NPY_INTP));
    if (!idx) return -1;
    std::copy(flat.begin(), flat.end(), (npy_intp *)PyArray_DATA((PyArrayObject *)idx.get()));

    // The stand-in as a compact expression of those elements, then in full.
    if (concat_parts(self) < 0) return -1;  // the merge that _to_full makes
    PyRef parts = k::matmulparts.get(self);
    PyRef take = parts ? numpy_attr("take") : PyRef();
    PyRef b = take ? call(take.get(), {cnst.get(), idx.get()}) : PyRef();
    PyRef sub = b ? steal(PyList_New(0)) : PyRef();
    if (!sub) return -1;
    Py_ssize_t nparts = PyObject_Size(parts.get());
    if (nparts < 0) return -1;
    if (nparts > 0) {
        PyRef first = steal(PySequence_GetItem(parts.get(), 0));
        PyRef ax[2];
        if (!first || !unpack2(first.get(), ax)) return -1;
        // Rows of the merged part's matrix are picked at the same offsets and rewrapped as CSR;
        // the variable vector ax[1] is kept whole, since only rows are reduced.
        PyRef rows = steal(PyObject_GetItem(ax[0].get(), idx.get()));
        PyRef csr = rows ? sparse_attr("csr_matrix") : PyRef();
        PyRef A = csr ? call(csr.get(), {rows.get()}) : PyRef();
        PyRef part = A ? steal(PyTuple_Pack(2, A.get(), ax[1].get())) : PyRef();
        if (!part || PyList_Append(sub.get(), part.get()) < 0) return -1;
    }
    PyRef cls = borrow(mlinexpr_class());
    PyRef small = cls ? new_compact(cls.get(), sub.get(), b.get()) : PyRef();
    PyRef full = small ? to_full(small.get()) : PyRef();
    PyRef learr = full ? object_learr(full.get()) : PyRef();
    if (!learr) return -1;
    PyArray_Dims dims{standin.data(), nd};
    PyRef arr = steal(PyArray_Newshape((PyArrayObject *)learr.get(), &dims, NPY_CORDER));
    PyRef below = arr ? steal(PyLong_FromSsize_t(m - 1)) : PyRef();
    PyRef raw = below ? repr_with_blank_objects(arr.get(), below.get()) : PyRef();
    PyRef sshape = raw ? keys::shape.get(arr.get()) : PyRef();
    PyRef shape = sshape ? keys::shape.get(cnst.get()) : PyRef();
    if (!shape) return -1;
    *text = restate_shape(raw.get(), sshape.get(), shape.get(), width);
    return *text ? 1 : -1;
}


// Values read element by element through a LinExpr method, as a float64 array of the shape.
PyRef per_element_values(PyObject *self, Attr &method) {
    // Cells are visited read-only and written in visiting order into a new float64 array of the
    // same dimensions; a null cell is passed to the method as None.
    PyRef learr = object_learr(self);
    if (!learr) return {};
    PyArrayObject *L = (PyArrayObject *)learr.get();
    PyRef out = steal(PyArray_EMPTY(PyArray_NDIM(L), PyArray_DIMS(L), NPY_DOUBLE, 0));
    if (!out) return {};
    double *p = (double *)PyArray_DATA((PyArrayObject *)out.get());
    int rc = np::for_each_object_readonly(L, [&](PyObject *o) {
        PyRef v = call_method(o ? o : Py_None, method);
        if (!v) return -1;
        double d = PyFloat_AsDouble(v.get());
        // -1.0 can be a real value; only a set error marks a failed conversion.
        if (d == -1.0 && PyErr_Occurred()) return -1;
        *p++ = d;
        return 0;
    });
    return rc < 0 ? PyRef() : out;
}

}  // namespace

// X of the variable vector with each variable read through its own model. A handle's read
// goes through the model of its first variable, so it is used as it is when all share it.
PyRef solution_of(PyObject *x) {
    // Variables are grouped by the identity of their model object, in order of first appearance.
    // Example: models A, B, A, A across four cells give groups A:{0, 2, 3} and B:{1}.
    PyRef v = object_vararr(x);
    if (!v) return {};
    PyArrayObject *V = (PyArrayObject *)v.get();
    std::vector<std::pair<PyRef, std::vector<npy_intp>>> groups;
    npy_intp at = 0;
    int rc = np::for_each_object_readonly(V, [&](PyObject *o) {
        PyRef m = keys::cmodel.get(o ? o : Py_None);
        if (!m) return -1;
        size_t g = 0;
        while (g < groups.size() && groups[g].first.get() != m.get()) g++;
        if (g == groups.size()) groups.push_back({m, {}});
        groups[g].second.push_back(at++);
        return 0;
    });
    if (rc < 0) return {};
    // Zero or one model: the handle's own X read is enough.
    if (groups.size() <= 1) return k::X.get(x);
    PyRef flat = steal(PyArray_Ravel(V, NPY_CORDER));
    npy_intp n = PyArray_SIZE(V);
    PyRef out = flat ? steal(PyArray_EMPTY(1, &n, NPY_DOUBLE, 0)) : PyRef();
    PyRef mvar = out ? names::MVar.get() : PyRef();
    if (!mvar) return {};
    double *dst = (double *)PyArray_DATA((PyArrayObject *)out.get());
    for (auto &[model, pos] : groups) {
        npy_intp cnt = (npy_intp)pos.size();
        PyRef idx = steal(PyArray_EMPTY(1, &cnt, NPY_INTP, 0));
        if (!idx) return {};
        std::copy(pos.begin(), pos.end(), (npy_intp *)PyArray_DATA((PyArrayObject *)idx.get()));
        // Fancy indexing gathers the group's variables; wrapping them in MVar gives a handle whose
        // X read goes through that group's model.
        PyRef sub = steal(PyObject_GetItem(flat.get(), idx.get()));
        PyRef handle = sub ? call(mvar.get(), {sub.get()}) : PyRef();
        PyRef X = handle ? k::X.get(handle.get()) : PyRef();
        // Converted to contiguous float64 so src can be read by position; the length must equal
        // the group's count before scattering.
        PyRef got = X ? steal(PyArray_FROM_OTF(X.get(), NPY_DOUBLE, NPY_ARRAY_IN_ARRAY)) : PyRef();
        if (!got) return {};
        if (PyArray_SIZE((PyArrayObject *)got.get()) != cnt) {
            PyErr_SetString(PyExc_ValueError, "the solution read has the wrong length");
            return {};
        }
        const double *src = (const double *)PyArray_DATA((PyArrayObject *)got.get());
        // Each value goes back to its variable's flat position, so out keeps the C order of the
        // variable array.
        for (npy_intp i = 0; i < cnt; i++) dst[pos[(size_t)i]] = src[i];
    }
    return out;
}

// ---------------------------------------------------------------- MLinExpr

PyObject *ep_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    // axis is optional and defaults to None; self is first converted to the full form, so every
    // cell can be reached as a LinExpr.
    static Signature<2> sig{"sum", {"self", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *axis = v[1] ? v[1] : Py_None;
    if (!np::ensure() || convert_to_full(self) < 0) return nullptr;
    PyRef learr = object_learr(self);
    if (!learr) return nullptr;
    PyArrayObject *L = (PyArrayObject *)learr.get();
    std::vector<int> axes;
    std::vector<npy_intp> dims;
    if (!axes_of(L, axis, axes, dims)) return nullptr;
    PyRef cls = borrow(mlinexpr_class());
    PyRef result = cls ? zeros_full_dims(cls.get(), (int)dims.size(), dims.data()) : PyRef();
    if (!result) return nullptr;
    // Only checked for failure; its result is not used further.
    PyRef flat = call_method(self, k::flatten);
    PyRef rl = flat ? object_learr(result.get()) : PyRef();
    // Every source cell must be a LinExpr before any target is changed; each target is checked
    // inside the callback.
    if (!rl || all_linexpr(L) < 0) return nullptr;
    int rc = reduce_into(L, (PyArrayObject *)rl.get(), axes, [](PyObject *s, PyObject *t) {
        if (expect_le(t) < 0) return -1;
        LinExprObject *src = as_le(s), *dst = as_le(t);
        if (!is_list(src->coeffs) || !is_list(src->vars) || !is_list(dst->coeffs) ||
            !is_list(dst->vars))
            return terms_not_lists();
        // Constants add; terms are appended, not merged, so a variable reached from several source
        // cells appears once per cell.
        dst->constant = dst->constant + src->constant;
        // The source's length is taken before each extend, fixing how many items are copied.
        if (list_extend_prefix(dst->coeffs, src->coeffs, PyList_GET_SIZE(src->coeffs)) < 0 ||
            list_extend_prefix(dst->vars, src->vars, PyList_GET_SIZE(src->vars)) < 0)
            return -1;
        return 0;
    });
    if (rc < 0) return nullptr;
    return result.release();
}

static PyRef get_value(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    // In the full form each cell's LinExpr getValue is called; the compact form computes const + A
    // @ X in one step.
    if (!c) return per_element_values(self, k::getValue);
    PyRef cnst = k::const_.get(self);
    PyRef result = cnst ? call_method(cnst.get(), k::copy) : PyRef();
    PyRef parts = result ? k::matmulparts.get(self) : PyRef();
    if (!parts) return {};
    Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return {};
    // With no parts the value is just the constants, returned as a copy so the caller cannot
    // change _const.
    if (n == 0) return result;
    // After merging there is at most one part to read; the list is read again because the merge
    // may replace it.
    if (concat_parts(self) < 0) return {};
    parts = k::matmulparts.get(self);
    PyRef first = parts ? steal(PySequence_GetItem(parts.get(), 0)) : PyRef();
    PyRef ax[2];
    if (!first || !unpack2(first.get(), ax)) return {};
    PyRef X = solution_of(ax[1].get());
    // Example: constants of shape (2, 3) and a 6-row matrix give a 6-vector product, reshaped to
    // (2, 3) and added in place into the copy, never into _const.
    PyRef prod = X ? steal(PyNumber_MatrixMultiply(ax[0].get(), X.get())) : PyRef();
    PyRef shape = prod ? keys::shape.get(result.get()) : PyRef();
    PyRef reshape = shape ? k::reshape.get(prod.get()) : PyRef();
    PyRef shaped = reshape ? call(reshape.get(), {shape.get()}) : PyRef();
    PyRef sum = shaped ? steal(PyNumber_InPlaceAdd(result.get(), shaped.get())) : PyRef();
    return sum;
}

const FastFn ep_getValue = unary_entry<"getValue", get_value, np::ensure>;

static PyRef get_constant(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    // Compact constants are the _const array itself, copied; full ones are read cell by cell.
    if (!c) return per_element_values(self, k::getConstant);
    PyRef cnst = k::const_.get(self);
    return cnst ? call_method(cnst.get(), k::copy) : PyRef();
}

const FastFn ep_getConstant = unary_entry<"getConstant", get_constant, np::ensure>;

static PyRef repr(PyObject *self) {
    int c = is_compact(self);
    if (c < 0) return {};
    const char *marker = "";
    PyRef mle = borrow(self), text;
    if (c) {
        PyRef parts = k::matmulparts.get(self);
        if (!parts) return {};
        Py_ssize_t n = PyObject_Size(parts.get());
        if (n < 0) return {};
        // The padding after the shape marks the compact form: one space with no parts, two with
        // one part, three with more.
        marker = n == 0 ? " " : n == 1 ? "  " : "   ";
        int summarised = summarised_repr(self, &text);
        if (summarised < 0) return {};
        if (!summarised && !(mle = to_full(self))) return {};
    }
    if (!text) {
        PyRef learr = k::learr.get(mle.get());
        text = learr ? repr_with_blank_objects(learr.get()) : PyRef();
    }
    PyRef leinfo = text ? cut_dtype(text.get()) : PyRef();
    PyRef shape = leinfo ? shape_of(self) : PyRef();
    PyRef stext = shape ? format_text(shape.get()) : PyRef();
    if (!stext) return {};
    // Example form: "<MLinExpr (2, 3)  >" on the first line, then the element array without its
    // dtype argument.
    return steal(PyUnicode_FromFormat("<MLinExpr %U%s>\n%U", stext.get(), marker, leinfo.get()));
}

const FastFn ep_repr = unary_entry<"__repr__", repr, np::ensure>;

}  // namespace mle

// ---------------------------------------------------------------- MVar

using namespace mle;

namespace {

// The two ways a model index tells that its element is not in the model.
enum class Absence { pending, removed };  // -1: awaiting the update; -2 and below: removed

// numpy.any(idx == -1) or numpy.any(idx <= -2): 1, 0, or -1 with an exception.
int any_absent(PyObject *idx, Absence kind) {
    // Pending tests idx == -1 and removed tests idx <= -2; the comparison is elementwise and
    // numpy_any folds it into 1 or 0.
    bool pending = kind == Absence::pending;
    PyRef bound = steal(PyLong_FromLong(pending ? -1 : -2));
    PyRef test = bound ? steal(PyObject_RichCompare(idx, bound.get(), pending ? Py_EQ : Py_LE))
                       : PyRef();
    return test ? numpy_any(test.get()) : -1;
}

}  // namespace

// Each variable becomes a term with coefficient 1.0 in the result cell its position maps to.
// Example: x of shape (2, 2) with axis=0 gives a result of shape (2,), each cell holding two
// terms.
PyObject *mvar_sum(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"sum", {"self", "axis"}, 1};
    PyObject *v[2];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    PyObject *axis = v[1] ? v[1] : Py_None;
    if (!np::ensure()) return nullptr;
    PyRef vararr = object_vararr(self);
    if (!vararr) return nullptr;
    PyArrayObject *V = (PyArrayObject *)vararr.get();
    std::vector<int> axes;
    std::vector<npy_intp> dims;
    if (!axes_of(V, axis, axes, dims)) return nullptr;
    PyRef cls = borrow(mlinexpr_class());
    PyRef result = cls ? zeros_full_dims(cls.get(), (int)dims.size(), dims.data()) : PyRef();
    PyRef rl = result ? object_learr(result.get()) : PyRef();
    // One float object is shared by every appended coefficient.
    PyRef one = rl ? steal(PyFloat_FromDouble(1.0)) : PyRef();
    if (!one) return nullptr;
    int rc = reduce_into(V, (PyArrayObject *)rl.get(), axes, [&](PyObject *var, PyObject *t) {
        if (expect_le(t) < 0) return -1;
        LinExprObject *dst = as_le(t);
        if (!is_list(dst->coeffs) || !is_list(dst->vars)) return terms_not_lists();
        if (PyList_Append(dst->coeffs, one.get()) < 0 || PyList_Append(dst->vars, var) < 0)
            return -1;
        return 0;
    });
    if (rc < 0) return nullptr;
    return result.release();
}

PyObject *mvar_indexed_data(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kw) {
    // All three of self, a and dtype are required.
    static Signature<3> sig{"_indexed_data", {"self", "a", "dtype"}, 3};
    PyObject *v[3];
    if (!sig.parse_method(self, args, nargs, kw, v)) return nullptr;
    if (!np::ensure()) return nullptr;
    PyRef array = numpy_attr("array");
    PyRef data = array ? call_kw(array.get(), {v[1]}, {"dtype"}, {v[2]}) : PyRef();
    PyRef empty_like = data ? numpy_attr("empty_like") : PyRef();
    PyRef vararr = empty_like ? k::vararr.get(self) : PyRef();
    // out has the variable array's shape and the requested dtype; its values are filled in after
    // the index checks.
    PyRef out = vararr ? call_kw(empty_like.get(), {vararr.get()}, {"dtype"}, {v[2]}) : PyRef();
    PyRef idx = out ? call_method(self, keys::idxarr) : PyRef();
    if (!idx) return nullptr;
    // A negative index would silently read another column's value.
    static const struct {
        Absence kind;
        const char *msg;
    } refusals[] = {{Absence::pending, "Var has not yet been added to the model"},
                    {Absence::removed, "Var was removed from the model"}};
    // Pending is tested before removed, so an array holding both kinds reports the pending error.
    for (const auto &r : refusals) {
        int any = any_absent(idx.get(), r.kind);
        if (any < 0) return nullptr;
        if (any) {
            PyRef code = not_in_model_code();
            PyRef msg = code ? steal(PyUnicode_FromString(r.msg)) : PyRef();
            if (msg) raise_zarvik(code.get(), msg.get());
            return nullptr;
        }
    }
    // Example: indices [[2, 0]] and data [10, 20, 30] give out [[30, 10]], read through idx.flat
    // and written through out.flat.
    PyRef flat = keys::flat.get(idx.get());
    PyRef picked = flat ? steal(PyObject_GetItem(data.get(), flat.get())) : PyRef();
    if (!picked || keys::flat.set(out.get(), picked.get()) < 0) return nullptr;
    return out.release();
}

static PyRef mvar_repr_text(PyObject *self) {
    PyRef shape = keys::shape.get(self);
    PyRef stext = shape ? format_text(shape.get()) : PyRef();
    PyRef idx = stext ? call_method(self, keys::idxarr) : PyRef();
    if (!idx) return {};
    int pending = any_absent(idx.get(), Absence::pending);
    // The removed test runs only if the pending test succeeded, and either failure becomes -1
    // here.
    int removed = pending < 0 ? -1 : any_absent(idx.get(), Absence::removed);
    if (removed < 0) return {};
    PyRef vararr = k::vararr.get(self);
    PyRef text = vararr ? steal(PyObject_Repr(vararr.get())) : PyRef();
    PyRef varinfo = text ? cut_dtype(text.get()) : PyRef();
    if (!varinfo) return {};
    // The two tags can both appear, pending first, after the shape.
    return steal(PyUnicode_FromFormat("<MVar %U%s%s>\n%U", stext.get(),
                                      pending ? " *awaiting update*" : "",
                                      removed ? " (some removed)" : "", varinfo.get()));
}

const FastFn mvar_repr = unary_entry<"__repr__", mvar_repr_text, np::ensure>;

// Docstring for MVar.sum, in the ROUTINE / PURPOSE layout, with axis=None summing over every axis.
const char kMVarSumDoc[] =
    "    ROUTINE:\n      sum(axis=None)\n\n"
    "    PURPOSE:\n      Sum the elements of the MVar.\n\n"
    "    ARGUMENTS:\n      axis (int, optional): The axis along which to sum. None (the default)\n"
    "        sums over all axes of the MVar.\n\n"
    "    RETURN VALUE:\n      An MLinExpr representing the sum.\n\n"
    "    EXAMPLE:\n      x = model.addMVar((2, 2))\n"
    "      e_rows = x.sum(axis=0)\n      e_cols = x.sum(axis=1)\n      e_all = x.sum()\n";

}  // namespace zvk::gridexpr
