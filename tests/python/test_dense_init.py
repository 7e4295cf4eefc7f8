"""DenseLayer's initial parameters, checked bit for bit against the tests' own generator."""

import brevix
import numpy as np
import pytest


def same_bits(actual, expected):
    assert actual.dtype == np.float32
    assert actual.shape == expected.shape
    assert actual.tobytes() == expected.astype(np.float32).tobytes()


@pytest.mark.parametrize("seed", [0, 42, 2024, 4294967295])
def test_consecutive_layers_follow_the_generator(seed, mt):
    shapes = [(3, 4), (4, 1), (7, 5), (1, 9)]
    brevix.set_seed(seed)
    layers = [brevix.DenseLayer(*shape) for shape in shapes]

    gen = mt(seed)
    for layer, shape in zip(layers, shapes):
        same_bits(layer.get_weights(), gen.glorot(*shape))
        same_bits(layer.get_bias(), np.zeros((1, shape[1])))


@pytest.mark.parametrize("shape, limit", [((3, 3), 1.0), ((2, 1), 1.4142135381698608)])
def test_limit(shape, limit, mt):
    brevix.set_seed(5)
    weights = brevix.DenseLayer(*shape).get_weights()

    gen = mt(5)
    draws = np.array([gen.draw() for _ in range(shape[0] * shape[1])], dtype=np.uint32)
    low = np.float32(-limit)
    u = (draws >> 8).astype(np.float32) * np.float32(2.0**-24)
    same_bits(weights, (u * np.float32(2 * limit) + low).reshape(shape))
    # u lies in [0, 1 - 2**-24], so every weight lies in [-limit, limit).
    assert np.all(weights >= low) and np.all(weights < -low)


def test_large_layer_covers_the_range(mt):
    brevix.set_seed(11)
    weights = brevix.DenseLayer(100, 200).get_weights()
    same_bits(weights, mt(11).glorot(100, 200))
    limit = np.float32(np.sqrt(np.float32(6) / np.float32(300)))
    assert weights.min() < -0.99 * limit and weights.max() > 0.99 * limit


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
def test_zero_size_layers(shape, mt):
    brevix.set_seed(8)
    layer = brevix.DenseLayer(*shape)
    assert layer.get_weights().shape == shape
    same_bits(layer.get_bias(), np.zeros((1, shape[1])))
    # No weights, no draws: the next layer starts where a fresh seed does.
    same_bits(brevix.DenseLayer(2, 2).get_weights(), mt(8).glorot(2, 2))


def test_getters_return_independent_copies():
    brevix.set_seed(1)
    layer = brevix.DenseLayer(3, 2)
    weights, bias = layer.get_weights(), layer.get_bias()
    other_weights = layer.get_weights()
    kept_weights, kept_bias = weights.copy(), bias.copy()

    weights[...] = 7.0
    bias[...] = 9.0
    np.testing.assert_array_equal(other_weights, kept_weights)
    np.testing.assert_array_equal(layer.get_weights(), kept_weights)
    np.testing.assert_array_equal(layer.get_bias(), kept_bias)


def test_huge_layer_raises_memory_error():
    with pytest.raises(MemoryError):
        brevix.DenseLayer(50000, 50000)
