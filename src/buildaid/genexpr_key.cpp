// _genexpr_key: a key function that reads the loop variables of a running generator expression.
#include "buildaid.h"

#include <frameobject.h>

#include <vector>

namespace zvk::buildaid {

namespace {

// What the key function closes over: the frame and the loop variable names in for-clause order.
struct KeyState {
    PyObject_HEAD
    PyObject *frame;
    PyObject *names;  // tuple of str
};

PyTypeObject *g_state_type = nullptr;

int state_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *s = (KeyState *)o;
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(s->frame);
    Py_VISIT(s->names);
    return 0;
}

int state_clear(PyObject *o) {
    auto *s = (KeyState *)o;
    Py_CLEAR(s->frame);
    Py_CLEAR(s->names);
    return 0;
}

void state_dealloc(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    state_clear(o);
    type->tp_free(o);
    Py_DECREF(type);
}

// The frame's current value of one variable; KeyError when it has none, as f_locals would.
PyObject *frame_value(PyObject *frame, PyObject *name) {
    PyObject *v = PyFrame_GetVar((PyFrameObject *)frame, name);
    if (!v && PyErr_ExceptionMatches(PyExc_NameError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_KeyError, name);
    }
    return v;
}

PyObject *key_call(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs)
        return PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                            "<lambda>", nargs);
    if (kwnames && PyTuple_GET_SIZE(kwnames))
        return PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", "<lambda>");
    auto *s = (KeyState *)self;
    Py_ssize_t n = PyTuple_GET_SIZE(s->names);
    if (n == 0) {
        PyErr_SetString(PyExc_IndexError, "the generator has no loop variable to read");
        return nullptr;
    }
    if (n == 1) return frame_value(s->frame, PyTuple_GET_ITEM(s->names, 0));
    PyRef key = steal(PyTuple_New(n));
    if (!key) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = frame_value(s->frame, PyTuple_GET_ITEM(s->names, i));
        if (!v) return nullptr;
        PyTuple_SET_ITEM(key.get(), i, v);
    }
    return key.release();
}

PyMethodDef kKeyDef = {"<lambda>", (PyCFunction)(void (*)())key_call,
                       METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---- the loop variables, read off the code's instructions

enum class Op { Other, ForIter, Yield, StoreFast, StoreDeref, UnpackSequence, UnpackEx };

struct Instr {
    Op op;
    long arg;
    long offset;
    long target;  // FOR_ITER: where the loop ends
    PyRef name;   // the stored variable's name
};

Op op_of(PyObject *opname) {
    static const struct {
        const char *name;
        Op op;
    } known[] = {{"FOR_ITER", Op::ForIter},       {"YIELD_VALUE", Op::Yield},
                 {"STORE_FAST", Op::StoreFast},   {"STORE_DEREF", Op::StoreDeref},
                 {"UNPACK_SEQUENCE", Op::UnpackSequence}, {"UNPACK_EX", Op::UnpackEx}};
    for (const auto &k : known)
        if (PyUnicode_CompareWithASCIIString(opname, k.name) == 0) return k.op;
    return Op::Other;
}

Attr a_opname("opname"), a_arg("arg"), a_argval("argval"), a_offset("offset"),
    a_get_instructions("get_instructions");

long as_long(PyObject *o) {
    if (o == Py_None) return -1;
    return PyLong_AsLong(o);
}

bool read_instructions(PyObject *code, std::vector<Instr> &out) {
    PyRef dis = names::dis.get();
    PyRef instrs = dis ? call_method(dis.get(), a_get_instructions, {code}) : PyRef();
    PyRef it = instrs ? steal(PyObject_GetIter(instrs.get())) : PyRef();
    if (!it) return false;
    while (PyRef ins = steal(PyIter_Next(it.get()))) {
        PyRef opname = a_opname.get(ins.get());
        PyRef arg = opname ? a_arg.get(ins.get()) : PyRef();
        PyRef argval = arg ? a_argval.get(ins.get()) : PyRef();
        PyRef offset = argval ? a_offset.get(ins.get()) : PyRef();
        if (!offset) return false;
        Instr x{.op = PyUnicode_Check(opname.get()) ? op_of(opname.get()) : Op::Other,
                .arg = as_long(arg.get()),
                .offset = as_long(offset.get()),
                .target = -1};
        if (x.op == Op::ForIter) x.target = as_long(argval.get());
        if ((x.op == Op::StoreFast || x.op == Op::StoreDeref) && PyUnicode_Check(argval.get()))
            x.name = std::move(argval);
        if (PyErr_Occurred()) return false;
        out.push_back(std::move(x));
    }
    return !PyErr_Occurred();
}

// The names one loop target stores, from instruction `pos` on; false when the target is not
// made of plain variables.
bool target_names(const std::vector<Instr> &ins, size_t &pos, std::vector<PyObject *> &names) {
    if (pos >= ins.size()) return false;
    const Instr &x = ins[pos++];
    switch (x.op) {
    case Op::StoreFast:
    case Op::StoreDeref:
        if (!x.name) return false;
        names.push_back(x.name.get());
        return true;
    case Op::UnpackSequence:
    case Op::UnpackEx: {
        long count = x.op == Op::UnpackSequence ? x.arg : (x.arg & 0xff) + 1 + (x.arg >> 8);
        for (long k = 0; k < count; k++)
            if (!target_names(ins, pos, names)) return false;
        return true;
    }
    default:
        return false;
    }
}

// The variables the generator's own for clauses bind, in clause order. Those clauses are the
// loops around the yield; a comprehension inlined into the generator's code loops elsewhere,
// so its variable is no key.
PyRef loop_variables(PyObject *code) {
    std::vector<Instr> ins;
    if (!read_instructions(code, ins)) return {};
    std::vector<long> yields;
    for (const Instr &x : ins)
        if (x.op == Op::Yield) yields.push_back(x.offset);
    std::vector<PyObject *> found;
    for (size_t k = 0; k < ins.size(); k++) {
        const Instr &x = ins[k];
        if (x.op != Op::ForIter) continue;
        bool encloses = false;
        for (long y : yields) encloses = encloses || (x.offset < y && y < x.target);
        if (!encloses) continue;
        size_t pos = k + 1;
        if (!target_names(ins, pos, found)) {
            PyErr_SetString(PyExc_ValueError,
                            "a for clause of the generator expression does not assign to plain "
                            "variables, so its values cannot be read as keys");
            return {};
        }
    }
    PyRef names = steal(PyList_New(0));
    if (!names) return {};
    for (PyObject *n : found) {
        int dup = PySequence_Contains(names.get(), n);
        if (dup < 0 || (!dup && PyList_Append(names.get(), n) < 0)) return {};
    }
    return steal(PyList_AsTuple(names.get()));
}

// The frame layout and instruction set read above are those of CPython 3.12.
bool check_interpreter() {
    PyRef sys = names::sys.get();
    PyRef info = sys ? steal(PyObject_GetAttrString(sys.get(), "version_info")) : PyRef();
    PyRef major = info ? steal(PySequence_GetItem(info.get(), 0)) : PyRef();
    PyRef minor = major ? steal(PySequence_GetItem(info.get(), 1)) : PyRef();
    if (!minor) return false;
    long a = PyLong_AsLong(major.get()), b = PyLong_AsLong(minor.get());
    if (PyErr_Occurred()) return false;
    if (a == 3 && b == 12) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "_genexpr_key() reads generator expressions as CPython 3.12 compiles them and "
                 "cannot vouch for keys on Python %ld.%ld",
                 a, b);
    return false;
}

Attr a_gi_frame("gi_frame"), a_f_code("f_code");

}  // namespace

PyObject *f_genexpr_key(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
    static Signature<1> sig{"_genexpr_key", {"x"}, 1};
    PyObject *v[1];
    if (!sig.parse(args, nargs, kw, v)) return nullptr;
    if (!check_interpreter()) return nullptr;
    PyRef frame = a_gi_frame.get(v[0]);
    PyRef code = frame ? a_f_code.get(frame.get()) : PyRef();
    if (!code) return nullptr;
    if (!PyFrame_Check(frame.get()) || !PyCode_Check(code.get())) {
        PyErr_Format(PyExc_TypeError, "expected a generator expression, not %.200s",
                     Py_TYPE(v[0])->tp_name);
        return nullptr;
    }
    PyRef names = loop_variables(code.get());
    if (!names) return nullptr;
    KeyState *s = PyObject_GC_New(KeyState, g_state_type);
    if (!s) return nullptr;
    s->frame = frame.release();
    s->names = names.release();
    PyObject_GC_Track((PyObject *)s);
    PyRef state = steal((PyObject *)s);
    PyRef module = steal(PyUnicode_FromString(kModule));
    return module ? PyCFunction_NewEx(&kKeyDef, state.get(), module.get()) : nullptr;
}

int init_genexpr_key(PyObject *) {
    if (g_state_type) return 0;
    static PyType_Slot slots[] = {
        {Py_tp_traverse, (void *)state_traverse},
        {Py_tp_clear, (void *)state_clear},
        {Py_tp_dealloc, (void *)state_dealloc},
        {0, nullptr},
    };
    static PyType_Spec spec = {"zarvikpy._buildaid.<locals>", (int)sizeof(KeyState), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    PyRef type = steal(PyType_FromSpec(&spec));
    if (!type) return -1;
    // the key function's qualified name is its holder's followed by its own
    PyRef qualname = steal(PyUnicode_FromString("_genexpr_key.<locals>"));
    if (!qualname || PyObject_SetAttrString(type.get(), "__qualname__", qualname.get()) < 0)
        return -1;
    g_state_type = (PyTypeObject *)type.release();
    return 0;
}

}  // namespace zvk::buildaid
