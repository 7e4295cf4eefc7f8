"""The activation layers against PyTorch's own functions and NumPy's formulas, their parametric
form (a mix per feature) against PyTorch's autograd, and when a mix takes its width. The engine's
functions are checked bit by bit on tables in tests/cpp/activation_functions_test.cpp."""

import pickle

import brevix
import brevix_onnx
import numpy as np
import onnxruntime
import pytest
import scipy.special
import torch
import torch.nn.functional as F
from kinds import sequential

f32 = np.float32
LAMBDA, ALPHA = 1.0507009873554805, 1.6732632423543772

# Each kind's function in PyTorch, and in NumPy (float64) from its definition.
TORCH = {
    "ReLULayer": torch.relu,
    "LeakyReLULayer": lambda x: F.leaky_relu(x, 0.3),
    "TanhLayer": torch.tanh,
    "SigmoidLayer": torch.sigmoid,
    "GELULayer": F.gelu,
    "SiLULayer": F.silu,
    "SELULayer": F.selu,
    "MishLayer": F.mish,
}
NUMPY = {
    "GELULayer": lambda x: 0.5 * x * scipy.special.erfc(-x / np.sqrt(2.0)),
    "SiLULayer": lambda x: x / (1.0 + np.exp(-x)),
    "SELULayer": lambda x: np.where(x > 0, LAMBDA * x, LAMBDA * ALPHA * np.expm1(np.minimum(x, 0.0))),
    "MishLayer": lambda x: x * np.tanh(np.log1p(np.exp(x))),
}
SMOOTH = list(NUMPY)
ARGUMENTS = {"LeakyReLULayer": (0.3,)}


def layer_of(kind, **keywords):
    return getattr(brevix, kind)(*ARGUMENTS.get(kind, ()), **keywords)


def applied(kind, x):
    """The layer's output for every element of x, through predict."""
    model = brevix.Model()
    model.add(layer_of(kind))
    return model.predict(x.reshape(1, -1)).reshape(x.shape)


def inputs():
    """Every region of the functions: both tails, where they underflow or become x, around 0, and
    the special values."""
    rng = np.random.default_rng(3)
    x = np.concatenate(
        [
            rng.uniform(-120.0, 30.0, 3000),
            rng.uniform(-6.0, 6.0, 3000),
            rng.choice([-1.0, 1.0], 1000) * 2.0 ** rng.uniform(-60.0, 0.0, 1000),
            [0.0, -0.0, 1e30, -1e30, 3e38, -3e38, np.inf, -np.inf],
        ]
    )
    return x.astype(f32)


def ulps_apart(a, b):
    """How many float32s lie between a and b (0 for the same value, NaN with NaN)."""
    a, b = np.asarray(a, f32), np.asarray(b, f32)

    def ordered(v):
        bits = v.view(np.int32).astype(np.int64)
        return np.where(bits < 0, -(bits & 0x7FFFFFFF), bits)

    apart = np.abs(ordered(a) - ordered(b))
    return np.where(np.isnan(a) & np.isnan(b), 0, apart)


def flushed(values):
    """values with results below float32's smallest normal as zero, as the engine's floating-point
    mode gives them (subnormals flushed, so that training never slows down on them)."""
    values = np.asarray(values, np.float64)
    return np.where(np.abs(values) < np.finfo(f32).tiny, 0.0 * values, values)


# PyTorch computes GELU as 0.5 x (1 + erf(x / sqrt 2)), whose 1 + erf cancels for negative x: in
# double, every digit is gone below x = -5.6.
ACCURATE_IN_DOUBLE_FROM = {"GELULayer": -5.0}


@pytest.mark.parametrize("kind", SMOOTH)
def test_each_function_is_the_correctly_rounded_float_of_pytorchs_and_numpys_in_double(kind):
    x = inputs()
    x = x[np.isfinite(x)]  # ±inf: the C++ tests' special inputs, where PyTorch's products give NaN
    got = applied(kind, x)
    accurate = x >= ACCURATE_IN_DOUBLE_FROM.get(kind, -np.inf)
    with np.errstate(over="ignore", invalid="ignore"):
        torch_double = TORCH[kind](torch.from_numpy(x.astype(np.float64))).numpy()
        numpy_double = NUMPY[kind](x.astype(np.float64))
    for exact, where in ((torch_double, accurate), (numpy_double, np.full(x.shape, True))):
        rounded = flushed(exact).astype(f32)
        # A double reference rounds otherwise only where the exact value lies next to a midpoint.
        assert np.count_nonzero(ulps_apart(got[where], rounded[where])) <= 2
        assert np.max(ulps_apart(got[where], rounded[where])) <= 1


@pytest.mark.parametrize("kind", SMOOTH)
def test_each_function_is_pytorchs_in_float32_within_its_rounding(kind):
    """PyTorch's float32 functions are not correctly rounded: GELU's 1 + erf cancels in float too,
    and SiLU's and Mish's exponentials underflow in their far negative tails (to 0 where the value
    is a normal float). Within 4 ulps, or the float rounding of a term the size of x."""
    x = inputs()
    x = x[np.isfinite(x) & (np.abs(x) <= 1e30)]  # beyond, PyTorch's x * (1 + erf(...)) overflows
    got = applied(kind, x).astype(np.float64)
    expected = flushed(TORCH[kind](torch.from_numpy(x)).numpy())
    tolerance = 4 * np.spacing(np.abs(expected).astype(f32)) + 2.0**-20 * np.abs(x)
    assert np.all(np.abs(got - expected) <= tolerance)


def with_mix(layer, mix):
    """A copy of a parametric layer whose mix (shaped already) is `mix`."""
    state = list(layer.__getstate__())
    state[-1] = (1, mix.size, mix.astype("<f4").tobytes())
    copy = type(layer).__new__(type(layer))
    copy.__setstate__(tuple(state))
    return copy


def network(kind, parametric, seed):
    """DenseLayer(3, 5) -> the kind -> DenseLayer(5, 2), its weights drawn here and, when
    parametric, a mix away from 1; and the same network as a PyTorch function in float64."""
    rng = np.random.default_rng(seed)
    w1, b1 = rng.normal(size=(3, 5)).astype(f32), rng.normal(size=(1, 5)).astype(f32)
    w2, b2 = rng.normal(size=(5, 2)).astype(f32), rng.normal(size=(1, 2)).astype(f32)
    mix = rng.uniform(0.2, 1.8, size=(1, 5)).astype(f32)
    activation = layer_of(kind, parametric=parametric)
    model = brevix.Model()
    for layer in (
        brevix.DenseLayer.from_parameters(w1, b1),
        activation,
        brevix.DenseLayer.from_parameters(w2, b2),
    ):
        model.add(layer)
    if parametric:
        model.compile(brevix.SGD(), brevix.MSELoss(), None)  # gives the mix its width
        activation = with_mix(activation, mix)
        model = brevix.Model()
        for layer in (
            brevix.DenseLayer.from_parameters(w1, b1),
            activation,
            brevix.DenseLayer.from_parameters(w2, b2),
        ):
            model.add(layer)
    model.compile(brevix.SGD(), brevix.MSELoss(), None)

    tensors = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in (w1, b1, mix, w2, b2)]

    def forward(x):
        t_w1, t_b1, t_mix, t_w2, t_b2 = tensors
        h = x @ t_w1 + t_b1
        f = TORCH[kind](h)
        if parametric:
            f = h + (f - h) * t_mix  # pytabkit's ParametricActivationLayer
        return f @ t_w2 + t_b2

    return model, tensors, forward


@pytest.mark.parametrize("parametric", [False, True])
@pytest.mark.parametrize("kind", TORCH)
def test_loss_and_gradients_are_pytorchs_autograd_in_double(kind, parametric):
    rng = np.random.default_rng(7)
    X = rng.normal(scale=2.0, size=(40, 3)).astype(f32)
    y = rng.normal(size=(40, 2)).astype(f32)
    model, tensors, forward = network(kind, parametric, seed=11)
    loss, layers = model.loss_and_gradients(X, y)
    expected = (
        ((forward(torch.tensor(X, dtype=torch.float64)) - torch.tensor(y, dtype=torch.float64)) ** 2)
        .sum(1)
        .mean()
    )
    expected.backward()
    assert loss == pytest.approx(expected.item(), rel=1e-5)
    got = [gradient for _, *gradients in layers for gradient in gradients]
    wanted = [t.grad.numpy() for t in tensors if parametric or t is not tensors[2]]
    assert [type(layer).__name__ for layer, *_ in layers] == ["DenseLayer", kind, "DenseLayer"][
        :: 1 if parametric else 2
    ]
    for g, w in zip(got, wanted, strict=True):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=2e-4, atol=2e-5 * np.max(np.abs(w)))


def test_training_steps_the_mix_as_the_optimizer_steps_any_parameter():
    model, _, _ = network("SELULayer", True, seed=5)
    X = np.random.default_rng(1).normal(size=(16, 3)).astype(f32)
    y = np.zeros((16, 2), dtype=f32)
    mix = model.get_layers()[1].describe()["parameters"]["mix"]
    _, layers = model.loss_and_gradients(X, y)
    model.compile(brevix.SGD(0.125), brevix.MSELoss(), None)
    model.fit(X, y, epochs=1, batch_size=16, shuffle=False, verbose=False)
    assert np.array_equal(
        model.get_layers()[1].describe()["parameters"]["mix"], mix - f32(0.125) * layers[1][1]
    )


def describe_mix(layer):
    described = layer.describe()
    return described["parameters"]["mix"], described["input_width"]


def first_parametric_model(kind="GELULayer"):
    """A parametric activation first, which no layer before it gives a width: it waits for the data."""
    model = brevix.Model()
    model.add(layer_of(kind, parametric=True))
    model.add(brevix.DenseLayer(3, 2))
    model.compile(brevix.Adam(0.05), brevix.MSELoss(), None)
    return model


@pytest.mark.parametrize("first_run", ["fit", "loss_and_gradients"])
def test_a_mix_no_layer_before_it_sizes_takes_the_width_of_the_first_training_data(first_run):
    model = first_parametric_model()
    activation = model.get_layers()[0]
    assert describe_mix(activation)[0].shape == (1, 0) and describe_mix(activation)[1] is None
    X = np.random.default_rng(2).normal(size=(32, 3)).astype(f32)
    y = X[:, :2] * 2
    # A predict changes nothing: it computes with a mix of ones, which it does not keep.
    before = model.predict(X)
    assert describe_mix(activation)[0].shape == (1, 0)
    if first_run == "fit":
        model.fit(X, y, epochs=1, batch_size=8, verbose=False)
    else:
        _, layers = model.loss_and_gradients(X, y)
        layer, mix_gradient = layers[0]
        assert layer is activation and mix_gradient.shape == (1, 3)
        assert np.array_equal(describe_mix(activation)[0], np.ones((1, 3), dtype=f32))
        assert np.array_equal(model.predict(X), before)
    mix, width = describe_mix(activation)
    assert width == 3 and mix.shape == (1, 3)
    # A fit after the width came trains the mix with the rest.
    model.fit(X, y, epochs=3, batch_size=8, verbose=False)
    assert not np.array_equal(describe_mix(activation)[0], mix)
    with pytest.raises(
        ValueError, match=r"X has 4 features but layer 1, GELULayer\(parametric=True\), takes 3"
    ):
        model.predict(np.zeros((2, 4), dtype=f32))


def test_a_mix_waiting_for_its_width_goes_through_files_and_pickles_and_takes_it_later(tmp_path):
    model = first_parametric_model("MishLayer")
    model.save(tmp_path / "waiting.brx")
    X = np.ones((4, 3), dtype=f32)
    for again in (brevix.Model.load(tmp_path / "waiting.brx"), pickle.loads(pickle.dumps(model))):
        assert describe_mix(again.get_layers()[0])[0].shape == (1, 0)
        assert np.array_equal(again.predict(X), model.predict(X))
        again.fit(X, X[:, :2], epochs=1, batch_size=4, verbose=False)
        assert describe_mix(again.get_layers()[0])[1] == 3


def test_the_export_refuses_a_mix_without_its_width_and_an_opset_without_erf():
    model = first_parametric_model("SiLULayer")
    with pytest.raises(
        ValueError, match=r"layer 1 of the forward pass, SiLULayer\(parametric=True\), has no mix yet"
    ):
        brevix_onnx.to_onnx(model)
    gelu = brevix.Model()
    gelu.add(brevix.DenseLayer(3, 4))
    gelu.add(brevix.GELULayer(parametric=True))
    gelu.compile(brevix.SGD(), brevix.MSELoss(), None)
    lacks_erf = r"a GELULayer exports as ONNX Erf, which opset 8 lacks: export with opset=9 or newer"
    with pytest.raises(ValueError, match=lacks_erf):
        brevix_onnx.to_onnx(gelu, opset=8)
    X = np.random.default_rng(4).normal(size=(5, 3)).astype(f32)
    session = onnxruntime.InferenceSession(
        brevix_onnx.to_onnx(gelu, opset=9).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    expected = gelu.predict(X)
    assert np.max(np.abs(session.run(None, {"X": X})[0] - expected)) <= 1e-5 * np.max(np.abs(expected))


def test_a_parametric_layer_keeps_the_width_it_took():
    shared = brevix.ReLULayer(parametric=True)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(4, 6), shared, brevix.DenseLayer(6, 3), shared):
        model.add(layer)
    model.compile(brevix.SGD(), brevix.MSELoss(), None)
    refusal = (
        r"layer 4, ReLULayer\(parametric=True\), takes 6 features but layer 3, DenseLayer\(6, 3\), gives 3"
    )
    with pytest.raises(ValueError, match=refusal):
        model.predict(np.zeros((1, 4), dtype=f32))


@pytest.mark.parametrize("kind", TORCH)
def test_parametric_is_keyword_only_and_off_by_default(kind):
    positional = (*ARGUMENTS.get(kind, ()), True)
    with pytest.raises(TypeError, match=r"the others go by keyword\. Call it as .*\*, parametric=False\)"):
        getattr(brevix, kind)(*positional)
    assert layer_of(kind).describe()["settings"]["parametric"] is False
    assert layer_of(kind).describe()["parameters"] == {}


def test_a_mix_takes_its_learning_rate_factor_into_steps_files_and_pickles(tmp_path):
    """A mix at factor 0.5 moves as at half the rate (RealMLP gives its mixes 0.1), and keeps it."""
    X = np.random.default_rng(6).normal(size=(30, 3)).astype(f32)
    y = np.zeros((30, 2), dtype=f32)
    mixes = []
    for rate, factor in ((0.2, 0.5), (0.1, 1.0)):
        model, _, _ = network("MishLayer", True, seed=3)
        activation = model.get_layers()[1]
        activation.set_lr_factor("mix", factor)
        for layer in model.get_layers()[::2]:
            layer.set_lr_factor("weights", 0.0)
            layer.set_lr_factor("bias", 0.0)
        model.compile(brevix.SGD(rate), brevix.MSELoss(), None)
        brevix.set_seed(8)  # the same shuffles
        model.fit(X, y, epochs=2, batch_size=10, verbose=False)
        mixes.append(describe_mix(activation)[0])
    assert np.array_equal(*mixes)
    model.save(tmp_path / "factor.brx")
    for again in (brevix.Model.load(tmp_path / "factor.brx"), pickle.loads(pickle.dumps(model))):
        assert again.get_layers()[1].get_lr_factors() == {"mix": 1.0}
    activation.set_lr_factor("mix", 0.1)
    model.save(tmp_path / "factor.brx")
    for again in (brevix.Model.load(tmp_path / "factor.brx"), pickle.loads(pickle.dumps(model))):
        assert again.get_layers()[1].get_lr_factors() == {"mix": float(f32(0.1))}


def test_a_mix_inside_a_residual_block_takes_its_width_and_its_gradient_as_pytorchs():
    """x + (h + mix * (silu(h) - h)), h = x @ w + b: the mix takes its width from the dense layer
    inside the block, and the gradients are PyTorch's autograd of the same sum in double."""
    rng = np.random.default_rng(12)
    w, b = rng.normal(size=(4, 4)).astype(f32), rng.normal(size=(1, 4)).astype(f32)
    mix = rng.uniform(0.2, 1.8, size=(1, 4)).astype(f32)
    shaped = brevix.SiLULayer(parametric=True)
    model = brevix.Model()
    model.add(brevix.Residual(sequential(brevix.DenseLayer.from_parameters(w, b), shaped)))
    model.compile(brevix.SGD(), brevix.MSELoss(), None)
    assert np.array_equal(describe_mix(shaped)[0], np.ones((1, 4), f32))
    model = brevix.Model()
    model.add(brevix.Residual(sequential(brevix.DenseLayer.from_parameters(w, b), with_mix(shaped, mix))))
    model.compile(brevix.SGD(), brevix.MSELoss(), None)

    X, y = rng.normal(size=(20, 4)).astype(f32), rng.normal(size=(20, 4)).astype(f32)
    loss, layers = model.loss_and_gradients(X, y)
    tensors = [torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in (w, b, mix)]
    x = torch.tensor(X, dtype=torch.float64)
    h = x @ tensors[0] + tensors[1]
    out = x + h + (F.silu(h) - h) * tensors[2]
    expected = ((out - torch.tensor(y, dtype=torch.float64)) ** 2).sum(1).mean()
    expected.backward()
    assert loss == pytest.approx(expected.item(), rel=1e-5)
    got = [gradient for _, *gradients in layers for gradient in gradients]
    for g, t in zip(got, tensors, strict=True):
        np.testing.assert_allclose(g, t.grad.numpy(), rtol=2e-4, atol=2e-5 * np.max(np.abs(t.grad.numpy())))


@pytest.mark.parametrize(("decay_biases", "spared"), [(False, True), (True, False)])
def test_a_mix_first_in_a_residual_block_takes_the_datas_width_and_adamw_spares_it_as_a_scale(
    decay_biases, spared
):
    """One step of AdamW from the same start: a spared mix moves as with no decay at all."""
    rng = np.random.default_rng(13)
    X, y = rng.normal(size=(8, 3)).astype(f32), rng.normal(size=(8, 2)).astype(f32)
    w, b = rng.normal(size=(3, 2)).astype(f32), rng.normal(size=(1, 2)).astype(f32)
    mixes = []
    for optimizer in (
        brevix.AdamW(0.01, weight_decay=0.5, decay_biases=decay_biases),
        brevix.AdamW(0.01, weight_decay=0.0),
    ):
        activation = brevix.GELULayer(parametric=True)
        model = brevix.Model()
        model.add(brevix.Residual(activation))
        model.add(brevix.DenseLayer.from_parameters(w, b))
        model.compile(optimizer, brevix.MSELoss(), None)
        assert describe_mix(activation)[0].shape == (1, 0)
        model.fit(X, y, epochs=1, batch_size=8, shuffle=False, verbose=False)
        mixes.append(describe_mix(activation)[0])
    assert mixes[0].shape == (1, 3)
    assert np.array_equal(*mixes) == spared
