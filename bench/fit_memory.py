"""Prints, as JSON, how far resident memory rose above its level before one pass of
fit on the W2 network over `samples` rows (the argument), and the bytes of X and y.

The data is drawn straight into float32 arrays, so no larger temporary raises the peak
before fit starts; the kernel's high-water mark is reset just before fit where Linux allows.
"""

import json
import resource
import sys
from pathlib import Path

import numpy as np
from peers import W2, brevix_model

STATUS = Path("/proc/self/status")


def status_bytes(field):
    for line in STATUS.read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise LookupError(field)


def reset_peak():
    """Resets the high-water mark to the current resident size; False where the kernel refuses."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


samples = int(sys.argv[1])
features, classes = W2.sizes[0], W2.sizes[-1]
rng = np.random.default_rng(0)
X = rng.standard_normal((samples, features), dtype=np.float32)
Y = np.eye(classes, dtype=np.float32)[rng.integers(0, classes, samples)]
model, _ = brevix_model(W2.sizes, W2.optimizer, W2.loss, W2.lr)
model.fit(X[: W2.batch], Y[: W2.batch], epochs=1, batch_size=W2.batch, verbose=False)  # workspaces exist

exact = reset_peak()
before = status_bytes("VmRSS") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
model.fit(X, Y, epochs=1, batch_size=W2.batch, verbose=False)
after = status_bytes("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(dict(growth=after - before, data=X.nbytes + Y.nbytes, exact_peak=exact)))
