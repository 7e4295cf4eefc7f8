"""fit and predict on layers of every size, on a thread with a small stack."""

import brevix
import numpy as np
from support import run_on_small_stack


def train_every_size():
    for n in (64, 256, 512, 1024):
        model = brevix.Model()
        model.add(brevix.DenseLayer(n, n))
        model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(n, n))
        model.compile(brevix.Adam(), brevix.MSELoss())
        X = np.ones((1024, n), dtype=np.float32)
        model.predict(X)
        model.fit(X, X, epochs=1, batch_size=1024, verbose=False)


run_on_small_stack(train_every_size, 256 * 1024)
