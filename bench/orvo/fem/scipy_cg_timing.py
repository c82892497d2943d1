"""Times SciPy's cg on a constrained force system, for the force-model
benchmark. Run by Debian's interpreter as

    scipy_cg_timing.py <system.npz> <repetitions>

and prints one time in seconds per line. SciPy 1.10's tol is relative to
|P| only with atol=0 (its default atol is absolute).
"""
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

with np.load(sys.argv[1], allow_pickle=False) as z:
    A = sp.csr_matrix((z["data"], z["indices"], z["indptr"]), shape=tuple(int(v) for v in z["shape"]))
    P, x0 = z["P"], z["x0"]
    tol, maxiter = float(z["tol"]), int(z["maxiter"])
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    x, info = sla.cg(A, P, x0=x0, tol=tol, atol=0, maxiter=maxiter)
    dt = time.perf_counter() - t
    if info != 0:
        sys.exit("scipy cg did not converge: %d" % info)
    print(repr(dt))
