"""Independent reference for the force-model tests: numpy and SciPy answer
what the C++ tests ask. Run by Debian's interpreter (/usr/bin/python3) as

    fem_oracle.py <command> <in.npz> <out.npz>

Arrays travel in NPZ archives that numpy reads without pickle.
"""
import sys

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla


def csr(z, prefix):
    return sp.csr_matrix((z[prefix + "_data"], z[prefix + "_indices"], z[prefix + "_indptr"]),
                         shape=tuple(int(v) for v in z[prefix + "_shape"]))


def solve_force(z):
    """The constrained solve by SciPy's direct solver: Kf (the stiffness
    with identity rows at the held degrees of freedom) x = P (the held
    displacements there, zero elsewhere), forces K x."""
    K, Kf = csr(z, "K"), csr(z, "Kf")
    exact = sla.spsolve(Kf.tocsc(), z["P"])
    return {"F_spsolve": K @ exact}


def solve_force_sets(z):
    """Several held sets on one stiffness, each constrained by SciPy itself:
    the rows of set s's held degrees of freedom ("held_s") made identity
    rows, the right-hand side "P_s", SuperLU's solve, forces K x."""
    K = csr(z, "K")
    n = K.shape[0]
    out = {}
    s = 0
    while f"held_{s}" in z:
        mask = np.zeros(n)
        mask[z[f"held_{s}"]] = 1.0
        A = (sp.diags(1.0 - mask) @ K + sp.diags(mask)).tocsc()
        out[f"F_{s}"] = K @ sla.spsolve(A, z[f"P_{s}"])
        s += 1
    return out


def check_file(z):
    """What numpy and SciPy see in a shipped data file."""
    KF, MF = csr(z, "KF"), csr(z, "MF")
    out = {
        "kf_asym": np.array(abs(KF - KF.T).max()),
        "mf_asym": np.array(abs(MF - MF.T).max()),
        "kf_diag_min": np.array(KF.diagonal().min()),
        "sorted": np.array(all(np.all(np.diff(KF.indices[KF.indptr[i]:KF.indptr[i + 1]]) > 0)
                               for i in range(KF.shape[0]))),
    }
    # The smallest eigenvalue of KF: positive for a positive definite matrix.
    out["kf_eig_min"] = np.array(sla.eigsh(KF.tocsc(), k=1, sigma=0, which="LM")[0][0])
    return out


def oedometer(z):
    """The reaction of a flat block pushed down by delta with rigid side
    walls, solved by SciPy on the shipped KF: top and bottom bonded, x and y
    held everywhere."""
    KF = csr(z, "KF").tocsr()
    n = KF.shape[0] // 3
    per_layer, delta = int(z["per_layer"]), float(z["delta"])
    u = np.zeros(3 * n)
    fixed = np.zeros(3 * n, bool)
    fixed[0::3] = fixed[1::3] = True
    fixed[:3 * per_layer] = True
    fixed[3 * (n - per_layer):] = True
    u[2:3 * per_layer:3] = -delta
    free = ~fixed
    u[free] = sla.spsolve(KF[free][:, free].tocsc(), -KF[free][:, fixed] @ u[fixed])
    f = KF @ u
    return {"reaction": np.array(-f[2:3 * per_layer:3].sum())}


COMMANDS = {"solve_force": solve_force, "solve_force_sets": solve_force_sets, "check_file": check_file, "oedometer": oedometer}

if __name__ == "__main__":
    command, src, dst = sys.argv[1:4]
    with np.load(src, allow_pickle=False) as z:
        result = COMMANDS[command](z)
    np.savez(dst, **result)
