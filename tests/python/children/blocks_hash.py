"""Prints a hash of what a seeded fit of a network holding every block of tabular networks ends
with (its predictions, and loss_and_gradients in both passes). The thread count and kernel variant
come from the environment set by whoever runs it.

Its batches and widths are large enough for every block's passes to be cut into pieces and shared
out between threads, and for loss_and_gradients to take its rows in several blocks."""

import hashlib

import brevix
import numpy as np

brevix.set_seed(31)
block = brevix.Sequential()
for layer in (
    brevix.BatchNormLayer(128),
    brevix.DenseLayer(128, 256),
    brevix.ReLULayer(),
    brevix.DropoutLayer(0.1),
    brevix.DenseLayer(256, 128),
):
    block.add(layer)
model = brevix.Model()
for layer in (
    brevix.DenseLayer(32, 128),
    brevix.Residual(block),
    brevix.LayerNormLayer(128),
    brevix.DropoutLayer(0.3),
    brevix.BatchNormLayer(128),
    brevix.ReLULayer(),
    brevix.DenseLayer(128, 3),
):
    model.add(layer)
model.compile(brevix.Adam(0.001), brevix.SoftmaxCrossEntropyLoss())

rng = np.random.default_rng(32)
X = rng.normal(size=(2500, 32)).astype(np.float32)
y = np.eye(3, dtype=np.float32)[rng.integers(0, 3, size=2500)]
model.fit(X, y, epochs=2, batch_size=512, verbose=False)

digest = hashlib.sha256(model.predict(X).tobytes())
for training in (False, True):
    loss, gradients = model.loss_and_gradients(X, y, training=training, seed=5 if training else None)
    digest.update(np.float64(loss).tobytes())
    for _, *arrays in gradients:
        for array in arrays:
            digest.update(array.tobytes())
print(digest.hexdigest()[:16])
