"""Prints how many threads brevix starts for its products: the process's thread
count after a product large enough to share out, minus the count before it.
With an argument, first restricts the process to the first CPU it may use."""

import os
import sys

import numpy as np

if len(sys.argv) > 1:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import brevix  # noqa: E402  (after the affinity is set, as a user's program would)


def threads():
    return len(os.listdir("/proc/self/task"))


model = brevix.Model()
model.add(brevix.DenseLayer(500, 500))
X = np.ones((500, 500), dtype=np.float32)
before = threads()
model.predict(X)
print(threads() - before)
