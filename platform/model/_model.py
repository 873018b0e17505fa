"""The Model class: builds a library model of variables and constraints and keeps their indices."""
import contextlib
import ctypes
import math
import os

from zarvikpy._exception import ZarvikError
from zarvikpy._util import CModel, _isscalar, _stringtobytes
from zarvikpy._zvk import ZVK

_P, _I, _D, _S = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p

_lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), "libzarvik120.so"))
for _name, _res, _args in [
    ("ZVKgetmodelerrormsg", _S, [_P]),
    ("ZVKaddvar", _I, [_P, _D, _D, _D, ctypes.c_char, _S]),
    ("ZVK_test_setoptimizing", _I, [_P, _I]),
    ("ZVK_test_loadsolution", _I, [_P, _I, ctypes.POINTER(ctypes.c_double), _D]),
]:
    _fn = getattr(_lib, _name)
    _fn.restype, _fn.argtypes = _res, _args
del _name, _res, _args, _fn

# Element kinds: the core class of each.
_KINDS = {"var": "Var", "constr": "Constr", "qconstr": "QConstr", "genconstr": "GenConstr"}
_SENSES = (ZVK.LESS_EQUAL, ZVK.GREATER_EQUAL, ZVK.EQUAL)
# Element kinds as the compiled loops number them.
_KIND_NO = {"var": 0, "constr": 1, "qconstr": 2, "genconstr": 3}


def _core():
    # The core module may load after this one; it is needed only once elements are made.
    import zarvikpy._core as core

    return core


def _ops():
    # Loads the core module too, so it is imported when elements are first made.
    import zarvikpy._modelops as ops

    return ops


def _number(value, what):
    if not _isscalar(value):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    return float(value)


def _finite(values):
    """Refuses coefficients (a float or an array) that are infinite or NaN."""
    if isinstance(values, float):
        if math.isfinite(values):
            return
    else:
        import numpy as np

        # float64 arrays in place: no array of flags as large as the coefficients
        finite = _ops()._all_finite(values)
        if finite is None:
            finite = np.isfinite(values).all()
        if finite:
            return
    raise ZarvikError(ZVK.Error.INVALID_ARGUMENT, "Multiplier is infinite or NaN")


def _vtype_byte(vtype):
    if not isinstance(vtype, str) or len(vtype) != 1:
        raise TypeError(f"vtype must be a one-character str, not {vtype!r}")
    return vtype.encode("latin-1", "replace")


def _doubles(values):
    return (ctypes.c_double * len(values))(*values)


def _is_matrix(obj):
    return type(obj).__module__ == "zarvikpy._gridexpr"


def _index_texts(base, shape):
    """The names base[i,j,...] for every index of the shape in row-major order (base alone for
    shape ()), as the model-building utilities make them."""
    from zarvikpy._buildaid import _nd_indexed_names

    return _nd_indexed_names(base.decode(), shape)


def _index_names(base, shape):
    """_index_texts encoded for the library."""
    return [s.encode() for s in _index_texts(base, shape)]


def _float_column(values, what, n):
    """One float64 value per element from a number or a list of numbers."""
    import numpy as np

    if _isscalar(values):
        return np.full(n, float(values))
    arr = np.asarray(values)
    if arr.dtype.kind not in "biuf" or arr.shape != (n,):
        raise TypeError(f"{what} must hold one number per variable")
    return np.ascontiguousarray(arr, dtype=np.float64)


def _scalar_piece(run, quad):
    """A run of scalar constraint bodies as a piece of rows (see Model._pieces): their terms as
    one block whose variables are the terms' own."""
    import numpy as np

    def block(terms, width):
        counts = [len(t) for t in terms]
        indptr = np.zeros(len(terms) + 1, dtype=np.int64)
        np.cumsum(counts, out=indptr[1:])
        flat = [term for t in terms for term in t]
        # fromiter stores the objects as they are; a slice assignment would probe each one
        vs = np.fromiter((v for term in flat for v in term[:width]), dtype=object,
                         count=len(flat) * width)
        data = np.array([term[width] for term in flat], dtype=np.float64)
        return indptr, vs, data

    indptr, vs, data = block([b[1] for b in run], 1)
    blocks = [(indptr, np.arange(len(vs), dtype=np.int32), data, vs)]
    qblocks = None
    if quad:
        qptr, qvs, qdata = block([b[2] for b in run], 2)
        first = np.arange(0, len(qvs), 2, dtype=np.int32)
        qblocks = [(qptr, first, first + 1, qdata, qvs)]
    senses = b"".join(b[3] for b in run)
    rhs = np.array([b[4] for b in run], dtype=np.float64)
    return len(run), blocks, qblocks, None, senses, rhs, [b[5] for b in run]


def _tree_root(expr):
    """The expression tree of a general constraint's expression, None for one without."""
    core = _core()
    try:
        return (expr._root if isinstance(expr, core.NLExpr)
                else core.NLExpr._coerce_to_exprtree(expr))
    except (TypeError, ValueError, AttributeError):
        return None


class _Rows:
    """The rows of one matrix constraint while they await the update: the sum of blocks of
    CSR rows whose columns point into the block's own variables, as variable indices are
    known only then; `qblocks` the quadratic terms of a quadratic one (None for a linear one);
    `elems` are the constraints, one per row."""

    __slots__ = ("n", "blocks", "qblocks", "sense", "rhs", "names", "elems")

    def __init__(self, blocks, sense, rhs, names, elems, qblocks=None):
        self.n, self.blocks, self.qblocks = len(rhs), blocks, qblocks
        self.sense, self.rhs, self.names, self.elems = sense, rhs, names, elems


class Model:
    """A model of the zarvik solver: variables, linear, quadratic and general constraints.

    Additions and removals take effect at update(): new elements carry the index -1 until
    then, removed ones -2 from then on."""

    _typename = "Model"
    _busy = None  # the model call that is running Python code of others, if any (per instance)

    def __init__(self, name=""):
        object.__setattr__(self, "_cmodel", CModel(name))
        # Per kind, the elements in library order: the updated ones (index = position) first,
        # then those that await the update.
        object.__setattr__(self, "_elems", {k: [] for k in _KINDS})
        # Per kind, id -> element marked for removal at the next update.
        object.__setattr__(self, "_doomed", {k: {} for k in _KINDS})
        # id -> body of a constraint that awaits the update (its variables may not have
        # library indices yet, so the library sees it only then).
        object.__setattr__(self, "_bodies", {})
        # id -> (result variable, expression) of every general constraint in the model.
        object.__setattr__(self, "_nlexprs", {})
        # The matrix constraints that await the update, in order; their rows have no bodies.
        object.__setattr__(self, "_batches", [])

    # ---- attributes ----

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(f"'Model' object has no attribute '{name}'")
        self._enter()
        from zarvikpy._attrbridge import _getattr

        return _getattr(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        self._enter()
        from zarvikpy._attrbridge import _setattr

        _setattr(self, name, value)

    def getAttr(self, attrname):
        """The value of the model attribute `attrname` (m.getAttr("NumVars") is m.NumVars)."""
        self._enter()
        from zarvikpy._attrbridge import _getattr

        return _getattr(self, attrname)

    def setAttr(self, attrname, value):
        """Writes the model attribute `attrname` (m.setAttr("ModelSense", -1) is
        m.ModelSense = -1)."""
        self._enter()
        from zarvikpy._attrbridge import _setattr

        _setattr(self, attrname, value)

    # ---- helpers ----

    def _address(self):
        return self._cmodel.address

    def _enter(self):
        """Refuses a call on a disposed model, and one from code that update(), remove() or
        setObjective() runs (a subclass's attribute, say), which would find the model half
        changed."""
        if self._busy is not None:
            raise RuntimeError(f"Model is being changed by {self._busy}(): code that it runs "
                               f"cannot use the model")
        self._cmodel.address  # raises once the model is disposed

    @contextlib.contextmanager
    def _changing(self, call):
        """Marks the model as being changed by `call` while it runs code of others."""
        self.__dict__["_busy"] = call
        try:
            yield
        finally:
            self.__dict__.pop("_busy", None)

    def _check(self, rc):
        if rc:
            msg = _lib.ZVKgetmodelerrormsg(self._address()) or b""
            raise ZarvikError(rc, msg.decode("utf-8", "replace"))

    def _owns(self, obj):
        core = _core()
        return (isinstance(obj, (core.Var, core.Constr, core.QConstr, core.GenConstr))
                and obj._cmodel is self._cmodel)

    def _own_var(self, v):
        """`v` as a variable of this model that has not been removed."""
        self._own_vars([v])
        return v

    def _own_vars(self, vs):
        """Raises the error of the first entry of a list or 1-d object array that is no
        variable of this model still in it: one that awaits the update or holds the position
        of one of the updated variables."""
        bad = _ops()._foreign_var(vs, self._cmodel, self._elems["var"])
        if bad >= 0:
            if not isinstance(vs[bad], _core().Var):
                raise TypeError(f"expected a Var, not {type(vs[bad]).__name__}")
            raise ZarvikError(ZVK.Error.NOT_IN_MODEL, "Variable not in model")

    def _check_block(self, block):
        """Checks the variables and coefficients of a block or quadratic block."""
        self._own_vars(block[-1])
        _finite(block[-2])

    def _add_element(self, kind, body=None):
        cls = getattr(_core(), _KINDS[kind])
        elem = cls(self._cmodel, -1)
        self._elems[kind].append(elem)
        if body is not None:
            self._bodies[id(elem)] = body
        return elem

    # ---- variables ----

    def addVar(self, lb=0.0, ub=math.inf, obj=0.0, vtype=ZVK.CONTINUOUS, name=""):
        """Adds one variable; it has the index -1 until update()."""
        self._enter()
        lb, ub, obj = _number(lb, "lb"), _number(ub, "ub"), _number(obj, "obj")
        _finite(obj)
        vt, uname = _vtype_byte(vtype), _stringtobytes(name)
        cls = _core().Var
        self._check(_lib.ZVKaddvar(self._address(), lb, ub, obj, vt, uname))
        var = cls(self._cmodel, -1)
        self._elems["var"].append(var)
        return var

    def addMVar(self, shape, lb=0.0, ub=math.inf, obj=0.0, vtype=ZVK.CONTINUOUS, name=""):
        """Adds an array of variables of the given shape in one library call; returns an MVar.
        lb, ub, obj and vtype broadcast to the shape; a non-empty name gives the variables
        the names name[i,j,...]."""
        self._enter()
        import numpy as np

        from zarvikpy._gridexpr import MVar
        from zarvikpy._util import _broadcast_shapes

        shape = _broadcast_shapes(shape)
        n = math.prod(shape)
        columns = []
        for what, value, default in (("lb", lb, 0.0), ("ub", ub, math.inf), ("obj", obj, 0.0)):
            arr = np.asarray(value)
            if arr.dtype.kind not in "biuf":
                raise TypeError(f"{what} must be numeric, not of dtype {arr.dtype}")
            if arr.ndim == 0 and arr == default:
                columns.append(None)  # the library's default, no array to fill
            elif arr.ndim == 0:
                columns.append(np.full(n, arr, dtype=np.float64))
            else:
                columns.append(np.ascontiguousarray(np.broadcast_to(arr, shape),
                                                    dtype=np.float64).ravel())
        if columns[2] is not None:
            _finite(columns[2])
        vt = np.asarray(vtype)
        if vt.dtype.kind != "U" or (vt.ndim == 0 and len(str(vt)) != 1) or (
                vt.ndim and any(len(t) != 1 for t in vt.ravel().tolist())):
            raise TypeError(f"vtype must hold one-character strs, not {vtype!r}")
        if vt.ndim == 0:
            vbytes = str(vt).encode("latin-1", "replace") * n
        else:
            vbytes = "".join(np.broadcast_to(vt, shape).ravel().tolist()).encode("latin-1",
                                                                                   "replace")
        base = _stringtobytes(name)
        names = _index_texts(base, shape) if base and n else None
        return MVar(self._add_var_block(n, columns, vbytes, names).reshape(shape))

    def _add_var_block(self, n, columns, vbytes, names):
        """Adds n variables in one library call from the float64 columns lb, ub and obj (None
        for the library's default), their type bytes and their names as str (or None);
        returns them as a flat object array."""
        ops = _ops()
        self._check(ops._add_vars(self._cmodel, n, *columns, vbytes, names or None))
        return ops._new_elements(_KIND_NO["var"], self._cmodel, n, self._elems["var"])

    def addVars(self, *indices, lb=0.0, ub=math.inf, obj=0.0, vtype=ZVK.CONTINUOUS, name=""):
        """Adds one variable per index entry in one library call; returns a dododirod of them.

        An index argument is a count n (0 .. n-1) or an iterable of index values; several give
        every combination, keyed by tuples. lb, ub, obj, vtype and name take one value for all,
        a list with one value per entry or a dict keyed by entry. A str name gives the
        variables the names name[index]."""
        self._enter()
        from itertools import repeat

        from zarvikpy._buildaid import _indexname, _listify
        from zarvikpy._keymap import dododirod

        opts = _listify(*indices, lb=lb, ub=ub, obj=obj, vtype=vtype, name=name)
        keys, n = opts.index, opts.len
        columns = [_float_column(value if _isscalar(value) else opts.listify(what, default), what, n)
                   for what, value, default in (("lb", lb, 0.0), ("ub", ub, math.inf),
                                                ("obj", obj, 0.0))]
        _finite(columns[2])
        one_type = isinstance(vtype, str)
        vtypes = [vtype] if one_type else opts.listify("vtype", ZVK.CONTINUOUS)
        if any(not isinstance(t, str) or len(t) != 1 for t in vtypes):
            raise TypeError(f"vtype must hold one-character strs, not {vtype!r}")
        vbytes = "".join(vtypes).encode("latin-1", "replace") * (n if one_type else 1)
        if isinstance(name, str):
            names = list(map(_indexname, repeat(name, n), keys)) if name else None
        else:
            names = opts.listify("name", "")
        dict.fromkeys(keys)  # unhashable keys are refused before the library sees anything
        arr = self._add_var_block(n, columns, vbytes, names)
        return dododirod(zip(keys, arr.tolist()))

    # ---- constraints ----

    def _terms(self, side, sign, const, lin, quad):
        """Adds sign * side into the constant and the term lists; the caller checks the
        variables."""
        core = _core()
        if isinstance(side, core.Var):
            lin.append((side, sign))
        elif isinstance(side, core.QuadExpr):
            side._flatten()
            le = side._linexpr
            const = self._terms(le, sign, const, lin, quad)
            for c, v1, v2 in zip(side._qcoeffs, side._qvars1, side._qvars2):
                c = sign * float(c)
                _finite(c)
                quad.append((v1, v2, c))
        elif isinstance(side, core.LinExpr):
            side._flatten()
            const += sign * side._constant
            for c, v in zip(side._coeffs, side._vars):
                c = sign * float(c)
                _finite(c)
                lin.append((v, c))
        elif _isscalar(side):
            const += sign * float(side)
        else:
            raise TypeError(f"Unsupported constraint operand of type {type(side).__name__}")
        return const

    def addConstr(self, tc, name=""):
        """Adds a constraint made from a comparison such as `x + y <= 1`, which gives a
        temporary constraint of a left side, a sense and a right side. The constraint is linear
        or quadratic, as its sides are; a variable set equal to a nonlinear expression gives a
        general constraint. Returns the new Constr, QConstr or GenConstr, whose index is -1
        until the next update()."""
        self._enter()
        try:
            lhs, sense, rhs = tc._lhs, tc._sense, tc._rhs
        except AttributeError:
            raise TypeError(f"addConstr() expects a temporary constraint, not "
                            f"{type(tc).__name__}") from None
        uname = _stringtobytes(name)
        if sense == "I":
            raise TypeError("addConstr() does not take indicator constraints")
        if not isinstance(sense, str) or sense not in _SENSES:
            raise ValueError(f"Invalid constraint sense {sense!r}")
        if _is_matrix(lhs):
            if type(lhs).__name__ == "MQuadExpr":
                return self._add_matrix_qconstr(lhs, sense, rhs, uname)
            return self._add_matrix_constr(lhs, sense, rhs, uname)
        if _is_matrix(rhs):
            raise TypeError("addConstr() takes a matrix operand only as the left-hand side")
        core = _core()
        if isinstance(rhs, core.NLExpr) and isinstance(lhs, core.Var) and sense == ZVK.EQUAL:
            return self.addGenConstrNL(lhs, rhs, name)
        if isinstance(lhs, core.NLExpr) and isinstance(rhs, core.Var) and sense == ZVK.EQUAL:
            return self.addGenConstrNL(rhs, lhs, name)
        from zarvikpy._buildaid import _simpleexpr

        lin, quad = [], []
        const = self._terms(_simpleexpr(lhs), 1.0, 0.0, lin, quad)
        const = self._terms(_simpleexpr(rhs), -1.0, const, lin, quad)
        self._own_vars([v for v, _ in lin] + [v for q in quad for v in q[:2]])
        if math.isnan(const):
            raise ZarvikError(ZVK.Error.INVALID_ARGUMENT, "Invalid right-hand side NaN")
        body = ("qconstr" if quad else "constr", lin, quad, sense.encode(), -const, uname)
        return self._add_element(body[0], body)

    def addConstrs(self, generator):
        """Adds the temporary constraint of every item of a generator expression; returns a
        dododirod of the new constraints keyed by the values of the expression's loop
        variables at each item. Either every constraint is added or none."""
        self._enter()
        from zarvikpy._buildaid import _genexpr_key
        from zarvikpy._keymap import dododirod

        key = _genexpr_key(generator)
        items = [(key(), tc) for tc in generator]
        marks = {kind: len(self._elems[kind]) for kind in ("constr", "qconstr", "genconstr")}
        nbatches = len(self._batches)
        try:
            return dododirod([(k, self.addConstr(tc)) for k, tc in items])
        except BaseException:
            # the constraints added so far await the update, so only this side knows them
            for kind, n in marks.items():
                for c in self._elems[kind][n:]:
                    self._bodies.pop(id(c), None)
                    self._nlexprs.pop(id(c), None)
                del self._elems[kind][n:]
            del self._batches[nbatches:]
            raise

    def _matrix_terms(self, side, sign=1.0):
        """sign times an MVar or MLinExpr as blocks of CSR rows, one row per element in
        row-major order, with the constant of every element and the shape."""
        import numpy as np
        import scipy.sparse as sp

        from zarvikpy._gridexpr import MLinExpr, MVar

        if not isinstance(side, (MVar, MLinExpr)):
            raise TypeError(f"addConstr() does not take {type(side).__name__} operands")
        ops = _ops()
        shape = side.shape
        n = math.prod(shape)
        if isinstance(side, MVar):
            blocks, const = [ops._var_block(side._vararr, sign)], np.zeros(n)
        elif side._is_compact:
            # read from the sparse parts so that no element becomes a LinExpr
            blocks = []
            for A, x in side._matmulparts:
                if not sp.issparse(A) or A.shape != (n, x.size):
                    raise ValueError("Malformed compact MLinExpr: a part does not match its shape")
                A = A.tocsr()
                blocks.append(ops._part_block(A.indptr, A.indices, A.data, x._vararr, n, sign))
            const = np.broadcast_to(np.asarray(side._const, dtype=np.float64), shape).ravel()
            if sign != 1.0:  # callers only read it: the expression's own array may serve
                const = sign * const
        else:
            block, const = ops._linexpr_block(side._learr, sign)
            blocks = [block]
        for block in blocks:
            self._check_block(block)
        return blocks, const, shape

    def _add_matrix_constr(self, lhs, sense, rhs, uname):
        """One linear constraint per element of lhs, all awaiting the update together; returns
        their MConstr in the shape of lhs."""
        import numpy as np

        from zarvikpy._gridexpr import MConstr, MLinExpr, MVar

        blocks, const, shape = self._matrix_terms(lhs)
        if isinstance(rhs, (MVar, MLinExpr)):
            if rhs.shape != shape:
                raise TypeError(f"addConstr() takes a matrix right-hand side only of the "
                                f"left-hand side's shape {shape}, not {rhs.shape}")
            rblocks, rconst, _ = self._matrix_terms(rhs, -1.0)
            blocks = blocks + rblocks
            value = -rconst - const
        elif _isscalar(rhs) or (isinstance(rhs, np.ndarray) and rhs.dtype.kind in "biuf"):
            try:
                value = np.broadcast_to(np.asarray(rhs, dtype=np.float64), shape).ravel() - const
            except ValueError:
                raise ValueError(f"Right-hand side of shape {np.shape(rhs)} does not fit the "
                                 f"left-hand side's shape {shape}") from None
        else:
            raise TypeError(f"A matrix constraint's right-hand side must be a number, a numeric "
                            f"ndarray, an MVar or an MLinExpr, not {type(rhs).__name__}")
        if np.isnan(value).any():
            raise ZarvikError(ZVK.Error.INVALID_ARGUMENT, "Invalid right-hand side NaN")
        names = _index_names(uname, shape) if uname else None
        arr = _ops()._new_elements(_KIND_NO["constr"], self._cmodel, len(value),
                                   self._elems["constr"])
        self._batches.append(_Rows(blocks, sense.encode(), value, names, arr))
        return MConstr(arr.reshape(shape))

    def _add_matrix_qconstr(self, lhs, sense, rhs, uname):
        """One quadratic constraint per element of lhs; returns their MQConstr in the shape of
        lhs. A compact expression hands over its sparse parts as they are, never as terms."""
        import numpy as np

        from zarvikpy._gridexpr import MLinExpr, MQConstr, MQuadExpr, MVar

        if isinstance(rhs, (MVar, MLinExpr, MQuadExpr)):
            lhs, rhs = lhs - rhs, 0.0
        shape = lhs.shape
        n = math.prod(shape)
        if not (_isscalar(rhs) or (isinstance(rhs, np.ndarray) and rhs.dtype.kind in "biuf")):
            raise TypeError(f"A matrix constraint's right-hand side must be a number, a numeric "
                            f"ndarray or a matrix expression, not {type(rhs).__name__}")
        try:
            value = np.broadcast_to(np.asarray(rhs, dtype=np.float64), shape).ravel().copy()
        except ValueError:
            raise ValueError(f"Right-hand side of shape {np.shape(rhs)} does not fit the "
                             f"left-hand side's shape {shape}") from None
        blocks, const, qblocks = self._matrix_qterms(lhs)
        value -= const
        if np.isnan(value).any():
            raise ZarvikError(ZVK.Error.INVALID_ARGUMENT, "Invalid right-hand side NaN")
        names = _index_names(uname, shape) if uname else None
        arr = _ops()._new_elements(_KIND_NO["qconstr"], self._cmodel, n, self._elems["qconstr"])
        self._batches.append(_Rows(blocks, sense.encode(), value, names, arr, qblocks))
        return MQConstr(arr.reshape(shape))

    def _matrix_qterms(self, lhs):
        """An MQuadExpr as the blocks of its linear terms, its constants (one per element in
        row-major order) and the quadratic blocks of its products. A compact expression hands
        over its sparse parts as they are, never as terms."""
        import numpy as np
        import scipy.sparse as sp

        from zarvikpy._gridexpr import MVar

        n = math.prod(lhs.shape)
        blocks, const, _ = self._matrix_terms(lhs._ndle)
        ops = _ops()
        qblocks = []
        if lhs._is_compact:
            for x, Q, y in lhs._quadparts:
                if not isinstance(Q, sp.coo_matrix) or not isinstance(x, MVar) or \
                        not isinstance(y, MVar) or Q.shape != (x.size, y.size):
                    raise ValueError("Malformed compact MQuadExpr: a part does not match its shape")
                same = y._vararr is x._vararr
                # a copy: the caller may change its arrays before the update
                vs = np.concatenate([x._vararr.ravel()] + ([] if same else [y._vararr.ravel()]))
                self._own_vars(vs)
                _finite(Q.data)
                if n:
                    # the shape holds at most one element: one row of all the part's terms
                    qblocks.append((np.array([0, len(Q.data)], dtype=np.int64),
                                    np.asarray(Q.row, dtype=np.int32),
                                    np.asarray(Q.col + (0 if same else x.size), dtype=np.int32),
                                    np.asarray(Q.data, dtype=np.float64), vs))
        else:
            block, qblock, consts = self._cell_blocks(lhs._qearr)
            blocks.append(block)
            qblocks.append(qblock)
            const = const + consts
        return blocks, const, qblocks

    def _cell_blocks(self, qearr):
        """The linear and quadratic blocks of an object array of QuadExprs and their
        constants, every variable and coefficient checked."""
        block, qblock, consts, bad = _ops()._quad_blocks(qearr, self._cmodel)
        if bad is not None:
            self._own_var(bad)
        self._check_block(block)
        self._check_block(qblock)
        return block, qblock, consts

    def addGenConstrNL(self, resvar, expr, name=""):
        """Adds the general constraint resvar = expr; the expression stays with the model.
        With an MVar resvar and an MNLExpr expr of its shape, one constraint per element
        (named name[i,j,...]), returned as an MGenConstr."""
        self._enter()
        if not (_is_matrix(resvar) or _is_matrix(expr)):
            resvar = self._own_var(resvar)
            if isinstance(expr, _core().NLExpr):
                self._own_vars(_ops()._tree_vars([expr._root]))
            uname = _stringtobytes(name)
            gc = self._add_element("genconstr", ("genconstr", resvar, uname))
            self._nlexprs[id(gc)] = (resvar, expr)
            return gc
        import numpy as np

        from zarvikpy._gridexpr import MGenConstr, MNLExpr, MVar

        if not isinstance(resvar, MVar) or not isinstance(expr, MNLExpr):
            raise TypeError(f"addGenConstrNL() takes an MVar with an MNLExpr, not "
                            f"{type(resvar).__name__} with {type(expr).__name__}")
        if resvar.shape != expr.shape:
            raise ValueError(f"addGenConstrNL() takes an MNLExpr of the MVar's shape "
                             f"{resvar.shape}, not {expr.shape}")
        core = _core()
        resvars = resvar._vararr.ravel().tolist()
        self._own_vars(resvars)
        uname = _stringtobytes(name)
        exprs = np.asarray(expr._nlearr, dtype=object).ravel().tolist()
        for e in exprs:
            if not isinstance(e, core.NLExpr):
                raise TypeError(f"addGenConstrNL() takes NLExpr elements, not {type(e).__name__}")
        self._own_vars(_ops()._tree_vars([e._root for e in exprs]))
        names = _index_names(uname, resvar.shape) if uname else [uname] * len(resvars)
        arr = np.empty(len(resvars), dtype=object)
        for k, (v, e, n) in enumerate(zip(resvars, exprs, names)):
            gc = self._add_element("genconstr", ("genconstr", v, n))
            # the model keeps the tree of now: later in-place changes of the array stay out
            self._nlexprs[id(gc)] = (v, core.NLExpr(e._root))
            arr[k] = gc
        return MGenConstr(arr.reshape(resvar.shape))

    # ---- objective ----

    def setObjective(self, expr, sense=None):
        """Replaces the objective with expr: a number, a variable, a linear or quadratic
        expression, or a one-element matrix variable or expression. sense is ZVK.MINIMIZE or
        ZVK.MAXIMIZE; None keeps the model's sense. The linear part reads back as the
        variables' Obj, the constant as ObjCon."""
        self._enter()
        import operator

        from zarvikpy._buildaid import _simpleexpr

        code = 0
        if sense is not None:
            try:
                code = operator.index(sense)
            except TypeError:
                code = None
            if isinstance(sense, bool) or code not in (ZVK.MINIMIZE, ZVK.MAXIMIZE):
                raise ValueError(f"Invalid objective sense {sense!r}: expected ZVK.MINIMIZE or "
                                 f"ZVK.MAXIMIZE")
        if _is_matrix(expr):
            blocks, const, qblocks = self._matrix_objective(expr)
        else:
            import numpy as np

            core = _core()
            cells = np.empty(1, dtype=object)
            # the compiled readers take the plain expressions as they are: no copy to merge terms
            cells[0] = expr if type(expr) in (core.LinExpr, core.QuadExpr) else _simpleexpr(expr)
            if isinstance(cells[0], core.QuadExpr):
                block, qblock, consts = self._cell_blocks(cells)
                blocks, qblocks = [block], [qblock]
            else:
                block, consts = _ops()._linexpr_block(cells, 1.0)
                self._check_block(block)
                blocks, qblocks = [block], []
            const = consts[0]
        # the indices it reads may run code that would renumber the variables read before
        with self._changing("setObjective"):
            rc, bad = _ops()._objective(self._cmodel, self._elems["var"], code, float(const),
                                        blocks, qblocks)
        if bad is not None:  # awaits the update, but not in this model
            raise ZarvikError(ZVK.Error.NOT_IN_MODEL, "Variable not in model")
        self._check(rc)

    def _matrix_objective(self, expr):
        """A one-element MVar, MLinExpr or MQuadExpr as the blocks of its terms, its constant
        and the quadratic blocks of its products."""
        from zarvikpy._gridexpr import MQuadExpr

        if expr.size != 1:
            raise ValueError(f"setObjective() takes a matrix expression of one element, not of "
                             f"shape {expr.shape}")
        if isinstance(expr, MQuadExpr):
            blocks, const, qblocks = self._matrix_qterms(expr)
        else:
            (blocks, const, _), qblocks = self._matrix_terms(expr), []
        return blocks, const.item(), qblocks

    # ---- update and removal ----

    def update(self):
        """Applies the pending additions and removals and renumbers every element. All or
        nothing: the library sees the first change once everything is checked and built."""
        self._enter()
        with self._changing("update"):
            self._update()

    def _update(self):
        import numpy as np

        ops, cm = _ops(), self._cmodel
        vsnap, vmid, vmarks, vkept, _, nupdated, nvars = ops._plan(
            0, self._elems["var"], self._doomed["var"], None, cm)
        dependents = self._dependents()
        plans = {kind: ops._plan(_KIND_NO[kind], self._elems[kind], self._doomed[kind],
                                 dependents if kind == "genconstr" else None, cm)
                 for kind in ("constr", "qconstr", "genconstr")}
        pieces = {kind: self._pieces(kind, plans[kind][4]) for kind in ("constr", "qconstr")}
        gwaiting = plans["genconstr"][4]
        resvars = np.fromiter((self._bodies[id(g)][1] for g in gwaiting), dtype=object,
                              count=len(gwaiting))
        # every variable a constraint names, in one pass: the last step that runs code of others
        arrays = [resvars] + [b[3] for p in pieces["constr"] for b in p[1]]
        for p in pieces["qconstr"]:
            arrays += [b[3] for b in p[1]] + [q[4] for q in p[2]]
        maps = iter(ops._columns(vsnap, vmid, nupdated, arrays, cm))
        gcols = next(maps)
        if (gcols < 0).any():
            raise ZarvikError(ZVK.Error.NOT_IN_MODEL, "Variable not in model")
        lin = [ops._rows(n, blocks, [next(maps) for _ in blocks], rows, sense, rhs, names)
               for n, blocks, _, rows, sense, rhs, names in pieces["constr"]]
        quad = []
        for n, blocks, qblocks, rows, sense, rhs, names in pieces["qconstr"]:
            lmaps = [next(maps) for _ in blocks]
            quad.append(ops._qrows(n, blocks, lmaps, qblocks, [next(maps) for _ in qblocks],
                                   rows, sense, rhs, names))
        gens = (gcols, [self._bodies[id(g)][2] for g in gwaiting] if gwaiting else None)
        gkept = plans["genconstr"][3]
        nlexprs = self._nlexprs
        gone = [*self._doomed["genconstr"].values(), *(dependents or {}).values()]
        if gone:  # the expressions of removed general constraints go with them
            nlexprs = dict(nlexprs)
            for g in gone:
                nlexprs.pop(id(g), None)
        if len(nlexprs) != len(gkept):
            nlexprs = {id(g): nlexprs[id(g)] for g in gkept}
        state = {"_elems": {"var": vkept, **{kind: plans[kind][3] for kind in plans}},
                 "_doomed": {kind: {} for kind in _KINDS}, "_bodies": {}, "_batches": [],
                 "_nlexprs": nlexprs}
        stamps = [(0, vsnap, vkept)] + [(_KIND_NO[kind], p[0], p[3]) for kind, p in plans.items()]
        refusal = ops._commit(cm, (nvars, plans["genconstr"][6]), vmarks, plans["genconstr"][2],
                              lin, quad, gens, stamps, self.__dict__, state)
        if refusal is not None:
            raise ZarvikError(*refusal)

    def _dependents(self):
        """id -> general constraint for those that name a removed variable: one this update
        removes, or for one that awaits the update also one removed before. No constraint
        keeps a removed variable, and a general one cannot go on without it."""
        gens = _ops()._dependents(self._elems["genconstr"], self._nlexprs, self._doomed["var"],
                                  self._doomed["genconstr"], _tree_root)
        return {id(g): g for g in gens} or None

    def _pieces(self, kind, waiting):
        """The rows of the constraints that await the update, in their order, as pieces
        (nrows, blocks, qblocks, rows, senses, rhs, names): a run of scalar constraints, or
        the rows of one matrix constraint still there."""
        quad = kind == "qconstr"
        batches = iter([b for b in self._batches if (b.qblocks is not None) == quad])
        pieces, run, i = [], [], 0
        while i < len(waiting):
            body = self._bodies.get(id(waiting[i]))
            if body is not None:
                run.append(body)
                i += 1
                continue
            if run:
                pieces.append(_scalar_piece(run, quad))
                run = []
            # not a constraint of its own: a row of the next matrix constraint with rows left
            batch = next(batches, None)
            if batch is None:
                raise RuntimeError("the model's waiting constraints are inconsistent")
            rows, i = _ops()._survivors(batch.elems, waiting, i)
            if rows is None or len(rows):
                pieces.append((batch.n, batch.blocks, batch.qblocks, rows, batch.sense,
                               batch.rhs, batch.names))
        if run:
            pieces.append(_scalar_piece(run, quad))
        return pieces

    def remove(self, items):
        """Marks a Var, Constr, QConstr or GenConstr, or a list or tuple of them, for removal
        at the next update(); all or none of them. Elements already removed are ignored.
        Removing a variable also removes the general constraints that name it."""
        self._enter()
        seq = list(items) if isinstance(items, (list, tuple)) else [items]
        with self._changing("remove"):
            bad = _ops()._removal(seq, self._cmodel, list(self._doomed.values()),
                                  [self._elems[k] for k in _KINDS])
        if bad >= 0:
            obj = seq[bad]
            if not isinstance(obj, tuple(getattr(_core(), c) for c in _KINDS.values())):
                raise TypeError(f"remove() takes variables and constraints, not {type(obj).__name__}")
            raise ZarvikError(ZVK.Error.NOT_IN_MODEL, f"{obj._typename} not in model")

    # ---- element lists ----

    def _updated(self, kind):
        return _ops()._updated(_KIND_NO[kind], self._elems[kind])

    def getVars(self):
        """The model's variables as of the last update(), in index order."""
        self._enter()
        return self._updated("var")

    def getConstrs(self):
        """The model's linear constraints as of the last update(), in index order."""
        self._enter()
        return self._updated("constr")

    def getQConstrs(self):
        """The model's quadratic constraints as of the last update(), in index order."""
        self._enter()
        return self._updated("qconstr")

    def getGenConstrs(self):
        """The model's general constraints as of the last update(), in index order."""
        self._enter()
        return self._updated("genconstr")

    # ---- test hooks and disposal ----

    def _load_solution(self, x_values, objval=0.0):
        """Test hook: makes x_values (one per variable) the model's solution."""
        self._enter()
        x = [_number(v, "solution value") for v in x_values]
        self._check(_lib.ZVK_test_loadsolution(self._address(), len(x), _doubles(x),
                                               _number(objval, "objval")))

    def _set_optimizing(self, flag):
        """Test hook: makes the library behave as while an optimization runs."""
        self._enter()
        self._check(_lib.ZVK_test_setoptimizing(self._address(), 1 if flag else 0))

    def dispose(self):
        """Frees the library model; the model and its elements can no longer be used.
        Disposing again does nothing."""
        if self._busy is not None:
            self._enter()  # refused: the running call holds the library model
        self._cmodel.dispose()
