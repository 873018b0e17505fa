// Conversions of compact parts done over the index arrays: the transpose of a left product's
// matrix and the COO form of a quadratic part.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <memory>
#include <new>
#include "mlinexpr.h"
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace zvk::gridexpr::mle {

namespace {

// Columns per bucket of the transpose's first pass, as a power of two: about a thousand
// buckets keep that pass's write streams and each bucket's region of the second pass in the
// core's cache, where a one-pass scatter over a large matrix misses it at every entry.
constexpr int kBucketTarget = 10;
// Below this many entries the one-pass scatter stays in cache anyway.
constexpr npy_intp kSmall = 1 << 16;

template <typename T>
std::unique_ptr<T[]> scratch(npy_intp n) {
    std::unique_ptr<T[]> p(new (std::nothrow) T[n > 0 ? n : 1]);
    if (!p) PyErr_NoMemory();
    return p;
}

bool bad_column(int64_t col, npy_intp n) {
    PyErr_Format(PyExc_ValueError,
                 "malformed sparse matrix: index %lld is outside a dimension of %zd",
                 (long long)col, (Py_ssize_t)n);
    return false;
}

// The stored entries of every row, checked; their count in *total.
bool row_extents(const Compressed &c, npy_intp *total) {
    npy_intp t = 0;
    for (npy_intp i = 0; i < c.major; i++) {
        npy_intp s, e;
        if (!c.line(i, &s, &e)) return false;
        t += e - s;
    }
    *total = t;
    return true;
}

template <typename In, typename Out>
bool transpose_small(const Compressed &c, const In *cols, Out *optr, Out *oidx, double *oval) {
    const npy_intp n = c.minor;
    auto next = scratch<npy_intp>(n + 1);
    if (!next) return false;
    std::fill(next.get(), next.get() + n + 1, 0);
    for (npy_intp i = 0; i < c.major; i++) {
        const npy_intp s = (npy_intp)c.indptr[i], e = (npy_intp)c.indptr[i + 1];
        for (npy_intp k = s; k < e; k++) {
            const int64_t col = cols[k];
            if ((uint64_t)col >= (uint64_t)n) return bad_column(col, n);
            next[col + 1]++;
        }
    }
    for (npy_intp j = 0; j < n; j++) next[j + 1] += next[j];
    for (npy_intp j = 0; j <= n; j++) optr[j] = (Out)next[j];
    for (npy_intp i = 0; i < c.major; i++) {
        const npy_intp s = (npy_intp)c.indptr[i], e = (npy_intp)c.indptr[i + 1];
        for (npy_intp k = s; k < e; k++) {
            const npy_intp p = next[cols[k]]++;
            oidx[p] = (Out)i;
            oval[p] = c.data[k];
        }
    }
    return true;
}

// Entries gathered per bucket before they go to memory together: whole cache lines of
// keys (a row and a column's place in its bucket) and of values.
constexpr npy_intp kPerFlush = 16;

// Memory of its own for staged entries, aligned to whole cache lines.
template <typename T>
struct Staging {
    T *p = nullptr;
    explicit Staging(npy_intp n) {
        size_t bytes = ((size_t)(n > 0 ? n : 1) * sizeof(T) + 63) & ~(size_t)63;
        p = (T *)std::aligned_alloc(64, bytes);
        if (!p) {
            PyErr_NoMemory();
            return;
        }
#ifdef MADV_HUGEPAGE
        // Large pages where the kernel offers them: fewer faults on first touch.
        uintptr_t lo = ((uintptr_t)p + 4095) & ~(uintptr_t)4095,
                  hi = ((uintptr_t)p + bytes) & ~(uintptr_t)4095;
        if (hi > lo) madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
#endif
    }
    ~Staging() { std::free(p); }
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
};

// kPerFlush staged items to memory past the caches: whole lines, so they need not be read
// first.
template <typename T>
inline void stream_out(T *dst, const T *src) {
#ifdef __SSE2__
    static_assert(kPerFlush * sizeof(T) % 64 == 0);
    for (size_t q = 0; q < kPerFlush * sizeof(T) / 16; q++)
        _mm_stream_si128((__m128i *)dst + q, _mm_load_si128((const __m128i *)src + q));
#else
    std::memcpy(dst, src, kPerFlush * sizeof(T));
#endif
}

// Two stable counting sorts: by the high bits of the column into buckets, each of which
// starts on a cache line of the staging memory and is written whole lines at a time, then
// every bucket by the low bits into its place in the output. A Key holds a row number and
// the low bits of its column; row numbers fit 32 bits here.
template <typename Key, typename In>
bool transpose_bucketed(const Compressed &c, const In *cols, npy_intp total, int shift,
                        int32_t *optr, int32_t *oidx, double *oval) {
    const npy_intp n = c.minor;
    const npy_intp width = (npy_intp)1 << shift, nb = ((n - 1) >> shift) + 1;
    const Key mask = (Key)width - 1;
    std::vector<npy_intp> count((size_t)nb, 0);
    // Row ranges checked monotone tile the entries from the first row's start on.
    for (npy_intp k = (npy_intp)c.indptr[0], e = (npy_intp)c.indptr[c.major]; k < e; k++) {
        const int64_t col = cols[k];
        if ((uint64_t)col >= (uint64_t)n) return bad_column(col, n);
        count[(size_t)(col >> shift)]++;
    }
    std::vector<npy_intp> start((size_t)nb + 1), staged((size_t)nb + 1);
    npy_intp biggest = 0;
    start[0] = staged[0] = 0;
    for (npy_intp b = 0; b < nb; b++) {
        const npy_intp k = count[(size_t)b];
        biggest = std::max(biggest, k);
        start[(size_t)b + 1] = start[(size_t)b] + k;
        staged[(size_t)b + 1] = staged[(size_t)b] + (k + kPerFlush - 1) / kPerFlush * kPerFlush;
    }
    Staging<Key> keys(staged[(size_t)nb]), kbuf(nb * kPerFlush);
    Staging<double> vals(staged[(size_t)nb]), vbuf(nb * kPerFlush);
    if (!keys.p || !kbuf.p || !vals.p || !vbuf.p) return false;
    std::vector<npy_intp> cur(staged.begin(), staged.end() - 1);
    for (npy_intp i = 0; i < c.major; i++) {
        const npy_intp s = (npy_intp)c.indptr[i], e = (npy_intp)c.indptr[i + 1];
        const Key row = (Key)i << shift;
        for (npy_intp k = s; k < e; k++) {
            const uint64_t col = (uint64_t)cols[k];
            const npy_intp b = (npy_intp)(col >> shift), p = cur[(size_t)b]++;
            Key *kb = kbuf.p + b * kPerFlush;
            double *vb = vbuf.p + b * kPerFlush;
            kb[p % kPerFlush] = row | ((Key)col & mask);
            vb[p % kPerFlush] = c.data[k];
            if (p % kPerFlush == kPerFlush - 1) {
                stream_out(keys.p + p - (kPerFlush - 1), kb);
                stream_out(vals.p + p - (kPerFlush - 1), vb);
            }
        }
    }
    for (npy_intp b = 0; b < nb; b++) {
        const npy_intp p = cur[(size_t)b], r = p % kPerFlush;
        std::copy(kbuf.p + b * kPerFlush, kbuf.p + b * kPerFlush + r, keys.p + p - r);
        std::copy(vbuf.p + b * kPerFlush, vbuf.p + b * kPerFlush + r, vals.p + p - r);
    }
#ifdef __SSE2__
    _mm_sfence();
#endif
    auto srow = scratch<int32_t>(biggest);
    auto sval = srow ? scratch<double>(biggest) : nullptr;
    std::vector<npy_intp> at((size_t)width + 1);
    if (!sval) return false;
    for (npy_intp b = 0; b < nb; b++) {
        const npy_intp lo = start[(size_t)b], cnt = count[(size_t)b];
        const Key *kin = keys.p + staged[(size_t)b];
        const double *vin = vals.p + staged[(size_t)b];
        std::fill(at.begin(), at.end(), 0);
        for (npy_intp t = 0; t < cnt; t++) at[(size_t)(kin[t] & mask) + 1]++;
        const npy_intp first = b << shift, ncols = std::min(width, n - first);
        for (npy_intp j = 0; j < ncols; j++) {
            at[(size_t)j + 1] += at[(size_t)j];
            optr[first + j] = (int32_t)(lo + at[(size_t)j]);
        }
        for (npy_intp t = 0; t < cnt; t++) {
            const npy_intp p = at[(size_t)(kin[t] & mask)]++;
            srow[p] = (int32_t)(kin[t] >> shift);
            sval[p] = vin[t];
        }
        std::copy(srow.get(), srow.get() + cnt, oidx + lo);
        std::copy(sval.get(), sval.get() + cnt, oval + lo);
    }
    optr[n] = (int32_t)total;
    return true;
}

int bit_length(npy_intp v) {
    int bits = 0;
    while (bits < 62 && ((npy_intp)1 << bits) < v) bits++;
    return bits;
}

template <typename In, typename Out>
bool transpose_into(const Compressed &c, const In *cols, npy_intp total, Out *optr, Out *oidx,
                    double *oval) {
    if constexpr (sizeof(Out) == 4) {
        if (total > kSmall && c.minor > ((npy_intp)1 << kBucketTarget)) {
            const int shift = bit_length(c.minor) - kBucketTarget;
            // a row and a column's low bits in 32 bits where they fit, else in 64
            if (bit_length(c.major) + shift <= 32)
                return transpose_bucketed<uint32_t>(c, cols, total, shift, optr, oidx, oval);
            return transpose_bucketed<uint64_t>(c, cols, total, shift, optr, oidx, oval);
        }
    }
    return transpose_small(c, cols, optr, oidx, oval);
}

// The COO row of every stored entry, and with `ocol` and `oval` its column and value. The
// columns are checked first, in blocks without an exit per entry, which vectorise.
template <typename In, typename Out>
bool expand_into(const Compressed &c, const In *cols, Out *orow, Out *ocol, double *oval) {
    const npy_intp n = c.minor, first = (npy_intp)c.indptr[0], end = (npy_intp)c.indptr[c.major];
    // As unsigned numbers of the index's own width, negative indices are too large too.
    using U = std::make_unsigned_t<In>;
    const U limit = (U)std::min<uint64_t>((uint64_t)n, (uint64_t)std::numeric_limits<In>::max() + 1);
    for (npy_intp k = first; k < end; k += 4096) {
        const npy_intp e = std::min(end, k + 4096);
        bool bad = false;
        for (npy_intp t = k; t < e; t++) bad |= (U)cols[t] >= limit;
        if (bad) {
            for (npy_intp t = k; t < e; t++)
                if ((uint64_t)(int64_t)cols[t] >= (uint64_t)n) return bad_column(cols[t], n);
        }
    }
    npy_intp p = 0;
    for (npy_intp i = 0; i < c.major; i++) {
        const npy_intp s = (npy_intp)c.indptr[i], e = (npy_intp)c.indptr[i + 1];
        std::fill(orow + p, orow + p + (e - s), (Out)i);
        if (ocol) {
            std::copy(cols + s, cols + e, ocol + p);
            std::copy(c.data + s, c.data + e, oval + p);
        }
        p += e - s;
    }
    return true;
}

// Whether a part's array is read-only over memory that nothing else can write: the array
// owns it and only the matrix holds the array (besides the caller's reference), or it is
// scipy's view of the whole of a read-only array that nothing else holds.
bool frozen_alone(PyObject *arr) {
    if (!PyArray_CheckExact(arr)) return false;
    PyArrayObject *a = (PyArrayObject *)arr;
    if (PyArray_ISWRITEABLE(a)) return false;
    if (PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA)) return Py_REFCNT(arr) == 2;
    PyObject *base = PyArray_BASE(a);
    if (!base || !PyArray_CheckExact(base) || Py_REFCNT(base) != 1) return false;
    PyArrayObject *b = (PyArrayObject *)base;
    return PyArray_CHKFLAGS(b, NPY_ARRAY_OWNDATA) && !PyArray_ISWRITEABLE(b) &&
           PyArray_DATA(b) == PyArray_DATA(a);
}

// Whether the COO form can take the array as it is: of its type, holding exactly the
// stored entries.
bool fits_coo(PyObject *arr, int type, npy_intp total) {
    PyArrayObject *a = (PyArrayObject *)arr;
    return PyArray_TYPE(a) == type && PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == total &&
           PyArray_ISNOTSWAPPED(a) && PyArray_ISCARRAY_RO(a);
}

// Runs kernel(cols, out) with the column indices at their own width and the output indices
// at the chosen one.
template <typename K>
bool dispatch(const Compressed &c, bool wide, K &&kernel) {
    if (c.indices.i32())
        return wide ? kernel(c.indices.i32(), (int64_t *)nullptr)
                    : kernel(c.indices.i32(), (int32_t *)nullptr);
    return wide ? kernel(c.indices.i64(), (int64_t *)nullptr)
                : kernel(c.indices.i64(), (int32_t *)nullptr);
}

PyRef new_array(npy_intp n, int type) { return steal(PyArray_EMPTY(1, &n, type, 0)); }

template <typename T>
T *data_of(const PyRef &a) {
    return (T *)PyArray_DATA((PyArrayObject *)a.get());
}

// The matrix as scipy would make it from these arrays, made without scipy's scans of them:
// every index was checked as it was written.
PyRef coo_from_arrays(PyObject *data, PyObject *row, PyObject *col, npy_intp m, npy_intp n) {
    static Attr coords("coords"), canonical("has_canonical_format");
    PyRef coo = sparse_attr("coo_matrix");
    PyRef shape = coo ? steal(Py_BuildValue("(nn)", (Py_ssize_t)m, (Py_ssize_t)n)) : PyRef();
    PyRef Q = shape ? call(coo.get(), {shape.get()}) : PyRef();
    PyRef rc = Q ? steal(PyTuple_Pack(2, row, col)) : PyRef();
    if (!rc || coords.set(Q.get(), rc.get()) < 0 || k::data.set(Q.get(), data) < 0 ||
        canonical.set(Q.get(), Py_False) < 0)
        return {};
    return Q;
}

}  // namespace

int plain_csr(PyObject *A) {
    if (!np::ensure()) return -1;
    int sp = is_sparse(A);
    if (sp <= 0) return sp;
    static Attr format("format");
    PyRef f = format.get(A);
    if (!f) return -1;
    int csr = PyUnicode_Check(f.get()) ? PyUnicode_CompareWithASCIIString(f.get(), "csr") == 0 : 0;
    if (!csr) return 0;
    PyRef shape = keys::shape.get(A);
    if (!shape) return -1;
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) return 0;
    PyRef d = k::data.get(A);
    if (!d) return -1;
    if (!PyArray_Check(d.get())) return 0;
    PyRef f64 = steal((PyObject *)PyArray_DescrFromType(NPY_DOUBLE));
    return PyArray_CanCastTypeTo(PyArray_DESCR((PyArrayObject *)d.get()),
                                 (PyArray_Descr *)f64.get(), NPY_SAFE_CASTING) ? 1 : 0;
}

PyRef csr_transpose(PyObject *A) {
    Compressed c;
    npy_intp total;
    if (!c.load(A, true) || !row_extents(c, &total)) return {};
    // scipy's index width: 32 bits unless the entries or a dimension need more.
    const npy_intp m = c.major, n = c.minor;
    const bool wide = total > INT32_MAX || (m > 0 && n > 0 && std::max(m, n) > INT32_MAX);
    const int itype = wide ? NPY_INT64 : NPY_INT32;
    PyRef indptr = new_array(n + 1, itype);
    PyRef indices = indptr ? new_array(total, itype) : PyRef();
    PyRef data = indices ? new_array(total, NPY_DOUBLE) : PyRef();
    if (!data) return {};
    bool ok = dispatch(c, wide, [&](const auto *cols, auto *tag) {
        using Out = std::remove_pointer_t<decltype(tag)>;
        return transpose_into(c, cols, total, data_of<Out>(indptr), data_of<Out>(indices),
                              data_of<double>(data));
    });
    if (!ok) return {};
    PyRef T = csr_from_arrays(data.get(), indices.get(), indptr.get(), n, m);
    if (!T || k::has_sorted_indices.set(T.get(), Py_True) < 0) return {};
    // Born read-only, the values and columns can serve a quadratic part's COO form too
    // (coo_of_csr); every in-place writer of a part copies a read-only array first.
    PyRef held_data = k::data.get(T.get());
    PyRef held_indices = held_data ? k::indices.get(T.get()) : PyRef();
    if (!held_indices) return {};
    for (PyObject *a : {held_data.get(), held_indices.get()})
        if (PyArray_Check(a)) freeze(a);
    return T;
}

PyRef coo_of_csr(PyObject *A) {
    // Read-only columns and values that nothing else can write serve both forms: they change
    // no more, so the COO form is as independent of the part as a copy would be. Whether
    // they are held alone is asked before the reading below holds them too.
    PyRef data = k::data.get(A);
    PyRef col = data ? k::indices.get(A) : PyRef();
    if (!col) return {};
    bool share = frozen_alone(data.get()) && frozen_alone(col.get());
    Compressed c;
    npy_intp total;
    if (!c.load(A, true) || !row_extents(c, &total)) return {};
    const bool wide = std::max(c.major, c.minor) > INT32_MAX;
    const int itype = wide ? NPY_INT64 : NPY_INT32;
    share = share && c.indptr[0] == 0 && fits_coo(data.get(), NPY_DOUBLE, total) &&
            fits_coo(col.get(), itype, total);
    PyRef row = new_array(total, itype);
    if (!row) return {};
    if (!share) {
        col = new_array(total, itype);
        data = col ? new_array(total, NPY_DOUBLE) : PyRef();
        if (!data) return {};
    }
    bool ok = dispatch(c, wide, [&](const auto *cols, auto *tag) {
        using Out = std::remove_pointer_t<decltype(tag)>;
        return expand_into(c, cols, data_of<Out>(row), share ? nullptr : data_of<Out>(col),
                           share ? nullptr : data_of<double>(data));
    });
    if (!ok) return {};
    return coo_from_arrays(data.get(), row.get(), col.get(), c.major, c.minor);
}

}  // namespace zvk::gridexpr::mle
