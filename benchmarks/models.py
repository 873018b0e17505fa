"""lqcp-N and fac-N, the two models of the peer comparison, assembled with numpy and scipy alone:
the scipy-only baseline that bench_model_build.py sets whole builds against, and the definitions
that the builders of peers/b_zarvik.py take (`import models`) when `make bench` runs them. Under
the peer harness those builders get the harness's module of this name instead; both define the
same models over the same variable order.

lqcp-N (linear-quadratic control; n = m = N):
    dx = 1/N, T = 1.58, dt = T/N, h2 = dx^2, a = 0.001, yt[j] = 0.5*(1 - (j*dx)^2)
    y[i, j], i, j in 0..N, 0 <= y <= 1;   u[i], i in 1..N, -1 <= u <= 1
    minimise 0.25*dx*((y[N,0]-yt[0])^2 + 2*sum_{j=1..N-1} (y[N,j]-yt[j])^2 + (y[N,N]-yt[N])^2)
           + 0.25*a*dt*(2*sum_{i=1..N-1} u[i]^2 + u[N]^2)
    pde[i, j], i in 0..N-1, j in 1..N-1:
        (y[i+1,j]-y[i,j])/dt
          - 0.5*(y[i,j-1]-2y[i,j]+y[i,j+1]+y[i+1,j-1]-2y[i+1,j]+y[i+1,j+1])/h2 == 0
    ic[j], j in 0..N:   y[0,j] == 0
    bc1[i], i in 1..N:  y[i,2] - 4y[i,1] + 3y[i,0] == 0
    bc2[i], i in 1..N:  (y[i,N-2] - 4y[i,N-1] + 3y[i,N])/(2dx) + y[i,N] - u[i] == 0
    Variables: y row-major (i, j), then u[1..N].

fac-N (facility location with second-order cones; G = F = N, P = (G+1)^2 grid points):
    y[f, k] in [0, 1] (f in 1..F, k in 1..2); s[i,j,f] >= 0; z[i,j,f] binary;
    r[i,j,f,k] free; d free;  M = 2*sqrt(2)
    minimise d
    assign[i,j]:  sum_f z[i,j,f] == 1
    rhs[i,j,f]:   s[i,j,f] - d + M*z[i,j,f] == M
    k1[i,j,f]:    r[i,j,f,1] + y[f,1] == i/G
    k2[i,j,f]:    r[i,j,f,2] + y[f,2] == j/G
    quad[i,j,f]:  r[i,j,f,1]^2 + r[i,j,f,2]^2 <= s[i,j,f]^2
    Variables: y (f, k), s (p, f), z (p, f), r1 (p, f), r2 (p, f), d;  p = i*(G+1) + j.
"""
import math

import numpy as np
import scipy.sparse as sp

T_LQCP = 1.58
A_LQCP = 0.001
M_FAC = 2.0 * math.sqrt(2.0)


def _block(cols, coefs, ncols):
    """CSR rows that hold k entries each: their columns (rows, k) and coefficients, (k,) for
    every row alike or (rows, k)."""
    rows, k = cols.shape
    data = np.broadcast_to(coefs, cols.shape).ravel()
    indptr = np.arange(0, rows * k + 1, k, dtype=np.int64)
    return sp.csr_array((data, cols.ravel(), indptr), shape=(rows, ncols))


# lqcp

def lqcp_constants(N):
    """dx, dt, h2, the target yt and the objective's trapezoid weights of y[N, :] and u."""
    dx = 1.0 / N
    dt = T_LQCP / N
    yt = 0.5 * (1.0 - (np.arange(N + 1) * dx) ** 2)
    wy = np.full(N + 1, 0.5 * dx)
    wy[[0, N]] = 0.25 * dx
    wu = np.full(N, 0.5 * A_LQCP * dt)
    wu[N - 1] = 0.25 * A_LQCP * dt
    return dx, dt, dx * dx, yt, wy, wu


def lqcp_matrix(N):
    """(A, b) of pde, ic, bc1 and bc2, in that order; every row is an equation."""
    dx, dt, h2, _, _, _ = lqcp_constants(N)
    W = N + 1
    n = W * W + N
    at = np.arange(N)[:, None] * W + np.arange(1, N)[None, :]     # y[i, j] of pde[i, j]
    pde = at.reshape(-1, 1) + np.array([-1, 0, 1, W - 1, W, W + 1])
    side = -0.5 / h2
    pde_coefs = np.array([side, -1.0 / dt + 1.0 / h2, side, side, 1.0 / dt + 1.0 / h2, side])
    rows = np.arange(1, N + 1)[:, None] * W                          # y[i, 0], i in 1..N
    k = 1.0 / (2.0 * dx)
    bc2 = np.hstack([rows + np.array([N - 2, N - 1, N]), W * W + np.arange(N)[:, None]])
    A = sp.vstack([_block(pde, pde_coefs, n),
                   _block(np.arange(W)[:, None], np.ones(1), n),
                   _block(rows + np.array([0, 1, 2]), np.array([3.0, -4.0, 1.0]), n),
                   _block(bc2, np.array([k, -4.0 * k, 3.0 * k + 1.0, -1.0]), n)], format="csr")
    return A, np.zeros(A.shape[0])


def lqcp_objective(N):
    """(Q, c, constant) of the objective 0.5 x'Qx + c'x + constant."""
    _, _, _, yt, wy, wu = lqcp_constants(N)
    W = N + 1
    n = W * W + N
    last = N * W + np.arange(W)                                      # y[N, :]
    squared = np.concatenate([last, W * W + np.arange(N)])
    Q = sp.csr_array((2.0 * np.concatenate([wy, wu]), (squared, squared)), shape=(n, n))
    c = np.zeros(n)
    c[last] = -2.0 * wy * yt
    return Q, c, float(np.sum(wy * yt * yt))


def build_lqcp_scipy(N):
    A, b = lqcp_matrix(N)
    Q, c, constant = lqcp_objective(N)
    W = N + 1
    lb = np.concatenate([np.zeros(W * W), np.full(N, -1.0)])
    ub = np.ones(W * W + N)
    return {"A": A, "b": b, "Q": Q, "c": c, "const": constant, "lb": lb, "ub": ub}


# fac

def fac_points(N):
    """The coordinates (i/G, j/G) of the P grid points, p = i*(G+1) + j."""
    i, j = np.divmod(np.arange((N + 1) ** 2), N + 1)
    return i / N, j / N


def _fac_offsets(N):
    """P, then where y, s, z, r1, r2 and d start, and the number of variables."""
    F, P = N, (N + 1) ** 2
    y = 0
    s = y + 2 * F
    z = s + P * F
    r1 = z + P * F
    r2 = r1 + P * F
    d = r2 + P * F
    return P, y, s, z, r1, r2, d, d + 1


def fac_matrix(N):
    """(A, b) of assign, rhs, k1 and k2, in that order; every row is an equation."""
    F = N
    P, y, s, z, r1, r2, d, n = _fac_offsets(N)
    pf = np.arange(P * F).reshape(P, F)                              # cell (p, f) of s, z, r
    yf = np.broadcast_to(y + 2 * np.arange(F), (P, F)).reshape(-1, 1)  # y[f, 0] of each cell
    cell = pf.reshape(-1, 1)
    A = sp.vstack([_block(z + pf, np.ones(1), n),
                   _block(np.hstack([s + cell, np.full_like(cell, d), z + cell]),
                          np.array([1.0, -1.0, M_FAC]), n),
                   _block(np.hstack([r1 + cell, yf]), np.ones(2), n),
                   _block(np.hstack([r2 + cell, yf + 1]), np.ones(2), n)], format="csr")
    xi, yj = fac_points(N)
    b = np.concatenate([np.ones(P), np.full(P * F, M_FAC), np.repeat(xi, F), np.repeat(yj, F)])
    return A, b


def fac_cones(N):
    """K with three rows a cone, (s, r1, r2) of each cell: K x lies in the product of the F*P
    three-dimensional second-order cones."""
    P, _, s, _, r1, r2, _, n = _fac_offsets(N)
    cell = np.arange(P * N)[:, None]
    return _block((cell + np.array([s, r1, r2])).reshape(-1, 1), np.ones(1), n)


def build_fac_scipy(N):
    A, b = fac_matrix(N)
    P, y, s, z, r1, _, _, n = _fac_offsets(N)
    lb, ub = np.full(n, -np.inf), np.full(n, np.inf)
    lb[y:r1] = 0.0                      # y, s and z
    ub[y:s] = ub[z:r1] = 1.0            # y and z
    integer = np.zeros(n, dtype=bool)
    integer[z:r1] = True
    c = np.zeros(n)
    c[-1] = 1.0
    return {"A": A, "b": b, "K": fac_cones(N), "lb": lb, "ub": ub, "integer": integer, "c": c}
