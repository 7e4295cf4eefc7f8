"""Chains of 20000 nested containers and models of thousands of layers: built, run,
trained, refused as cycles and released, all on a small thread stack."""

import gc

import brevix
import numpy as np
from support import nested_chain, run_on_small_stack

f32 = np.float32


def check_chain():
    # A chain of nested containers ending in a leaky unit and a dense layer,
    # held by Python only at its two ends.
    outer, bottom = nested_chain(20000)
    bottom.add(brevix.LeakyReLULayer(0.5))
    dense = brevix.DenseLayer(2, 1)
    bottom.add(dense)
    model = brevix.Model()
    model.add(outer)
    model.compile(brevix.SGD(0.05), brevix.MSELoss())
    X = np.array([[1.0, -2.0], [0.5, 0.25], [-1.0, 3.0]], dtype=f32)

    def reference():
        h = np.where(X > 0, X, f32(0.5) * X)
        return h @ dense.get_weights() + dense.get_bias()

    np.testing.assert_allclose(model.predict(X), reference(), rtol=1e-6)
    model.fit(X, X[:, :1], epochs=3, batch_size=2, verbose=False)
    np.testing.assert_allclose(model.predict(X), reference(), rtol=1e-6)
    try:
        bottom.add(outer)
        raise AssertionError("a cycle through 20000 levels was accepted")
    except ValueError:
        pass
    holder = brevix.Sequential()
    holder.add(outer)
    holder.add(outer)
    del model, outer, bottom, holder
    gc.collect()


def rectified_between(X, first, last):
    """Two dense layers with a rectifier between them."""
    return np.maximum(X @ first.get_weights() + first.get_bias(), 0) @ last.get_weights() + last.get_bias()


def check_long_models():
    X = np.random.default_rng(0).normal(size=(4, 3)).astype(f32)
    # 2500 dense layers, each followed by a rectifier.
    model = brevix.Model()
    dense = []
    for _ in range(2500):
        dense.append(brevix.DenseLayer(3, 3))
        model.add(dense[-1])
        model.add(brevix.ReLULayer())
    model.compile(brevix.Adam(1e-3), brevix.MSELoss())
    h = X.astype(np.float64)
    for layer in dense:
        h = np.maximum(h @ layer.get_weights() + layer.get_bias(), 0)
    np.testing.assert_allclose(model.predict(X), h, rtol=1e-4, atol=1e-6)
    model.fit(X, X, epochs=2, batch_size=2, verbose=False)
    assert np.isfinite(model.predict(X)).all()
    # 4998 activations between two dense layers: after the first rectifier the
    # leaky units pass everything through, so the output stays far from zero.
    model = brevix.Model()
    first, last = brevix.DenseLayer(3, 3), brevix.DenseLayer(3, 2)
    model.add(first)
    for _ in range(2499):
        model.add(brevix.ReLULayer())
        model.add(brevix.LeakyReLULayer(0.9))
    model.add(last)
    model.compile(brevix.SGD(0.01), brevix.MSELoss())
    np.testing.assert_allclose(model.predict(X), rectified_between(X, first, last), rtol=1e-5, atol=1e-6)
    model.fit(X, X[:, :2], epochs=2, batch_size=3, verbose=False)
    np.testing.assert_allclose(model.predict(X), rectified_between(X, first, last), rtol=1e-5, atol=1e-6)
    del model, dense, first, last
    gc.collect()


def check_chain_held_by_python():
    # Every level also held from Python, released innermost first and outermost first.
    for order in (1, -1):
        levels = [brevix.Sequential()]
        for _ in range(20000):
            levels.append(brevix.Sequential())
            levels[-2].add(levels[-1])
        levels[-1].add(brevix.ReLULayer())
        model = brevix.Model()
        model.add(levels[0])
        assert model.predict(np.array([[-1.0, 2.0]], dtype=f32)).tolist() == [[0.0, 2.0]]
        del model
        while levels:
            levels.pop(0 if order == 1 else -1)


def check_all():
    check_chain()
    check_long_models()
    check_chain_held_by_python()


run_on_small_stack(check_all, 512 * 1024)
