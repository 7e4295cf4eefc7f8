"""Fits a seeded TabularClassifier of the recipe named on the command line on a fixed table and
prints the SHA-256 of its predict_proba bytes, for the test that fits repeat in any process.

    python tabular_fit_hash.py RECIPE
"""

import hashlib
import sys

import numpy as np
from brevix_sklearn import TabularClassifier
from sklearn.datasets import load_wine


def main():
    X, y = load_wine(return_X_y=True)
    model = TabularClassifier(sys.argv[1], n_blocks=1, d_block=8, max_epochs=6, random_state=0).fit(X, y)
    print(hashlib.sha256(np.ascontiguousarray(model.predict_proba(X)).tobytes()).hexdigest())


if __name__ == "__main__":
    main()
