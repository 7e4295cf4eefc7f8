"""Prints `name outcome` for each call on shapes past the engine's size limit: `ok` or
the name of the exception it raised."""

import brevix
import numpy as np
from support import huge_zero_pages

HUGE = huge_zero_pages()
model = brevix.Model()
model.add(brevix.DenseLayer(1, 1))
model.compile(brevix.SGD(), brevix.MSELoss())


def fit(X, y):
    model.fit(X, y, epochs=1, verbose=False)


CASES = {
    "dense-50000x50000": lambda: brevix.DenseLayer(50000, 50000),
    "dense-46341x46341": lambda: brevix.DenseLayer(46341, 46341),
    "dense-tall": lambda: brevix.DenseLayer(2**31 - 1, 2),
    "dense-wide": lambda: brevix.DenseLayer(2, 2**30),
    "dense-negative-in": lambda: brevix.DenseLayer(-1, 3),
    "dense-negative-out": lambda: brevix.DenseLayer(3, -1),
    "dense-negative-both": lambda: brevix.DenseLayer(-5, -5),
    "dense-largest-empty": lambda: brevix.DenseLayer(2**31 - 1, 0),
    "predict-rows": lambda: model.predict(HUGE.reshape(2**31, 1)),
    "predict-columns": lambda: model.predict(HUGE.reshape(1, 2**31)),
    "predict-vector": lambda: model.predict(HUGE),
    "predict-no-layers": lambda: brevix.Model().predict(HUGE.reshape(2**16, 2**15)),
    # No elements, but a width past what an int holds.
    "predict-empty-wide": lambda: model.predict(np.empty((0, 2**32), np.float32)),
    "predict-no-layers-empty-wide": lambda: brevix.Model().predict(np.empty((0, 2**32 + 5), np.float32)),
    "fit-rows": lambda: fit(HUGE.reshape(2**31, 1), HUGE.reshape(2**31, 1)),
    "fit-target": lambda: fit(HUGE[: 2**30].reshape(2**30, 1), HUGE.reshape(2**30, 2)),
    "fit-rows-differ": lambda: fit(HUGE.reshape(2**31, 1), HUGE[:2].reshape(2, 1)),
}

for name, call in CASES.items():
    try:
        call()
        outcome = "ok"
    except Exception as error:
        outcome = type(error).__name__
    print(name, outcome, flush=True)
