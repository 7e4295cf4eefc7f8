"""Sets limits on brevix's threads one after the other, through threadpoolctl and through
brevix itself, and prints one JSON line after each: the step, what threadpoolctl lists for
brevix (internal_api, user_api, num_threads, whether the file is brevix's, version),
brevix.get_num_threads(), and how many threads the process has beyond those it had before
brevix's first product, counted after a product large enough to share out.

    python thread_limits.py [threadpoolctl-first]

With the argument, threadpoolctl is imported before brevix, else after it."""

import contextlib
import json
import os
import sys

if sys.argv[1:] == ["threadpoolctl-first"]:
    import threadpoolctl

import brevix  # noqa: E402
import numpy as np  # noqa: E402
import threadpoolctl  # noqa: E402, F811


def threads():
    return len(os.listdir("/proc/self/task"))


model = brevix.Model()
model.add(brevix.DenseLayer(500, 500))
X = np.ones((500, 500), dtype=np.float32)
before = threads()


def report(step):
    model.predict(X)
    listed = [
        [
            pool["internal_api"],
            pool["user_api"],
            pool["num_threads"],
            os.path.samefile(pool["filepath"], brevix.__file__),
            pool["version"],
        ]
        for pool in threadpoolctl.threadpool_info()
        if pool["internal_api"] == "brevix"
    ]
    print(json.dumps([step, listed, brevix.get_num_threads(), threads() - before]), flush=True)


STEPS = [
    ("default", contextlib.nullcontext),
    ("threadpool_limits(1)", lambda: threadpoolctl.threadpool_limits(1)),
    ("after threadpool_limits(1)", contextlib.nullcontext),
    (
        "threadpool_limits(2, user_api='openmp')",
        lambda: threadpoolctl.threadpool_limits(2, user_api="openmp"),
    ),
    ("threadpool_limits(1, user_api='blas')", lambda: threadpoolctl.threadpool_limits(1, user_api="blas")),
    ("set_num_threads(2)", lambda: contextlib.nullcontext(brevix.set_num_threads(2))),
]
for step, limit in STEPS:
    with limit():
        report(step)
