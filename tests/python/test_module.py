"""The module object itself and set_seed."""

import brevix
import pytest

CLASSES = {
    "Layer",
    "Loss",
    "MSELoss",
    "SoftmaxCrossEntropyLoss",
    "Regularizer",
    "L2Regularizer",
    "Optimizer",
    "SGD",
    "Adam",
    "DenseLayer",
    "ReLULayer",
    "LeakyReLULayer",
    "Sequential",
    "Model",
}


def test_docstring():
    assert brevix.__doc__ == "C++ Core Engine for Brevane"


def test_public_names():
    public = {name for name in vars(brevix) if not (name.startswith("__") and name.endswith("__"))}
    assert public == CLASSES | {"set_seed"}
    assert all(isinstance(getattr(brevix, name), type) for name in CLASSES)


def test_set_seed_documented():
    assert "Seed Brevane's shared random number generator." in brevix.set_seed.__doc__


@pytest.mark.parametrize("seed", [0, 1, 2**31, 4294967295])
def test_set_seed_accepts_every_32_bit_value(seed, mt):
    brevix.set_seed(seed)
    assert brevix.DenseLayer(2, 3).get_weights().tobytes() == mt(seed).glorot(2, 3).tobytes()


@pytest.mark.parametrize("bad", [-1, 4294967296, 1.5, "1"])
def test_set_seed_rejects_and_leaves_generator(bad):
    brevix.set_seed(3)
    expected = brevix.DenseLayer(4, 5).get_weights()

    brevix.set_seed(3)
    with pytest.raises(TypeError):
        brevix.set_seed(bad)
    assert brevix.DenseLayer(4, 5).get_weights().tobytes() == expected.tobytes()
