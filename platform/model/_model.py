"""The Model class: builds a library model of variables and constraints and keeps their indices."""
import ctypes
import math
import os

from zarvikpy._exception import ZarvikError
from zarvikpy._util import CModel, _isscalar, _stringtobytes
from zarvikpy._zvk import ZVK

_P, _I, _D = ctypes.c_void_p, ctypes.c_int, ctypes.c_double
_IP, _DP, _S = ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_double), ctypes.c_char_p

_lib = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), "libzarvik120.so"))
for _name, _res, _args in [
    ("ZVKgetmodelerrormsg", _S, [_P]),
    ("ZVKaddvar", _I, [_P, _D, _D, _D, ctypes.c_char, _S]),
    ("ZVKaddvars", _I, [_P, _I, _DP, _DP, _DP, ctypes.c_char_p, ctypes.POINTER(_S)]),
    ("ZVKaddconstr", _I, [_P, _I, _IP, _DP, ctypes.c_char, _D, _S]),
    ("ZVKaddconstrs", _I, [_P, _I, _IP, _IP, _DP, ctypes.c_char_p, _DP, ctypes.POINTER(_S)]),
    ("ZVKaddqconstr", _I, [_P, _I, _IP, _DP, _I, _IP, _IP, _DP, ctypes.c_char, _D, _S]),
    ("ZVKaddgenconstrnl", _I, [_P, _I, _S]),
    ("ZVKdelvars", _I, [_P, _I, _IP]),
    ("ZVKdelconstrs", _I, [_P, _I, _IP]),
    ("ZVKdelqconstrs", _I, [_P, _I, _IP]),
    ("ZVKdelgenconstrs", _I, [_P, _I, _IP]),
    ("ZVKupdatemodel", _I, [_P]),
    ("ZVK_test_setoptimizing", _I, [_P, _I]),
    ("ZVK_test_loadsolution", _I, [_P, _I, _DP, _D]),
    ("ZVKsetobjective", _I, [_P, _I, _D, _I, _IP, _DP, _I, _IP, _IP, _DP]),
]:
    _fn = getattr(_lib, _name)
    _fn.restype, _fn.argtypes = _res, _args
del _name, _res, _args, _fn

# Element kinds: core class name, index attribute, library removal function.
_KINDS = {
    "var": ("Var", "_colno", "ZVKdelvars"),
    "constr": ("Constr", "_rowno", "ZVKdelconstrs"),
    "qconstr": ("QConstr", "_qconstrno", "ZVKdelqconstrs"),
    "genconstr": ("GenConstr", "_genconstrno", "ZVKdelgenconstrs"),
}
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

        if np.isfinite(values).all():
            return
    raise ZarvikError(ZVK.Error.INVALID_ARGUMENT, "Multiplier is infinite or NaN")


def _vtype_byte(vtype):
    if not isinstance(vtype, str) or len(vtype) != 1:
        raise TypeError(f"vtype must be a one-character str, not {vtype!r}")
    return vtype.encode("latin-1", "replace")


def _ints(values):
    return (ctypes.c_int * len(values))(*values)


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
        from zarvikpy._attrbridge import _getattr

        return _getattr(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
            return
        from zarvikpy._attrbridge import _setattr

        _setattr(self, name, value)

    def getAttr(self, attrname):
        """The value of the model attribute `attrname` (m.getAttr("NumVars") is m.NumVars)."""
        from zarvikpy._attrbridge import _getattr

        return _getattr(self, attrname)

    def setAttr(self, attrname, value):
        """Writes the model attribute `attrname` (m.setAttr("ModelSense", -1) is
        m.ModelSense = -1)."""
        from zarvikpy._attrbridge import _setattr

        _setattr(self, attrname, value)

    # ---- helpers ----

    def _address(self):
        return self._cmodel.address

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
        cls = getattr(_core(), _KINDS[kind][0])
        elem = cls(self._cmodel, -1)
        self._elems[kind].append(elem)
        if body is not None:
            self._bodies[id(elem)] = body
        return elem

    # ---- variables ----

    def addVar(self, lb=0.0, ub=math.inf, obj=0.0, vtype=ZVK.CONTINUOUS, name=""):
        """Adds one variable; it has the index -1 until update()."""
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
        """Adds the temporary constraint that a comparison made (lhs, sense, rhs): a linear
        or quadratic constraint, or, for a variable equal to a nonlinear expression, a general
        constraint. Returns the new Constr, QConstr or GenConstr (index -1 until update())."""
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

    def _flush_rows(self, batch, rows):
        """Hands the given rows of one matrix constraint to the library in one call; terms of
        removed variables vanish, those of one column (or pair of columns) merge."""
        rows = None if rows is None or len(rows) == batch.n else rows
        if batch.qblocks is None:
            self._check(_ops()._flush_rows(self._cmodel, batch.n, batch.blocks, rows,
                                           batch.sense, batch.rhs, batch.names))
        else:
            self._check(_ops()._flush_qrows(self._cmodel, batch.n, batch.blocks, batch.qblocks,
                                            rows, batch.sense, batch.rhs, batch.names))

    def _flush_waiting(self, kind, waiting):
        """Hands the constraints that await the update to the library in their order; the
        rows of one matrix constraint go together."""
        quad = kind == "qconstr"
        i, batches = 0, (b for b in self._batches if (b.qblocks is not None) == quad)
        while i < len(waiting):
            if id(waiting[i]) in self._bodies:
                self._flush(kind, waiting[i])
                i += 1
                continue
            # not a constraint of its own: a row of the next matrix constraint with rows left
            batch = next(batches)
            rows, i = _ops()._survivors(batch.elems, waiting, i)
            if rows is None or len(rows):
                self._flush_rows(batch, rows)

    def _flush(self, kind, elem):
        """Hands one constraint that awaited the update to the library."""
        body = self._bodies.pop(id(elem))
        ptr = self._address()
        if kind == "genconstr":
            _, resvar, uname = body
            self._check(_lib.ZVKaddgenconstrnl(ptr, resvar._colno, uname))
            return
        _, lin, quad, sense, rhs, uname = body
        # Terms of one column (or pair of columns) merge; those of removed variables vanish.
        lmap = {}
        for v, c in lin:
            if v._colno >= 0:
                lmap[v._colno] = lmap.get(v._colno, 0.0) + c
        lind, lval = _ints(list(lmap)), _doubles(list(lmap.values()))
        if kind == "constr":
            self._check(_lib.ZVKaddconstr(ptr, len(lmap), lind, lval, sense, rhs, uname))
            return
        qmap = {}
        for v1, v2, c in quad:
            if v1._colno >= 0 and v2._colno >= 0:
                key = (v1._colno, v2._colno)
                qmap[key] = qmap.get(key, 0.0) + c
        qrow, qcol = _ints([k[0] for k in qmap]), _ints([k[1] for k in qmap])
        qval = _doubles(list(qmap.values()))
        self._check(_lib.ZVKaddqconstr(ptr, len(lmap), lind, lval, len(qmap), qrow, qcol, qval,
                                       sense, rhs, uname))

    # ---- objective ----

    def setObjective(self, expr, sense=None):
        """Replaces the objective with expr: a number, a variable, a linear or quadratic
        expression, or a one-element matrix variable or expression. sense is ZVK.MINIMIZE or
        ZVK.MAXIMIZE; None keeps the model's sense. The linear part reads back as the
        variables' Obj, the constant as ObjCon."""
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
        """Applies the pending additions and removals and renumbers every element."""
        ptr = self._address()
        self._check(_lib.ZVKupdatemodel(ptr))
        ops = _ops()
        # Variables: those added and removed before this update are in the library only now,
        # so they are removed in a second round.
        kept, later = ops._settle_vars(self._elems["var"], self._doomed["var"])
        self._elems["var"] = kept
        added = False
        for kind in ("constr", "qconstr", "genconstr"):
            attr = _KINDS[kind][1]
            live, waiting, dropped = ops._settle(_KIND_NO[kind], self._elems[kind],
                                                 self._doomed[kind])
            for c in dropped:
                self._bodies.pop(id(c), None)
            if kind == "genconstr":
                for c in [c for c in waiting if self._bodies[id(c)][1]._colno < 0]:
                    # its result variable is gone before the constraint reached the library
                    self._bodies.pop(id(c))
                    setattr(c, attr, -2)
                waiting = [c for c in waiting if id(c) in self._bodies]
            self._flush_waiting(kind, waiting)
            start = len(live)
            if start:
                live.extend(waiting)
            else:  # the list as _settle made it, which the collector may leave alone
                live = waiting
            ops._renumber(_KIND_NO[kind], live, start)
            added = added or bool(waiting)
            self._elems[kind] = live
        self._batches.clear()
        if len(self._nlexprs) != len(self._elems["genconstr"]):
            # the expressions of removed general constraints go with them
            self._nlexprs = {id(g): self._nlexprs[id(g)] for g in self._elems["genconstr"]}
        for d in self._doomed.values():
            d.clear()
        if later:
            self._check(_lib.ZVKdelvars(ptr, len(later), _ints([v._colno for v in later])))
            self._elems["var"], _ = ops._settle_vars(self._elems["var"],
                                                     {id(v): v for v in later})
        if added or later:
            self._check(_lib.ZVKupdatemodel(ptr))

    def remove(self, items):
        """Marks a Var, Constr, QConstr or GenConstr, or a list or tuple of them, for removal
        at the next update(). Elements already removed are ignored."""
        seq = list(items) if isinstance(items, (list, tuple)) else [items]
        ops = _ops()
        bad, todo, indices = ops._removal(seq, self._cmodel, list(self._doomed.values()))
        if bad >= 0:
            obj = seq[bad]
            if not isinstance(obj, tuple(getattr(_core(), c) for c, _, _ in _KINDS.values())):
                raise TypeError(f"remove() takes variables and constraints, not {type(obj).__name__}")
            raise ZarvikError(ZVK.Error.NOT_IN_MODEL, f"{obj._typename} not in model")
        ptr = self._address()
        for (_, _, delfn), ind in zip(_KINDS.values(), indices):
            if len(ind):
                self._check(getattr(_lib, delfn)(ptr, len(ind), ind.ctypes.data_as(_IP)))
        for doomed, objs in zip(self._doomed.values(), todo):
            ops._doom(doomed, objs)

    # ---- element lists ----

    def _updated(self, kind):
        return _ops()._updated(_KIND_NO[kind], self._elems[kind])

    def getVars(self):
        """The model's variables as of the last update(), in index order."""
        return self._updated("var")

    def getConstrs(self):
        """The model's linear constraints as of the last update(), in index order."""
        return self._updated("constr")

    def getQConstrs(self):
        """The model's quadratic constraints as of the last update(), in index order."""
        return self._updated("qconstr")

    def getGenConstrs(self):
        """The model's general constraints as of the last update(), in index order."""
        return self._updated("genconstr")

    # ---- test hooks and disposal ----

    def _load_solution(self, x_values, objval=0.0):
        """Test hook: makes x_values (one per variable) the model's solution."""
        x = [_number(v, "solution value") for v in x_values]
        self._check(_lib.ZVK_test_loadsolution(self._address(), len(x), _doubles(x),
                                               _number(objval, "objval")))

    def _set_optimizing(self, flag):
        """Test hook: makes the library behave as while an optimization runs."""
        self._check(_lib.ZVK_test_setoptimizing(self._address(), 1 if flag else 0))

    def dispose(self):
        """Frees the library model; the model and its elements can no longer be used."""
        self._cmodel.dispose()
