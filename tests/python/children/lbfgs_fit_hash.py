"""Prints a hash of the parameters a seeded L-BFGS fit of brevix_sklearn ends with. The BLAS
thread count comes from the environment set by whoever runs it, or from the worker process that
calls fit_hash.

The network has tens of thousands of parameters, enough for BLAS to split L-BFGS-B's vector sums
over threads, and the fit runs long enough for a last-bit difference in them to reach the float32
parameters."""

import hashlib
import warnings

import numpy as np
from brevix_sklearn import MLPClassifier


def fit_hash():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 50))
    y = rng.integers(0, 3, size=400)
    estimator = MLPClassifier((400,), solver="lbfgs", max_iter=150, tol=0.0, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # it stops at max_iter, unconverged
        estimator.fit(X, y)
    digest = hashlib.sha256()
    for array in estimator.coefs_ + estimator.intercepts_:
        digest.update(array.tobytes())
    return f"{digest.hexdigest()[:16]} after {estimator.n_iter_} iterations"


if __name__ == "__main__":
    print(fit_hash())
