"""The blocks of tabular networks through the module: dropout, batch and layer normalisation and
residual blocks against PyTorch's own, NumPy and scikit-learn's conventions, their modes in fit,
predict and loss_and_gradients, their refusals, and a network holding every block through the
model file, pickle and ONNX. Each kind also goes through the table of kinds (test_layer_kinds.py);
their gradients are checked against finite differences in tests/cpp/gradient_check_test.cpp."""

import pickle

import brevix
import brevix_onnx
import numpy as np
import onnxruntime
import pytest
import torch

f32 = np.float32


def model_of(*layers, optimizer=None, loss=None):
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    model.compile(optimizer or brevix.SGD(0.1), loss or brevix.MSELoss())
    return model


def sequential(*layers):
    container = brevix.Sequential()
    for layer in layers:
        container.add(layer)
    return container


def dense_from(linear):
    """A DenseLayer holding a torch.nn.Linear's weights."""
    return brevix.DenseLayer.from_parameters(
        linear.weight.detach().numpy().T.copy(), linear.bias.detach().numpy().reshape(1, -1).copy()
    )


def rows(n, width, seed=0, scale=2.0):
    return np.random.default_rng(seed).normal(scale=scale, size=(n, width)).astype(f32)


# ---- the normalisations against PyTorch's ----------------------------------------------

NORMALISATIONS = {
    # name: (brevix layer, the same torch module, the state PyTorch keeps as buffers)
    "BatchNormLayer": (
        lambda: brevix.BatchNormLayer(8, momentum=0.3, epsilon=1e-3),
        lambda: torch.nn.BatchNorm1d(8, eps=1e-3, momentum=0.3),
        {"running_mean": "running_mean", "running_variance": "running_var"},
    ),
    "LayerNormLayer": (
        lambda: brevix.LayerNormLayer(8, epsilon=1e-3),
        lambda: torch.nn.LayerNorm(8, eps=1e-3),
        {},
    ),
}


@pytest.mark.parametrize("kind", NORMALISATIONS)
def test_a_normalisation_trains_and_predicts_as_pytorchs_over_several_steps(kind):
    """Dense -> normalisation -> ReLU -> Dense, trained by SGD from the same weights on the same
    batches (12 steps, a last batch of 6 rows): the parameters, the running statistics and the
    predictions stay within float32 rounding of PyTorch's, batch statistics while training and
    running ones in predict."""
    make, make_torch, buffers = NORMALISATIONS[kind]
    torch.manual_seed(0)
    first, norm, last = torch.nn.Linear(5, 8), make_torch(), torch.nn.Linear(8, 3)
    net = torch.nn.Sequential(first, norm, torch.nn.ReLU(), last)
    layer = make()  # scale 1 and shift 0, and running statistics 0 and 1, as PyTorch's start
    model = model_of(
        dense_from(first), layer, brevix.ReLULayer(), dense_from(last), optimizer=brevix.SGD(0.05)
    )
    optimizer = torch.optim.SGD(net.parameters(), lr=0.05)

    X, y = rows(70, 5), rows(70, 3, seed=1, scale=1.0)
    model.fit(X, y, epochs=3, batch_size=16, shuffle=False, verbose=False)
    net.train()
    for _ in range(3):
        for start in range(0, 70, 16):
            optimizer.zero_grad()
            out = net(torch.from_numpy(X[start : start + 16]))
            (((out - torch.from_numpy(y[start : start + 16])) ** 2).sum() / out.shape[0]).backward()
            optimizer.step()

    described = layer.describe()
    for ours_name, torch_value in [
        ("scale", norm.weight),
        ("shift", norm.bias),
        *((name, getattr(norm, buffer)) for name, buffer in buffers.items()),
    ]:
        value = {**described["parameters"], **described["state"]}[ours_name]
        np.testing.assert_allclose(value.ravel(), torch_value.detach().numpy(), rtol=1e-4, atol=1e-5)
    net.eval()
    with torch.no_grad():
        expected = net(torch.from_numpy(X)).numpy()
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max())


def test_batch_statistics_and_running_averages_are_numpys_and_ignore_sample_weights():
    """One step of 10 rows that changes no parameter (SGD at rate 0): the running mean and variance
    are momentum times the batch's mean and unbiased variance, from 0 and 1, as NumPy takes them
    in float64; sample weights, which weigh the loss, leave them as they are, bit for bit."""
    dense = brevix.DenseLayer.from_parameters(rows(4, 6, seed=2), rows(1, 6, seed=3))
    X = rows(10, 4, seed=4)
    states = []
    for weights in (None, np.arange(1, 11, dtype=f32)):
        norm = brevix.BatchNormLayer(6, momentum=0.25)
        model = model_of(dense, norm, optimizer=brevix.SGD(0.0))
        model.fit(X, rows(10, 6), epochs=1, batch_size=10, verbose=False, sample_weight=weights)
        states.append(norm.describe()["state"])
    batch = X.astype(np.float64) @ dense.get_weights().astype(np.float64) + dense.get_bias()
    np.testing.assert_allclose(states[0]["running_mean"][0], 0.25 * batch.mean(axis=0), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(
        states[0]["running_variance"][0], 0.75 + 0.25 * batch.var(axis=0, ddof=1), rtol=1e-6
    )
    for name in states[0]:
        assert np.array_equal(states[0][name], states[1][name]), name


def test_predict_normalises_by_the_running_statistics():
    X = rows(1100, 4)  # three of predict's blocks
    model = model_of(
        brevix.DenseLayer(4, 6), brevix.BatchNormLayer(6), brevix.TanhLayer(), brevix.DenseLayer(6, 2)
    )
    model.fit(X, rows(1100, 2, seed=1), epochs=2, batch_size=64, verbose=False)
    first, norm, _, last = model.get_layers()
    arrays = {**norm.describe()["parameters"], **norm.describe()["state"]}
    h = X.astype(np.float64) @ first.get_weights() + first.get_bias()
    h = (h - arrays["running_mean"]) / np.sqrt(arrays["running_variance"] + np.float64(f32(1e-5)))
    expected = np.tanh(h * arrays["scale"] + arrays["shift"]) @ last.get_weights() + last.get_bias()
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-5)


def test_a_training_batch_of_one_row_is_refused_before_the_first_step():
    model = model_of(brevix.DenseLayer(3, 4), brevix.BatchNormLayer(4))
    before = model.get_layers()[0].get_weights()
    with pytest.raises(
        ValueError,
        match=r"^BatchNormLayer\(4, 0\.1, 1e-05\) needs at least 2 rows in every "
        r"training batch, but 33 rows in batches of 16 leave a last batch of 1 row: choose "
        r"another batch_size$",
    ):
        model.fit(rows(33, 3), rows(33, 4), epochs=1, batch_size=16, verbose=False)
    assert np.array_equal(model.get_layers()[0].get_weights(), before)
    model.fit(rows(34, 3), rows(34, 4), epochs=1, batch_size=16, verbose=False)


# ---- residual blocks ---------------------------------------------------------------------


def test_residual_blocks_compute_their_inputs_plus_their_blocks_in_predict():
    """Nested residual blocks around a shared layer, against a NumPy forward pass, over several
    of predict's blocks of rows."""
    brevix.set_seed(3)
    shared = brevix.DenseLayer(6, 6)
    inner = brevix.Residual(brevix.TanhLayer())
    outer = brevix.Residual(sequential(shared, brevix.ReLULayer(), inner, brevix.LayerNormLayer(6)))
    first, last = brevix.DenseLayer(4, 6), brevix.DenseLayer(6, 2)
    model = model_of(first, outer, shared, brevix.Residual(sequential()), last)
    X = rows(1100, 4)

    def dense(layer, h):
        return h @ layer.get_weights().astype(np.float64) + layer.get_bias()

    def layer_norm(h):
        return (h - h.mean(axis=1, keepdims=True)) / np.sqrt(
            h.var(axis=1, keepdims=True) + np.float64(f32(1e-5))
        )

    h = dense(first, X.astype(np.float64))
    block = np.maximum(dense(shared, h), 0)
    block = layer_norm(block + np.tanh(block))
    h = dense(shared, h + block)
    expected = dense(last, 2 * h)
    np.testing.assert_allclose(model.predict(X), expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())


def test_a_residual_block_must_give_the_width_it_takes():
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, 4))
    model.add(brevix.Residual(sequential(brevix.DenseLayer(4, 5), brevix.ReLULayer())))
    with pytest.raises(
        ValueError,
        match=r"^Residual\(\) adds its input, 4 features, to its block's output, "
        r"5 features: a residual block's block must give the width it takes$",
    ):
        model.compile(brevix.SGD(), brevix.MSELoss())


def test_a_residual_block_cannot_contain_itself():
    block = brevix.Sequential()
    residual = brevix.Residual(block)
    with pytest.raises(ValueError, match=r"^a Sequential cannot contain itself$"):
        block.add(brevix.Residual(sequential(residual)))
    assert block.get_layers() == []
    with pytest.raises(TypeError, match="needs a block, a layer, got None"):
        brevix.Residual(None)


# ---- refusals at construction ---------------------------------------------------------------

TINY = float(np.finfo(f32).tiny)
REFUSED_SETTINGS = [
    # (constructor, arguments, the message's start)
    (brevix.DropoutLayer, (1.0,), r"DropoutLayer rate must be in \[0, 1\), got 1$"),
    (brevix.DropoutLayer, (-0.1,), r"DropoutLayer rate must be in \[0, 1\), got -0\.1$"),
    (brevix.DropoutLayer, (float("nan"),), r"DropoutLayer rate must be in \[0, 1\), got nan$"),
    (brevix.BatchNormLayer, (0,), r"BatchNormLayer features must be at least 1, got 0$"),
    (lambda m: brevix.BatchNormLayer(4, momentum=m), (-0.1,), r"BatchNormLayer momentum must be in \[0, 1\]"),
    (lambda m: brevix.BatchNormLayer(4, momentum=m), (1.5,), r"BatchNormLayer momentum must be in \[0, 1\]"),
    (
        lambda m: brevix.BatchNormLayer(4, momentum=m),
        (float("nan"),),
        r"momentum must be in \[0, 1\], got nan",
    ),
    (
        lambda e: brevix.BatchNormLayer(4, epsilon=e),
        (0.0,),
        r"BatchNormLayer epsilon must be a positive normal",
    ),
    (
        lambda e: brevix.BatchNormLayer(4, epsilon=e),
        (TINY / 2,),
        r"from 1\.1754944e-38 \(the smallest normal",
    ),
    (lambda e: brevix.BatchNormLayer(4, epsilon=e), (float("inf"),), r"and finite, got inf$"),
    (brevix.LayerNormLayer, (-3,), r"LayerNormLayer features must be at least 1, got -3$"),
    (
        lambda e: brevix.LayerNormLayer(4, epsilon=e),
        (-1e-5,),
        r"LayerNormLayer epsilon must be a positive normal",
    ),
]


@pytest.mark.parametrize("make, arguments, message", REFUSED_SETTINGS)
def test_bad_settings_are_refused_at_construction_naming_the_setting_and_the_range(make, arguments, message):
    with pytest.raises(ValueError, match=message):
        make(*arguments)


def test_the_smallest_settings_in_range_are_taken():
    assert brevix.DropoutLayer(0.0).describe()["settings"] == {"rate": 0.0}
    assert brevix.BatchNormLayer(1, momentum=0.0, epsilon=TINY).describe()["settings"]["epsilon"] == TINY
    assert brevix.BatchNormLayer(1, momentum=1.0).describe()["settings"]["momentum"] == 1.0


# ---- a network holding every block -----------------------------------------------------------


def every_block():
    brevix.set_seed(8)
    block = sequential(
        brevix.BatchNormLayer(6),
        brevix.DenseLayer(6, 8),
        brevix.ReLULayer(),
        brevix.DropoutLayer(0.2),
        brevix.DenseLayer(8, 6),
    )
    model = model_of(
        brevix.DenseLayer(4, 6),
        brevix.Residual(block),
        brevix.LayerNormLayer(6),
        brevix.BatchNormLayer(6),
        brevix.ReLULayer(),
        brevix.DenseLayer(6, 3),
        optimizer=brevix.Adam(0.01),
        loss=brevix.SoftmaxCrossEntropyLoss(),
    )
    X = rows(300, 4)
    y = np.eye(3, dtype=f32)[np.random.default_rng(5).integers(0, 3, 300)]
    model.fit(X, y, epochs=3, batch_size=32, verbose=False)
    return model, X, y


def test_files_and_pickles_hold_every_block_and_training_goes_on_alike(tmp_path):
    model, X, y = every_block()
    model.save(tmp_path / "blocks.brx")
    assert (tmp_path / "blocks.brx").read_bytes()[8] == 4
    copies = [brevix.Model.load(tmp_path / "blocks.brx"), pickle.loads(pickle.dumps(model))]
    for copy in copies:
        assert np.array_equal(copy.predict(X), model.predict(X))
    for trained in [model, *copies]:
        brevix.set_seed(21)  # the same masks: dropout's seed is drawn from the shared generator
        trained.fit(X, y, epochs=2, batch_size=32, verbose=False)
    for copy in copies:
        assert np.array_equal(copy.predict(X), model.predict(X))


@pytest.mark.parametrize("batch", [1, 300])
def test_onnx_runtime_computes_what_predict_does_for_every_block(batch):
    model, X, _ = every_block()
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    session = onnxruntime.InferenceSession(
        brevix_onnx.to_onnx(model).SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    (got,) = session.run(None, {"X": X[:batch]})
    expected = model.predict(X[:batch])
    assert np.max(np.abs(got - expected)) <= 1e-5 * np.max(np.abs(expected))


def test_an_opset_without_a_blocks_operator_is_refused_by_name():
    model, _, _ = every_block()
    with pytest.raises(
        ValueError,
        match=r"^a LayerNormLayer exports as ONNX LayerNormalization, which opset 16 "
        r"lacks: export with opset=17 or newer$",
    ):
        brevix_onnx.to_onnx(model, opset=16)
    without = model_of(brevix.DenseLayer(2, 2), brevix.BatchNormLayer(2), brevix.DropoutLayer(0.5))
    assert brevix_onnx.to_onnx(without, opset=7).opset_import[0].version == 7
