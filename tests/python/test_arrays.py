"""How NumPy arrays go in and come out."""

import brevix
import numpy as np
import pytest
from array_layouts import LAYOUTS


def small_model(seed=4, n_in=3):
    brevix.set_seed(seed)
    model = brevix.Model()
    model.add(brevix.DenseLayer(n_in, 4))
    model.add(brevix.LeakyReLULayer(0.1))
    model.add(brevix.DenseLayer(4, 2))
    model.compile(brevix.SGD(0.05), brevix.MSELoss())
    return model


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(9, 3))
    y = rng.normal(size=(9, 2))
    return X, y


def test_float64_input_is_rounded_to_float32(data):
    X, _ = data
    model = small_model()
    result = model.predict(X)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, model.predict(X.astype(np.float32)))


def test_one_dimensional_array_is_one_feature():
    x = np.array([-1.5, 0.0, 2.0, 3.25], dtype=np.float32)
    np.testing.assert_array_equal(brevix.Model().predict(x), x.reshape(4, 1))

    model = small_model(n_in=1)
    np.testing.assert_array_equal(model.predict(x), model.predict(x.reshape(4, 1)))


def test_three_dimensional_array_is_refused():
    with pytest.raises(TypeError):
        brevix.Model().predict(np.zeros((2, 2, 2), dtype=np.float32))
    model = small_model()
    X = np.zeros((2, 4, 3), dtype=np.float32)
    with pytest.raises(TypeError):
        model.fit(X, X[..., :2], epochs=1, verbose=False)


def taken_as_is(a):
    """Whether the engine can read a in place, without a copy."""
    if not isinstance(a, np.ndarray):
        return False
    return a.dtype == np.float32 and a.flags.c_contiguous and a.flags.aligned and a.flags.writeable


@pytest.mark.parametrize("layout", [name for name in LAYOUTS if name != "c"])
def test_layouts_act_like_contiguous_copies(layout, data):
    X, y = (a.astype(np.float32) for a in data)
    X_view, y_view = LAYOUTS[layout](X), LAYOUTS[layout](y)
    X_copy, y_copy = (np.ascontiguousarray(a, dtype=np.float32) for a in (X_view, y_view))
    assert not taken_as_is(X_view)

    model = small_model()
    np.testing.assert_array_equal(model.predict(X_view), model.predict(X_copy))

    trained_on_view = small_model()
    trained_on_view.fit(X_view, y_view, epochs=3, batch_size=4, verbose=False)
    trained_on_copy = small_model()
    trained_on_copy.fit(X_copy, y_copy, epochs=3, batch_size=4, verbose=False)
    np.testing.assert_array_equal(trained_on_view.predict(X_copy), trained_on_copy.predict(X_copy))


def test_fit_leaves_its_inputs_alone(data):
    X, y = (np.ascontiguousarray(a, dtype=np.float32) for a in data)
    X_before, y_before = X.copy(), y.copy()
    small_model().fit(X, y, epochs=3, batch_size=4, verbose=False)
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(y, y_before)


def test_model_without_layers_returns_input_as_float32(data):
    X, _ = data
    result = brevix.Model().predict(X)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, X.astype(np.float32))


@pytest.mark.parametrize("make", [brevix.Model, small_model], ids=["no-layers", "layers"])
def test_results_are_new_arrays(make):
    model = make()
    X = np.arange(12, dtype=np.float32).reshape(4, 3)
    first, second = model.predict(X), model.predict(X)
    for result in (first, second):
        assert result.dtype == np.float32
        assert result.flags.c_contiguous and result.flags.writeable
        # Not a view into another NumPy array (the engine's buffer is kept alive by a capsule).
        assert not isinstance(result.base, np.ndarray)
        assert not np.shares_memory(result, X)
    assert not np.shares_memory(first, second)

    kept = second.copy()
    first[...] = -1.0
    np.testing.assert_array_equal(second, kept)
    np.testing.assert_array_equal(X, np.arange(12, dtype=np.float32).reshape(4, 3))
