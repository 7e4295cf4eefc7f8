"""Sets each directed rounding mode on this thread with the C library's fesetround
(as another library might leave it) and prints, per mode, how many of 30 predictions,
how many weights of a newly built DenseLayer and whether a seeded fit differ from the
same under round-to-nearest; and whether the mode was still in force afterwards.

A line reads "<mode>: predictions 0/30, weights 0/N, fit same, mode kept". Run with
OMP_NUM_THREADS=2 so that the products are shared with a worker.
"""

import ctypes
import ctypes.util

import brevix
import numpy as np

libm = ctypes.CDLL(ctypes.util.find_library("m"))
# <fenv.h> on x86-64
MODES = {"toward zero": 0xC00, "downward": 0x400, "upward": 0x800}
TO_NEAREST = 0
PREDICTIONS = 30
# Made here, in round-to-nearest: NumPy's conversion of 1e-3 follows the caller's mode.
LEARNING_RATE = np.float32(1e-3)

rng = np.random.default_rng(9)
X = rng.normal(size=(400, 300)).astype(np.float32)
y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=400)]


def built():
    brevix.set_seed(4)
    first = brevix.DenseLayer(300, 256)
    model = brevix.Model()
    model.add(first)
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(256, 10))
    return model, first.get_weights()


def fitted():
    model, _ = built()
    # The softmax's exp and log come from the C library.
    model.compile(brevix.Adam(LEARNING_RATE), brevix.SoftmaxCrossEntropyLoss())
    model.fit(X, y, epochs=2, batch_size=100, verbose=False)
    return model.predict(X)


def thirds():
    """1/3 and -1/3 in the current mode: every directed mode rounds one of them
    differently from round-to-nearest."""
    return (np.array([1, -1], dtype=np.float32) / np.float32(3)).tobytes()


reference_model, reference_weights = built()
reference_prediction = reference_model.predict(X)
reference_fit = fitted()
nearest_thirds = thirds()

for name, mode in MODES.items():
    assert libm.fesetround(mode) == 0
    assert thirds() != nearest_thirds, "the mode did not take effect"
    predictions = sum(
        reference_model.predict(X).tobytes() != reference_prediction.tobytes() for _ in range(PREDICTIONS)
    )
    weights = int((built()[1].view(np.uint32) != reference_weights.view(np.uint32)).sum())
    fit = "same" if fitted().tobytes() == reference_fit.tobytes() else "differs"
    kept = "kept" if libm.fegetround() == mode else "lost"
    libm.fesetround(TO_NEAREST)
    print(
        f"{name}: predictions {predictions}/{PREDICTIONS}, weights {weights}/{reference_weights.size}, "
        f"fit {fit}, mode {kept}"
    )
