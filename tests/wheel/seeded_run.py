"""A small seeded training and prediction, for the installed wheel on real and emulated CPUs.

Prints one hash of every weight, bias and prediction it ends with. Small on purpose: it also
runs under qemu, which is slow. The first layer's depth crosses the products' block of 256
terms, and the softmax loss exercises the engine's own exponential and logarithm.
"""

import hashlib

import brevix
import numpy as np

brevix.set_seed(11)
layers = [
    brevix.DenseLayer(300, 48),
    brevix.ReLULayer(),
    brevix.DenseLayer(48, 20),
    brevix.LeakyReLULayer(0.1),
]
layers.append(brevix.DenseLayer(20, 5))
model = brevix.Model()
for layer in layers:
    model.add(layer)
model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(1e-4))

rng = np.random.default_rng(5)
X = rng.normal(size=(120, 300)).astype(np.float32)
y = np.eye(5, dtype=np.float32)[rng.integers(0, 5, size=120)]
model.fit(X, y, epochs=3, batch_size=40, verbose=False)

digest = hashlib.sha256()
for layer in layers:
    if isinstance(layer, brevix.DenseLayer):
        digest.update(layer.get_weights().tobytes())
        digest.update(layer.get_bias().tobytes())
digest.update(model.predict(X).tobytes())
print(digest.hexdigest()[:16])
