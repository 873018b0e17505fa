// Element names: base[i,j,...] from one index, and for every element of an array shape.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "buildaid.h"
#include "nomem.h"

namespace zvk::buildaid {

namespace {

// Assembles one str from str pieces and ASCII pieces without intermediate objects.
class TextBuilder {
public:
    // `s` must stay alive until build().
    void add_str(PyObject *s) {
        // Only the pointer is stored and its characters are read in build(), which is why `s` must
        // outlive that call.
        pieces_.push_back({s, 0, 0});
        len_ += PyUnicode_GET_LENGTH(s);
        // The widest character of any piece sets the kind that build() allocates; maxchar_
        // starting at 127 already covers the ASCII pieces.
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
        if (m > maxchar_) maxchar_ = m;
    }
    void add_ascii(const char *p, size_t n) {
        // Pieces keep an offset into ascii_ rather than a pointer, since later appends may move
        // the string's buffer.
        pieces_.push_back({nullptr, ascii_.size(), n});
        ascii_.append(p, n);
        len_ += (Py_ssize_t)n;
    }
    void add_ascii(char c) { add_ascii(&c, 1); }
    // 24 bytes hold any long long in decimal, which needs at most 20 characters with the sign; -42
    // adds the three characters "-42".
    void add_int(long long v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        add_ascii(buf, (size_t)(r.ptr - buf));
    }
    PyObject *build() const {
        // len_ and maxchar_ are exact totals over every piece, so the new str is filled to its
        // last position with no resizing.
        PyObject *out = PyUnicode_New(len_, maxchar_);
        if (!out) return nullptr;
        int kind = PyUnicode_KIND(out);
        void *data = PyUnicode_DATA(out);
        Py_ssize_t pos = 0;
        for (const Piece &p : pieces_) {
            if (p.str) {
                Py_ssize_t n = PyUnicode_GET_LENGTH(p.str);
                // CopyCharacters widens a narrower piece to the result's kind; on failure the
                // half-filled result is released and nullptr returned with the error set.
                if (PyUnicode_CopyCharacters(out, pos, p.str, 0, n) < 0) {
                    Py_DECREF(out);
                    return nullptr;
                }
                pos += n;
            } else {
                // ASCII bytes are widened one at a time to whatever kind the result has.
                for (size_t i = 0; i < p.n; i++)
                    PyUnicode_WRITE(kind, data, pos++, (Py_UCS4)(unsigned char)ascii_[p.off + i]);
            }
        }
        return out;
    }

private:
    // A piece is either a borrowed str (str non-null) or the slice [off, off + n) of ascii_.
    struct Piece {
        PyObject *str;
        size_t off, n;
    };
    std::vector<Piece> pieces_;
    std::string ascii_;
    Py_ssize_t len_ = 0;
    Py_UCS4 maxchar_ = 127;
};

// Names that differ in one decimal number: head, ASCII text, the number, ASCII back. The head
// is a canonical str, so a name keeps its kind; a one-byte head is held as bytes together with
// the text, which makes a name three copies.
class NumberedNames {
public:
    // `head` must stay alive while names are made.
    NumberedNames(PyObject *head, std::string back)
        : head_(head), back_(std::move(back)), kind_(PyUnicode_KIND(head)),
          hlen_(PyUnicode_GET_LENGTH(head)) {
        // The floor of 127 lets the ASCII text and digits fit; a head with wider characters keeps
        // its own maxchar, so every name is made in the head's kind.
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(head);
        maxchar_ = m < 127 ? 127 : m;
        // Called even with no text so that, for a one-byte head, front_ already starts with the
        // head's bytes.
        set_text({});
    }
    // Replaces the text between head and number. The text is copied as single bytes, so it must be
    // ASCII. For a one-byte head, front_ becomes the head bytes followed by the text, so make()
    // copies both as one run.
    void set_text(std::string_view text) {
        front_.clear();
        if (kind_ == PyUnicode_1BYTE_KIND)
            front_.append((const char *)PyUnicode_DATA(head_), (size_t)hlen_);
        front_.append(text);
    }
    PyObject *make(Py_ssize_t number) const {
        char digits[24];
        size_t nd = (size_t)(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
        // A one-byte head is already inside front_, so it adds no length of its own here.
        Py_ssize_t hlen = kind_ == PyUnicode_1BYTE_KIND ? 0 : hlen_;
        // Example: one-byte head "x[", text "3,", number 12 and back "]". front_ "x[3," has 4
        // bytes, the digits 2 and back 1, so len is 7 and the name is "x[3,12]".
        Py_ssize_t len = hlen + (Py_ssize_t)(front_.size() + nd + back_.size());
        PyObject *out = PyUnicode_New(len, maxchar_);
        if (!out) return nullptr;
        char *data = (char *)PyUnicode_DATA(out);
        // A one-byte head keeps maxchar_ at most 255, so the result is one-byte as well and the
        // byte runs are copied straight in.
        if (kind_ == PyUnicode_1BYTE_KIND) {
            memcpy(data, front_.data(), front_.size());
            data += front_.size();
            memcpy(data, digits, nd);
            memcpy(data + nd, back_.data(), back_.size());
            return out;
        }
        // A wider head gives the result its own kind, so its raw data is copied as hlen_ units of
        // kind_ bytes; the ASCII parts after it are widened character by character.
        memcpy(data, PyUnicode_DATA(head_), (size_t)hlen_ * (size_t)kind_);
        Py_ssize_t pos = hlen_;
        for (std::string_view part : {std::string_view(front_), std::string_view(digits, nd),
                                      std::string_view(back_)})
            for (char c : part) PyUnicode_WRITE(kind_, data, pos++, (Py_UCS4)(unsigned char)c);
        return out;
    }

private:
    // Borrowed; whoever constructs the object keeps it alive while names are made.
    PyObject *head_;
    // back_ is the fixed ASCII suffix after the number; front_ holds what precedes the number in
    // byte form, as set_text builds it.
    std::string back_, front_;
    int kind_;
    Py_ssize_t hlen_;
    Py_UCS4 maxchar_;
};

// The index text of _indexname: str of every index value joined by ",".
PyRef joined_index(PyObject *index) {
    // A non-iterable index fails here with TypeError, which f_indexname then clears.
    PyRef it = steal(PyObject_GetIter(index));
    if (!it) return {};
    // Keeps each str handed to the builder alive until build(), since TextBuilder stores only
    // borrowed pointers.
    std::vector<PyRef> held;
    TextBuilder text;
    bool first = true;
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyRef item = steal(PyIter_Next(it.get()))) {
        if (!first) text.add_ascii(',');
        first = false;
        // Exact ints that fit a long long are written as digits without making a str; one that
        // overflows falls through to str(). For (1, "a") the text is "1,a".
        if (PyLong_CheckExact(item.get())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
            if (!overflow) {
                text.add_int(v);
                continue;
            }
        }
        // An exact str is used as it is; anything else goes through str().
        PyRef s = PyUnicode_CheckExact(item.get()) ? std::move(item)
                                                   : steal(PyObject_Str(item.get()));
        if (!s) return {};
        text.add_str(s.get());
        held.push_back(std::move(s));
    }
    if (PyErr_Occurred()) return {};
    return steal(text.build());
}

}  // namespace

// Copies the characters of `s` into `out` at `pos`; `out`'s kind is at least `s`'s.
void put_str(int kind, void *data, Py_ssize_t &pos, PyObject *s) {
    // The kind of data must be at least the kind of s, or characters would be cut.
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int skind = PyUnicode_KIND(s);
    const void *sdata = PyUnicode_DATA(s);
    // With the same kind, the characters are copied as n * kind raw bytes.
    if (skind == kind) {
        memcpy((char *)data + pos * kind, sdata, (size_t)(n * kind));
        pos += n;
        return;
    }
    // A narrower source is read character by character and widened into the result.
    for (Py_ssize_t i = 0; i < n; i++) PyUnicode_WRITE(kind, data, pos++, PyUnicode_READ(skind, sdata, i));
}

// Each byte becomes one character of the result's kind; callers pass ASCII only.
void put_ascii(int kind, void *data, Py_ssize_t &pos, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) PyUnicode_WRITE(kind, data, pos++, (Py_UCS4)(unsigned char)p[i]);
}

// name[i,j,...] for a str name and a short tuple of exact ints and strs, the common case,
// built without intermediate objects; nullptr without an error when the index is another kind.
PyObject *plain_index_name(PyObject *name, PyObject *index) {
    // Caps the stack buffers below at 16 items each.
    constexpr Py_ssize_t kMax = 16;
    Py_ssize_t n = PyTuple_GET_SIZE(index);
    if (n > kMax) return nullptr;
    // The digits of each int are made once here and reused in the writing pass.
    char digits[kMax][24];
    unsigned char dlen[kMax];
    // Brackets plus n - 1 commas. Name "x" with (3, "ab") gives 1 + 2 + 1, then 1 digit and 2
    // characters, so 7 for "x[3,ab]".
    Py_ssize_t len = PyUnicode_GET_LENGTH(name) + 2 + (n > 0 ? n - 1 : 0);
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(name);
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *item = PyTuple_GET_ITEM(index, k);
        if (PyLong_CheckExact(item)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            // PyLong_AsLongLongAndOverflow reports overflow without raising, so returning here
            // leaves no error and the caller falls back to the str() form.
            if (overflow) return nullptr;
            auto r = std::to_chars(digits[k], digits[k] + 24, v);
            dlen[k] = (unsigned char)(r.ptr - digits[k]);
            len += dlen[k];
        } else if (PyUnicode_CheckExact(item)) {
            // dlen is unused for strs; only exact ints read it in the writing pass.
            dlen[k] = 0;
            len += PyUnicode_GET_LENGTH(item);
            Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(item);
            if (m > maxchar) maxchar = m;
        } else {
            return nullptr;
        }
    }
    // The 127 floor covers the ASCII brackets, commas and digits; the widest of the name and the
    // str items then picks the kind.
    PyObject *out = PyUnicode_New(len, maxchar < 127 ? 127 : maxchar);
    // A failed allocation returns nullptr with an error set, which the caller passes on instead of
    // falling back.
    if (!out) return nullptr;
    int kind = PyUnicode_KIND(out);
    void *data = PyUnicode_DATA(out);
    Py_ssize_t pos = 0;
    put_str(kind, data, pos, name);
    put_ascii(kind, data, pos, "[", 1);
    for (Py_ssize_t k = 0; k < n; k++) {
        if (k) put_ascii(kind, data, pos, ",", 1);
        PyObject *item = PyTuple_GET_ITEM(index, k);
        if (PyLong_CheckExact(item))
            put_ascii(kind, data, pos, digits[k], dlen[k]);
        else
            put_str(kind, data, pos, item);
    }
    put_ascii(kind, data, pos, "]", 1);
    return out;
}

// A false name gives "" whatever the index. Otherwise the result is str(name), then "[", the index
// text and "]". The index text is joined by "," for an index that _isstr calls false, and is
// str(index) otherwise.
PyObject *f_indexname(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_indexname", {"name", "index"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    int truth = PyObject_IsTrue(v[0]);
    if (truth <= 0) return truth < 0 ? nullptr : PyUnicode_FromStringAndSize("", 0);
    PyObject *index = v[1];

    PyRef istr;
    PyRef isstr = names::_isstr.get();
    if (!isstr) return nullptr;
    PyRef r = steal(PyObject_CallOneArg(isstr.get(), index));
    // text is 1 or 0, or -1 when the _isstr call or its truth test raised.
    int text = r ? PyObject_IsTrue(r.get()) : -1;
    // A nullptr without an error means an element kind the fast path does not handle, so the
    // slower paths follow.
    if (text == 0 && PyUnicode_CheckExact(v[0]) && PyTuple_CheckExact(index)) {
        PyObject *out = plain_index_name(v[0], index);
        if (out || PyErr_Occurred()) return out;
    }
    if (text == 0) istr = joined_index(index);
    // Covers both a failed _isstr call and a failed join. Name "x" with index 5 gives "x[5]"; an
    // error other than TypeError propagates.
    if (text < 0 || (text == 0 && !istr)) {
        // an index that is no sequence of values stands for itself
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        PyErr_Clear();
    }
    // istr is still empty when _isstr called the index true, or after a cleared TypeError.
    if (!istr && !(istr = steal(PyObject_Str(index)))) return nullptr;
    PyRef name = steal(PyObject_Str(v[0]));
    if (!name) return nullptr;
    TextBuilder out;
    out.add_str(name.get());
    out.add_ascii('[');
    out.add_str(istr.get());
    out.add_ascii(']');
    return out.build();
}

namespace {

// max(shape) as a C int through the number protocol's integer conversion.
bool largest_extent(PyObject *shape, int *out) {
    // max is looked up in the current builtins; no builtins, or no entry, gives NameError.
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *max_fn = builtins ? PyDict_GetItemString(builtins, "max") : nullptr;
    if (!max_fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'max' is not defined");
        return false;
    }
    PyRef held = borrow(max_fn);
    PyRef m = steal(PyObject_CallOneArg(held.get(), shape));
    if (!m) return false;
    PyRef num;
    // An int or int subclass is used as is; otherwise nb_int is tried before nb_index, and the
    // result must be an int.
    if (PyLong_Check(m.get())) {
        num = std::move(m);
    } else {
        PyNumberMethods *nb = Py_TYPE(m.get())->tp_as_number;
        if (nb && nb->nb_int)
            num = steal(nb->nb_int(m.get()));
        else if (nb && nb->nb_index)
            num = steal(nb->nb_index(m.get()));
        else {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        if (!num) return false;
        if (!PyLong_Check(num.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(num.get())->tp_name);
            return false;
        }
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Only values in C int range are accepted; max(shape) of 2**31 raises OverflowError.
    if (overflow || v > INT_MAX || v < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = (int)v;
    return true;
}

// numpy.<fn>(shape)
PyRef numpy_call(PyObject *numpy, const char *fn, PyObject *shape) {
    PyRef f = getattr_name(numpy, fn);
    return f ? steal(PyObject_CallOneArg(f.get(), shape)) : PyRef();
}

// prefix[0,..,i,..,0] for i below n, the varying position at `npos`.
PyObject *single_dimension_names(PyObject *prefix, int n, Py_ssize_t npos, Py_ssize_t nafter) {
    // Bounds nafter so that 2 * nafter + 1 cannot overflow when the suffix is sized.
    if (nafter > (PY_SSIZE_T_MAX - 64) / 2) {
        // as ",0" * nafter would refuse it
        PyErr_SetString(PyExc_OverflowError, "repeated string is too long");
        return nullptr;
    }
    // The list is sized up front and each slot is filled once; n of zero or less gives an empty
    // list.
    PyRef list = steal(PyList_New(n > 0 ? n : 0));
    if (!list || n <= 0) return list.release();
    // This is format(prefix) with an empty spec.
    PyRef text = steal(PyObject_Format(prefix, nullptr));
    if (!text) return nullptr;
    std::string pre = "[";
    // One "0," for every position before npos.
    for (Py_ssize_t k = 0; k < npos; k++) pre += "0,";
    PyRef head = steal(PyUnicode_FromStringAndSize(pre.data(), (Py_ssize_t)pre.size()));
    if (!head) return nullptr;
    head = steal(PyUnicode_Concat(text.get(), head.get()));
    if (!head) return nullptr;
    // one allocation of the whole text, refused at once where a lying length makes it huge
    if (!fits_in_memory(2 * (size_t)nafter + 1)) return nullptr;
    // The suffix is ",0" for every position after npos, then "]". Prefix "x", n 3, npos 1 and
    // nafter 1 give head "x[0," and back ",0]", hence the names x[0,0,0], x[0,1,0] and x[0,2,0].
    std::string back(2 * (size_t)nafter + 1, ']');
    for (size_t k = 0; k < 2 * (size_t)nafter; k += 2) back[k] = ',', back[k + 1] = '0';
    NumberedNames names(head.get(), std::move(back));
    for (int i = 0; i < n; i++) {
        PyObject *name = names.make(i);
        if (!name) return nullptr;
        // PyList_SET_ITEM takes over the new reference into the pre-sized list.
        PyList_SET_ITEM(list.get(), i, name);
    }
    return list.release();
}

// prefix[i,j,...] for every index tuple of the extents in row-major order.
PyObject *general_names(PyObject *prefix, PyObject *shape) {
    std::vector<Py_ssize_t> ext;
    PyRef it = steal(PyObject_GetIter(shape));
    if (!it) return nullptr;
    while (PyRef e = steal(PyIter_Next(it.get()))) {
        PyRef idx = steal(PyNumber_Index(e.get()));  // what range() accepts
        if (!idx) return nullptr;
        // With no exception type, a value beyond Py_ssize_t is clipped rather than raised; a
        // clipped positive extent then fails the count check below.
        Py_ssize_t x = PyNumber_AsSsize_t(idx.get(), nullptr);
        if (x == -1 && PyErr_Occurred()) return nullptr;
        ext.push_back(x);
    }
    if (PyErr_Occurred()) return nullptr;
    Py_ssize_t count = 1;
    for (Py_ssize_t x : ext) {
        // An extent of zero or less means there are no index tuples, so an empty list is returned
        // before the product is complete.
        if (x <= 0) return PyList_New(0);
        // Keeps count times the pointer size within Py_ssize_t so the list allocation cannot
        // overflow; shape (2, 3) passes with count 6.
        if (count > PY_SSIZE_T_MAX / (Py_ssize_t)sizeof(PyObject *) / x) return PyErr_NoMemory();
        count *= x;
    }
    PyRef list = steal(PyList_New(count));
    if (!list) return nullptr;
    // formatted with "s", which refuses what a plain format would take
    PyRef spec = steal(PyUnicode_FromString("s"));
    PyRef head = spec ? steal(PyObject_Format(prefix, spec.get())) : PyRef();
    PyRef open = head ? steal(PyUnicode_FromString("[")) : PyRef();
    // head becomes format(prefix, "s") followed by "["; a failure at any step returns with its
    // error.
    if (!open || !(head = steal(PyUnicode_Concat(head.get(), open.get())))) return nullptr;
    if (ext.empty()) {  // a shape that iterates as empty only now: the one empty index
        // count is 1 here, so the single name is head followed by "]".
        PyObject *name = PyUnicode_FromFormat("%U]", head.get());
        if (name) PyList_SET_ITEM(list.get(), 0, name);
        return name ? list.release() : nullptr;
    }
    // the positions but the last, as index text, change only when the last one wraps
    NumberedNames names(head.get(), "]");
    // pos holds the current index of every dimension but the last and is stepped like an odometer.
    std::vector<Py_ssize_t> pos(ext.size(), 0);
    std::string lead;
    // Each pass writes one run over the last dimension, and i advances inside the run. For extents
    // (2, 3, 4) and pos (1, 2), lead is "1,2," and the names x[1,2,0] to x[1,2,3] fill four slots.
    for (Py_ssize_t i = 0; i < count;) {
        lead.clear();
        for (size_t d = 0; d + 1 < pos.size(); d++) {
            char buf[24];
            lead.append(buf, std::to_chars(buf, buf + sizeof buf, pos[d]).ptr);
            lead += ',';
        }
        names.set_text(lead);
        for (Py_ssize_t last = 0; last < ext.back(); last++, i++) {
            PyObject *name = names.make(last);
            if (!name) return nullptr;
            PyList_SET_ITEM(list.get(), i, name);
        }
        // The odometer steps from the second-to-last position backwards; a position that reaches
        // its extent resets to 0 and carries left. With one dimension the loop does nothing, and
        // the outer loop ends once i reaches count.
        for (size_t d = pos.size() - 1; d-- > 0;) {
            if (++pos[d] < ext[d]) break;
            pos[d] = 0;
        }
    }
    return list.release();
}

}  // namespace

PyObject *f_nd_indexed_names(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<2> sig{"_nd_indexed_names", {"prefix", "shape"}, 2};
    PyObject *v[2];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    PyObject *prefix = v[0], *shape = v[1];
    // numpy is imported before any case is chosen, so it is needed even for a scalar shape.
    PyRef numpy = import_module("numpy");
    if (!numpy) return nullptr;
    PyRef empty = steal(PyTuple_New(0));
    // A shape equal to () gives a list holding prefix itself, not a formatted name.
    int scalar = empty ? PyObject_RichCompareBool(shape, empty.get(), Py_EQ) : -1;
    if (scalar < 0) return nullptr;
    if (scalar) {
        PyObject *list = PyList_New(1);
        if (list) PyList_SET_ITEM(list, 0, Py_NewRef(prefix));
        return list;
    }
    int n = 0;
    if (!largest_extent(shape, &n)) return nullptr;
    PyRef nobj = steal(PyLong_FromLong(n));
    PyRef prod = nobj ? numpy_call(numpy.get(), "prod", shape) : PyRef();
    // prod(shape) equal to max(shape) picks the path with one varying position; for (1, 4, 1) both
    // are 4. Any other shape goes to general_names.
    int single = prod ? PyObject_RichCompareBool(prod.get(), nobj.get(), Py_EQ) : -1;
    if (single < 0) return nullptr;
    if (!single) return general_names(prefix, shape);
    PyRef argmax = numpy_call(numpy.get(), "argmax", shape);
    // argmax gives the first position holding the largest extent, which becomes the varying one.
    Py_ssize_t npos = argmax ? PyNumber_AsSsize_t(argmax.get(), PyExc_OverflowError) : -1;
    if (npos == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t ndim = PyObject_Size(shape);
    if (ndim < 0) return nullptr;
    // For (1, 4, 1), npos is 1 and ndim is 3, so nafter is 1.
    return single_dimension_names(prefix, n, npos, ndim - npos - 1);
}

}  // namespace zvk::buildaid
