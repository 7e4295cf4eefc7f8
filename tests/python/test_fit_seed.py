"""Model.fit(seed=): a fit whose every draw comes from its seed, never from the shared generator."""

import threading

import brevix
import numpy as np
import pytest


def _network(ntk: bool) -> brevix.Model:
    # Built from fixed parameters, so that only the fit draws.
    model = brevix.Model()
    rng = np.random.default_rng(0)
    if ntk:
        ntk_layer = brevix.NTKDenseLayer.__new__(brevix.NTKDenseLayer)
        weights = rng.standard_normal((4, 8)).astype("<f4")
        ntk_layer.__setstate__((1, False, (4, 8, weights.tobytes()), (1, 8, np.zeros(8, "<f4").tobytes())))
        model.add(ntk_layer)
    else:
        model.add(brevix.DenseLayer.from_parameters(rng.uniform(-1, 1, (4, 8)), rng.uniform(-1, 1, (1, 8))))
    model.add(brevix.ReLULayer())
    model.add(brevix.DropoutLayer(0.5))
    model.add(brevix.DenseLayer.from_parameters(rng.uniform(-1, 1, (8, 1)), np.zeros((1, 1))))
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    return model


def _data():
    rng = np.random.default_rng(1)
    X = rng.standard_normal((50, 4)).astype(np.float32)
    return X, (X[:, :1] * 2 - X[:, 1:2]).astype(np.float32)


def _fitted(ntk: bool, seed: int, shuffle: bool = True, draw_meanwhile: bool = False) -> np.ndarray:
    X, y = _data()
    model = _network(ntk)
    stop = threading.Event()

    def draw() -> None:
        while not stop.is_set():
            brevix.set_seed(7)
            brevix.DenseLayer(16, 16)

    other = threading.Thread(target=draw)
    if draw_meanwhile:
        other.start()
    try:
        model.fit(X, y, 3, batch_size=8, verbose=False, shuffle=shuffle, seed=seed)
    finally:
        stop.set()
        if draw_meanwhile:
            other.join()
    return model.predict(X)


@pytest.mark.parametrize("ntk", [False, True], ids=["dense", "ntk"])
def test_a_seeded_fit_repeats_whatever_the_shared_generator_gives(ntk):
    brevix.set_seed(1)
    first = _fitted(ntk, seed=2**64 - 1)
    brevix.set_seed(2)
    assert np.array_equal(_fitted(ntk, seed=2**64 - 1), first)
    assert np.array_equal(_fitted(ntk, seed=2**64 - 1, draw_meanwhile=True), first)
    # The seed takes effect, its high half too.
    assert not np.array_equal(_fitted(ntk, seed=2**32 - 1), first)
    assert not np.array_equal(_fitted(ntk, seed=5), _fitted(ntk, seed=5 + 2**32))


def test_a_seeded_fit_draws_nothing_from_the_shared_generator():
    brevix.set_seed(3)
    expected = brevix.DenseLayer(3, 3).get_weights()
    brevix.set_seed(3)
    _fitted(ntk=True, seed=5)
    assert np.array_equal(brevix.DenseLayer(3, 3).get_weights(), expected)


@pytest.mark.parametrize(
    ("seed", "error", "message"),
    [
        (-1, ValueError, r"Model.fit\(\): seed must be an int in 0 ... 18446744073709551615, got -1"),
        (2**64, ValueError, "got 18446744073709551616"),
        (True, TypeError, "got bool"),
        (1.0, TypeError, "got float"),
    ],
)
def test_refused_seeds(seed, error, message):
    X, y = _data()
    model = _network(ntk=False)
    with pytest.raises(error, match=message):
        model.fit(X, y, 1, verbose=False, seed=seed)
