"""Trains a seeded network whose products are large enough to be split over
threads, and prints a hash of every weight and bias it ends with. The thread
count comes from OMP_NUM_THREADS, set by the test that runs this program."""

import hashlib

import brevix
import numpy as np

brevix.set_seed(7)
layers = [
    brevix.DenseLayer(300, 256),
    brevix.ReLULayer(),
    brevix.DenseLayer(256, 130),
    brevix.LeakyReLULayer(0.1),
    brevix.DenseLayer(130, 10),
]
model = brevix.Model()
for layer in layers:
    model.add(layer)
model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(1e-4))

rng = np.random.default_rng(3)
X = rng.normal(size=(700, 300)).astype(np.float32)
y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=700)]
model.fit(X, y, epochs=2, batch_size=100, verbose=False)

digest = hashlib.sha256()
for layer in layers:
    if isinstance(layer, brevix.DenseLayer):
        digest.update(np.ascontiguousarray(layer.get_weights()).tobytes())
        digest.update(np.ascontiguousarray(layer.get_bias()).tobytes())
digest.update(model.predict(X).tobytes())
print(digest.hexdigest())
