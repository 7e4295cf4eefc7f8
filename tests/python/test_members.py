"""Networks can be walked from Python: containers list their members as the objects
themselves, and a leaky ReLU reads its slope back."""

import brevix
import numpy as np
import pytest


def test_members_come_back_in_order_as_the_same_objects():
    shared = brevix.DenseLayer(3, 3)
    leaky = brevix.LeakyReLULayer(0.2)
    inner = brevix.Sequential()
    for layer in (shared, leaky, shared):
        inner.add(layer)
    relu = brevix.ReLULayer()
    model = brevix.Model()
    for layer in (inner, relu, inner, shared):
        model.add(layer)

    top = model.get_layers()
    assert [type(layer) for layer in top] == [
        brevix.Sequential,
        brevix.ReLULayer,
        brevix.Sequential,
        brevix.DenseLayer,
    ]
    assert top[0] is inner and top[1] is relu and top[2] is inner and top[3] is shared
    members = inner.get_layers()
    assert members[0] is shared and members[1] is leaky and members[2] is shared


def test_a_layer_held_only_by_its_containers_is_one_object_at_every_place():
    inner = brevix.Sequential()
    inner.add(brevix.DenseLayer(2, 2))
    model = brevix.Model()
    model.add(inner)
    model.add(inner)
    first, second = model.get_layers()
    assert first is second
    assert first.get_layers()[0] is second.get_layers()[0]


@pytest.mark.parametrize("container", [brevix.Model, brevix.Sequential])
def test_the_list_is_a_new_list_each_time(container):
    holder = container()
    assert holder.get_layers() == []
    holder.add(brevix.ReLULayer())
    listed = holder.get_layers()
    listed.append(brevix.ReLULayer())
    listed.clear()
    assert len(holder.get_layers()) == 1
    assert holder.get_layers() is not holder.get_layers()


def test_the_walk_sees_what_predict_runs():
    """A NumPy forward pass built only from what the walk reads gives predict's values."""
    brevix.set_seed(3)
    inner = brevix.Sequential()
    inner.add(brevix.DenseLayer(4, 5))
    inner.add(brevix.LeakyReLULayer(0.3))
    model = brevix.Model()
    model.add(inner)
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(5, 2))
    X = np.random.default_rng(0).normal(size=(6, 4)).astype(np.float32)

    def forward(layers, values):
        for layer in layers:
            if isinstance(layer, brevix.Sequential):
                values = forward(layer.get_layers(), values)
            elif isinstance(layer, brevix.DenseLayer):
                values = values @ layer.get_weights().astype(np.float64) + layer.get_bias()
            elif isinstance(layer, brevix.LeakyReLULayer):
                values = np.where(values > 0, values, layer.get_alpha() * values)
            else:
                values = np.maximum(values, 0)
        return values

    np.testing.assert_allclose(
        model.predict(X), forward(model.get_layers(), X.astype(np.float64)), rtol=1e-5, atol=1e-6
    )


@pytest.mark.parametrize(
    "make, slope",
    [
        (lambda: brevix.LeakyReLULayer(), np.float32(0.01)),
        (lambda: brevix.LeakyReLULayer(alpha=0.2), np.float32(0.2)),
        (lambda: brevix.LeakyReLULayer(1), 1.0),
        (lambda: brevix.LeakyReLULayer(-0.5), -0.5),
    ],
)
def test_the_slope_reads_back_as_its_float32_value(make, slope):
    alpha = make().get_alpha()
    assert type(alpha) is float
    assert alpha == float(slope)
