"""Trains a small network from a seed and writes its predictions' bytes, in hex."""

import sys

import brevix
import numpy as np


def train(seed):
    brevix.set_seed(seed)
    inner = brevix.Sequential()
    inner.add(brevix.DenseLayer(5, 16))
    inner.add(brevix.LeakyReLULayer(0.05))
    model = brevix.Model()
    model.add(inner)
    model.add(brevix.DenseLayer(16, 8))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(8, 3))
    model.compile(brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(0.001))
    rng = np.random.default_rng(1)
    X = rng.normal(size=(203, 5)).astype(np.float32)
    y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=203)]
    model.fit(X, y, epochs=12, batch_size=16, verbose=False)
    return model.predict(X)


if __name__ == "__main__":
    sys.stdout.write(train(int(sys.argv[1])).tobytes().hex())
