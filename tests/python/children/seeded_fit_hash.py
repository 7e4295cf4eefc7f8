"""Trains a seeded network and prints a hash of every weight and bias it ends
with and of its prediction. The thread count and kernel variant come from the
environment set by whoever runs it.

By default the products are large enough to be split over threads. With the
argument `small`, a run small enough for an emulated CPU (the test command gives
it to the installed wheel under qemu): its first layer's depth still crosses the
products' block of 256 terms, and the softmax loss still exercises the engine's
own exponential and logarithm."""

import hashlib
import sys

import brevix
import numpy as np

# seed, hidden widths, classes, data seed, rows, passes, batch size
RUNS = {
    "threaded": (7, (256, 130), 10, 3, 700, 2, 100),
    "small": (11, (48, 20), 5, 5, 120, 3, 40),
}
seed, (first, second), classes, data_seed, rows, epochs, batch_size = RUNS[(sys.argv[1:] or ["threaded"])[0]]

brevix.set_seed(seed)
layers = [
    brevix.DenseLayer(300, first),
    brevix.ReLULayer(),
    brevix.DenseLayer(first, second),
    brevix.LeakyReLULayer(0.1),
    brevix.DenseLayer(second, classes),
]
model = brevix.Model()
for layer in layers:
    model.add(layer)
model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(1e-4))

rng = np.random.default_rng(data_seed)
X = rng.normal(size=(rows, 300)).astype(np.float32)
y = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, size=rows)]
model.fit(X, y, epochs=epochs, batch_size=batch_size, verbose=False)

digest = hashlib.sha256()
for layer in layers:
    if isinstance(layer, brevix.DenseLayer):
        digest.update(layer.get_weights().tobytes())
        digest.update(layer.get_bias().tobytes())
digest.update(model.predict(X).tobytes())
print(digest.hexdigest()[:16])
