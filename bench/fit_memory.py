"""Prints the peak resident memory before and after one epoch of fit on n samples of
d features and k classes, and the bytes of X and y: n, d and k are the arguments."""

import resource
import sys

import brevix
import numpy as np

n, d, k = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
X = rng.standard_normal((n, d), dtype=np.float32)
Y = np.eye(k, dtype=np.float32)[rng.integers(0, k, n)]
brevix.set_seed(0)
m = brevix.Model()
m.add(brevix.DenseLayer(d, 256))
m.add(brevix.ReLULayer())
m.add(brevix.DenseLayer(256, k))
m.compile(brevix.Adam(), brevix.SoftmaxCrossEntropyLoss())
m.fit(X[:64], Y[:64], epochs=1, verbose=False)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
m.fit(X, Y, epochs=1, batch_size=64, verbose=False)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before * 1024, after * 1024, X.nbytes + Y.nbytes)
