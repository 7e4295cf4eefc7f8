"""Forks this process FORKS times while one thread is inside a long fit (its
shuffles hold the generator most of the time) and another predicts over and over.
Every child seeds, builds and fits a network large enough to share its products
over threads, and checks what it can use: the model being trained at the fork is
refused with a RuntimeError naming the fork, the one being read is free.

Prints "hung H/FORKS, failed F/FORKS" (a child still running after CHILD_LIMIT
seconds is killed and counts as hung) and exits non-zero unless both are 0.
"""

import hashlib
import os
import signal
import sys
import threading
import time

import brevix
import numpy as np

FORKS = 20
CHILD_LIMIT = 30.0


def seeded_fit_digest():
    brevix.set_seed(11)
    model = brevix.Model()
    model.add(brevix.DenseLayer(300, 256))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(256, 10))
    model.compile(brevix.Adam(1e-3), brevix.MSELoss())
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 300)).astype(np.float32)
    y = rng.normal(size=(400, 10)).astype(np.float32)
    model.fit(X, y, epochs=2, batch_size=100, verbose=False)
    return hashlib.sha256(model.predict(X).tobytes()).hexdigest()


def small_model():
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 4))
    model.add(brevix.DenseLayer(4, 1))
    model.compile(brevix.SGD(0.01), brevix.MSELoss())
    return model


def child(expected, trained, read, X_small):
    """Exit status 0 when everything the child may use works and the torn model is refused."""
    problems = []
    if seeded_fit_digest() != expected:
        problems.append("seeded fit gave other bits")
    try:
        trained.predict(X_small)
        problems.append("the model being trained at the fork was not refused")
    except RuntimeError as error:
        if "forked" not in str(error):
            problems.append(f"refusal does not name the fork: {error}")
    try:
        read.fit(X_small, np.zeros((len(X_small), 1), dtype=np.float32), epochs=1, verbose=False)
        read.predict(X_small)
    except Exception as error:
        problems.append(f"the model being read at the fork: {error!r}")
    if problems:
        sys.stderr.write("; ".join(problems) + "\n")
    return 1 if problems else 0


def main():
    expected = seeded_fit_digest()
    rng = np.random.default_rng(0)
    # Many rows and a tiny network: each pass is mostly its shuffle.
    X_long = rng.normal(size=(200_000, 2)).astype(np.float32)
    y_long = rng.normal(size=(200_000, 1)).astype(np.float32)
    X_small = X_long[:64]
    trained, read = small_model(), small_model()
    fitting = threading.Event()
    stop = threading.Event()

    def fit_long():
        fitting.set()
        trained.fit(X_long, y_long, epochs=100_000, batch_size=50_000, tol=-1.0, verbose=False)

    def predict_repeatedly():
        while not stop.is_set():
            read.predict(X_small)

    threading.Thread(target=fit_long, daemon=True).start()
    threading.Thread(target=predict_repeatedly, daemon=True).start()
    fitting.wait()
    time.sleep(0.05)

    children = []
    for _ in range(FORKS):
        time.sleep(np.random.default_rng().uniform(0.001, 0.02))
        pid = os.fork()
        if pid == 0:
            os._exit(child(expected, trained, read, X_small))
        children.append(pid)
    stop.set()

    hung = failed = 0
    deadline = time.monotonic() + CHILD_LIMIT
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failed += os.waitstatus_to_exitcode(status) != 0
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.01)
    print(f"hung {hung}/{FORKS}, failed {failed}/{FORKS}")
    # The long fit is still running: leave without waiting for it.
    sys.stdout.flush()
    os._exit(1 if hung or failed else 0)


main()
