"""Prints Model.loss_and_gradients of a seeded network on a few thousand weighted rows: the
loss's exact value, then a hash of every gradient. The thread count and kernel variant come
from the environment set by whoever runs it.

Its products are large enough to be split over threads, and its rows span several of the
blocks loss_and_gradients works through, the last one short."""

import hashlib

import brevix
import numpy as np

brevix.set_seed(12)
shared = brevix.DenseLayer(96, 96)
inner = brevix.Sequential()
inner.add(shared)
inner.add(brevix.LeakyReLULayer(0.1))
model = brevix.Model()
for layer in (brevix.DenseLayer(64, 96), brevix.ReLULayer(), inner, shared, brevix.DenseLayer(96, 3)):
    model.add(layer)
model.compile(brevix.SGD(), brevix.BinaryCrossEntropyLoss(), brevix.L2Regularizer(1e-3, per_sample=True))

rng = np.random.default_rng(13)
X = rng.normal(size=(2500, 64)).astype(np.float32)
y = (rng.random(size=(2500, 3)) < 0.4).astype(np.float32)
loss, gradients = model.loss_and_gradients(X, y, sample_weight=rng.uniform(0.0, 2.0, size=2500))

digest = hashlib.sha256()
for _, weights, bias in gradients:
    digest.update(weights.tobytes())
    digest.update(bias.tobytes())
print(float(loss).hex(), digest.hexdigest()[:16])
