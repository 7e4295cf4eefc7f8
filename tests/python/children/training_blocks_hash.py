"""Trains a seeded network with AdamW on its schedules, clipping (whose norm sums a first
layer of 300 x 512 weights in several pieces), learning-rate factors, label smoothing and
validation data with restore_best, and prints a hash of every parameter it ends with. The
thread count and kernel variant come from the environment set by whoever runs it."""

import hashlib

import brevix
import numpy as np

brevix.set_seed(13)
layers = [brevix.DenseLayer(300, 512), brevix.ReLULayer(), brevix.DenseLayer(512, 5)]
model = brevix.Model()
for layer in layers:
    model.add(layer)
layers[0].set_lr_factor("bias", 0.1)
layers[2].set_lr_factor("weights", 0.5)
decay = brevix.FlatCosine(20)
model.compile(
    brevix.AdamW(
        2e-3, weight_decay=0.02, clip_norm=0.5, schedule=brevix.CosLog(20), weight_decay_schedule=decay
    ),
    brevix.SoftmaxCrossEntropyLoss(label_smoothing=0.1),
    brevix.L2Regularizer(1e-4),
)
rng = np.random.default_rng(3)
X = rng.normal(size=(500, 300)).astype(np.float32)
y = np.eye(5, dtype=np.float32)[rng.integers(0, 5, size=500)]
model.fit(
    X[:400],
    y[:400],
    epochs=4,
    batch_size=100,
    verbose=False,
    validation_data=(X[400:], y[400:]),
    restore_best=True,
)

digest = hashlib.sha256()
for layer in layers[::2]:
    digest.update(layer.get_weights().tobytes())
    digest.update(layer.get_bias().tobytes())
digest.update(np.array(model.validation_losses(), dtype=np.float32).tobytes())
print(digest.hexdigest()[:16])
