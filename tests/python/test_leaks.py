"""Repeated use leaves memory where it was: every object, tape, converted array and
refused call gives back what it took.

Each workload runs in a fresh interpreter so that nothing else the test run did is
in the numbers: a warm-up first lets the allocator, NumPy's caches and the engine's
threads settle, then resident memory is read before and after a thousand more
rounds. A layer, an optimizer's state, a tape or a converted copy of the data
is tens of kilobytes here, so losing any one of them a round adds far more than
the slack.
"""

import pytest

SLACK = 4 * 2**20  # bytes: allocator noise, never a thousand lost rounds

HARNESS = """
import gc, os
import brevix
import numpy as np

PAGE = os.sysconf("SC_PAGE_SIZE")
f32 = np.float32


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


rng = np.random.default_rng(0)
X = rng.normal(size=(96, 64)).astype(f32)
labels = np.eye(8, dtype=f32)[rng.integers(0, 8, size=96)]
X64 = X.astype(np.float64)  # converted on every call
ALLOWED = (TypeError, ValueError, MemoryError, RuntimeError)


def refused(call):
    try:
        call()
    except ALLOWED:
        return
    raise AssertionError("went through")


{workload}

for i in range(200):
    round_(i)
gc.collect()
before = resident()
for i in range(1000):
    round_(i)
gc.collect()
print(resident() - before)
"""

WORKLOADS = {
    "train-and-predict": """
def round_(i):
    model = brevix.Model()
    hidden = brevix.Sequential()
    hidden.add(brevix.DenseLayer(64, 128))
    hidden.add(brevix.LeakyReLULayer(0.1))
    model.add(hidden)
    model.add(brevix.DenseLayer(128, 8))
    optimizer = brevix.Adam(1e-3) if i % 2 else brevix.SGD(0.01)
    loss = brevix.SoftmaxCrossEntropyLoss() if i % 3 else brevix.MSELoss()
    model.compile(optimizer, loss, brevix.L2Regularizer(1e-4))
    model.fit(X, labels, epochs=2, batch_size=32, verbose=False)
    model.predict(X64)
    model.predict(X[::-1])
    model.add(brevix.ReLULayer())  # after compile: the optimizer is handed the list again
""",
    "refused-calls": """
brevix.set_seed(1)
model = brevix.Model()
model.add(brevix.DenseLayer(64, 128))
model.add(brevix.DenseLayer(128, 8))
model.compile(brevix.Adam(1e-3), brevix.MSELoss())
softmax = brevix.Model()
softmax.add(brevix.DenseLayer(64, 0))
softmax.compile(brevix.SGD(), brevix.SoftmaxCrossEntropyLoss())
uncompiled = brevix.Model()
looped = brevix.Sequential()
looped.add(brevix.ReLULayer())


def round_(i):
    refused(lambda: model.fit(X64, labels[:, :7], epochs=1, verbose=False))  # y too narrow
    refused(lambda: model.fit(X64[:, :63], labels, epochs=1, verbose=False))  # X too narrow
    refused(lambda: model.fit(X64, labels[:90], epochs=1, verbose=False))
    refused(lambda: model.fit(X64, labels, epochs=1, batch_size=0, verbose=False))
    refused(lambda: model.predict(X64[:, :10]))
    refused(lambda: model.predict(X64[None]))
    refused(lambda: model.predict(np.array([["x"] * 64], dtype=object)))
    refused(lambda: softmax.fit(X64, np.zeros((96, 0)), epochs=1, verbose=False))
    refused(lambda: uncompiled.fit(X64, labels, epochs=1, verbose=False))
    refused(lambda: brevix.DenseLayer(50000, 50000))
    refused(lambda: brevix.DenseLayer(-1, 64))
    refused(lambda: looped.add(looped))
    refused(lambda: model.compile(None, brevix.MSELoss()))
    refused(lambda: model.add(None))
""",
    "structures": """
def round_(i):
    # A chain of nested containers ending in a layer that a second container
    # shares, owned by a model; Python drops its references in one order or the
    # other, so the containers are released from either end.
    outer = brevix.Sequential()
    current = outer
    for _ in range(50):
        inner = brevix.Sequential()
        current.add(inner)
        current = inner
    shared = brevix.DenseLayer(64, 64)
    current.add(shared)
    side = brevix.Sequential()
    side.add(shared)
    model = brevix.Model()
    model.add(outer)
    model.add(side)
    model.predict(X[:4])
    del current, inner, shared
    if i % 2:
        del model, outer, side
    else:
        del side, outer, model
""",
}


@pytest.mark.parametrize("workload", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_resident_memory_stays_flat(workload, run_child):
    result = run_child(HARNESS.format(workload=workload))
    growth = int(result.stdout.decode().split()[-1])
    assert growth < SLACK, f"resident memory grew by {growth / 2**20:.1f} MiB over a thousand rounds"
