"""fit, loss_and_gradients and predict let other Python threads run while they compute."""

import sys
import threading
import time

import brevix
import numpy as np
import pytest


@pytest.fixture
def counting_thread():
    """A thread that increments a counter and yields the interpreter lock after each step.

    The forced switch interval is made very long while it runs, so the lock only
    changes hands when a thread gives it up: read before and after a call, the
    counter can move only if the call itself released the lock.
    """
    state = {"count": 0}
    stop = threading.Event()
    started = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            state["count"] += 1
            time.sleep(1e-4)  # gives the lock back so the caller can resume

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=spin, daemon=True)
    thread.start()
    started.wait()
    try:
        yield lambda: state["count"]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


def big_model():
    brevix.set_seed(21)
    model = brevix.Model()
    model.add(brevix.DenseLayer(128, 256))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(256, 128))
    model.compile(brevix.Adam(), brevix.MSELoss())
    X = np.random.default_rng(0).normal(size=(4000, 128)).astype(np.float32)
    return model, X


def test_fit_releases_the_lock(counting_thread):
    model, X = big_model()
    before = counting_thread()
    model.fit(X, X, epochs=2, batch_size=500, verbose=False)
    assert counting_thread() > before


def test_loss_and_gradients_releases_the_lock(counting_thread):
    model, X = big_model()
    before = counting_thread()
    model.loss_and_gradients(X, X)
    assert counting_thread() > before


def test_predict_releases_the_lock(counting_thread):
    model, X = big_model()
    X = np.tile(X, (5, 1))
    before = counting_thread()
    model.predict(X)
    assert counting_thread() > before
