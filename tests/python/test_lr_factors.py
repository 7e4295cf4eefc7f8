"""Learning-rate factors, one per parameter, set and read on every layer by parameter name:
what a fit does with them, their refusals, and how files, pickles and copies keep them (a
layer's state and a file gain them only when one is not 1)."""

import copy
import pickle

import brevix
import numpy as np
import pytest

f32 = np.float32


def test_every_layer_reads_its_parameters_factors_by_name():
    dense = brevix.DenseLayer(2, 3)
    assert dense.get_lr_factors() == {"weights": 1.0, "bias": 1.0}
    dense.set_lr_factor("bias", 0.1)
    dense.set_lr_factor("weights", 6.0)
    assert dense.get_lr_factors() == {"weights": 6.0, "bias": float(f32(0.1))}
    for layer in (brevix.ReLULayer(), brevix.Sequential()):
        assert layer.get_lr_factors() == {}


def test_a_factor_scales_its_parameters_steps_in_a_fit():
    """A bias at factor 0 stays as it was; weights at factor 0.5 move as at half the rate."""
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(30, 4)).astype(f32), rng.normal(size=(30, 2)).astype(f32)
    results = []
    for rate, factor in ((0.1, 0.5), (0.05, 1.0)):
        brevix.set_seed(1)
        layer = brevix.DenseLayer(4, 2)
        layer.set_lr_factor("weights", factor)
        layer.set_lr_factor("bias", 0.0)
        bias = layer.get_bias()
        model = brevix.Model()
        model.add(layer)
        model.compile(brevix.SGD(rate), brevix.MSELoss())
        model.fit(X, y, epochs=3, batch_size=10, verbose=False)
        assert np.array_equal(layer.get_bias(), bias)
        results.append(layer.get_weights())
    assert np.array_equal(*results)


@pytest.mark.parametrize(
    "layer, parameter, factor, error, message",
    [
        (
            brevix.DenseLayer(2, 2),
            "biases",
            0.5,
            ValueError,
            "DenseLayer has no parameter 'biases'; its parameters are 'weights' and 'bias'",
        ),
        (
            brevix.ReLULayer(),
            "mix",
            0.5,
            ValueError,
            "ReLULayer has no parameters unless parametric=True, which gives it 'mix'",
        ),
        (
            brevix.GELULayer(parametric=True),
            "alpha",
            0.5,
            ValueError,
            "GELULayer has no parameter 'alpha'; its parameters are 'mix'",
        ),
        (
            brevix.Sequential(),
            "weights",
            0.5,
            ValueError,
            "Sequential has no parameters; set the factors of its members' parameters",
        ),
        (
            brevix.DenseLayer(2, 2),
            "bias",
            -1.0,
            ValueError,
            "DenseLayer lr_factor must be finite and not negative as a float32, got -1.0",
        ),
        (
            brevix.DenseLayer(2, 2),
            "bias",
            float("nan"),
            ValueError,
            "DenseLayer lr_factor must be finite and not negative as a float32, got nan",
        ),
        (
            brevix.DenseLayer(2, 2),
            "bias",
            1e300,
            ValueError,
            "DenseLayer lr_factor must be finite and not negative as a float32, got inf",
        ),
        (
            brevix.DenseLayer(2, 2),
            0,
            0.5,
            TypeError,
            "Layer.set_lr_factor(): parameter must be a str, got int 0.",
        ),
    ],
)
def test_a_factor_is_refused_by_name(layer, parameter, factor, error, message):
    with pytest.raises(error) as refused:
        layer.set_lr_factor(parameter, factor)
    assert str(refused.value) == message


def test_a_layers_state_holds_its_factors_only_when_one_is_not_1():
    brevix.set_seed(2)
    layer = brevix.DenseLayer(2, 3)
    plain = layer.__getstate__()
    assert len(plain) == 3
    layer.set_lr_factor("bias", 0.5)
    state = layer.__getstate__()
    assert state == plain + ((1.0, 0.5),)
    for again in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer), copy.copy(layer)):
        assert again.get_lr_factors() == {"weights": 1.0, "bias": 0.5}
    for bad, error, message in [
        (plain + ((1.0,),), ValueError, "DenseLayer state lr_factors holds 1 factors for 2 parameters"),
        (
            plain + ((1.0, -0.5),),
            ValueError,
            "DenseLayer state lr_factors 1 must be finite and not negative, got -0.5",
        ),
        (plain + ((1.0, 1),), TypeError, "DenseLayer state lr_factors 1 must be a float, got int"),
        (
            plain + ((1.0, 0.5), 7),
            TypeError,
            "DenseLayer state must be a tuple (version, weights, bias[, lr_factors]) of 3 or 4 items, got 5",
        ),
    ]:
        with pytest.raises(error) as refused:
            brevix.DenseLayer.__new__(brevix.DenseLayer).__setstate__(bad)
        assert str(refused.value) == message


def test_a_model_file_holds_the_factors_from_version_4(tmp_path):
    brevix.set_seed(3)
    inner = brevix.Sequential()
    inner.add(brevix.DenseLayer(3, 3))
    model = brevix.Model()
    model.add(inner)
    model.add(brevix.DenseLayer(3, 1))
    model.save(tmp_path / "plain.brx")
    assert (tmp_path / "plain.brx").read_bytes()[8] == 1
    inner.get_layers()[0].set_lr_factor("weights", 0.25)
    model.save(tmp_path / "factors.brx")
    saved = (tmp_path / "factors.brx").read_bytes()
    assert saved[8] == 4
    loaded = brevix.Model.load(tmp_path / "factors.brx")
    assert loaded.get_layers()[0].get_layers()[0].get_lr_factors() == {"weights": 0.25, "bias": 1.0}
    assert loaded.get_layers()[1].get_lr_factors() == {"weights": 1.0, "bias": 1.0}
    loaded.save(tmp_path / "again.brx")
    assert (tmp_path / "again.brx").read_bytes() == saved
