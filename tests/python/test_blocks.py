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
from kinds import sequential

f32 = np.float32


def model_of(*layers, optimizer=None, loss=None):
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    model.compile(optimizer or brevix.SGD(0.1), loss or brevix.MSELoss())
    return model


def dense_from(linear):
    """A DenseLayer holding a torch.nn.Linear's weights."""
    return brevix.DenseLayer.from_parameters(
        linear.weight.detach().numpy().T.copy(), linear.bias.detach().numpy().reshape(1, -1).copy()
    )


def with_running_statistics(layer, mean, variance):
    """A copy of a BatchNormLayer holding these running statistics, through its pickled state:
    (version, momentum, epsilon, scale, shift, running_mean, running_variance), each array
    (rows, cols, little-endian float32 bytes)."""
    state = list(layer.__getstate__())
    state[5:7] = [(1, len(a), np.asarray(a, "<f4").tobytes()) for a in (mean, variance)]
    copy = type(layer).__new__(type(layer))
    copy.__setstate__(tuple(state))
    return copy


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
        match=r"^BatchNormLayer\(4, 0\.1, 1e-05\) needs at least 2 rows in every training batch \(its "
        r"statistics are the batch's\), but 33 rows in batches of 16 leave a last batch of 1 row: choose "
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
        r"BatchNormLayer epsilon must be positive and finite as a float32, got 0$",
    ),
    (
        lambda e: brevix.BatchNormLayer(4, epsilon=e),
        (TINY / 2,),
        r"epsilon must be at least 1\.1754944e-38, the smallest normal float32",
    ),
    (
        lambda e: brevix.BatchNormLayer(4, epsilon=e),
        (float("inf"),),
        r"positive and finite as a float32, got inf$",
    ),
    (brevix.LayerNormLayer, (-3,), r"LayerNormLayer features must be at least 1, got -3$"),
    (
        lambda e: brevix.LayerNormLayer(4, epsilon=e),
        (-1e-5,),
        r"LayerNormLayer epsilon must be positive and finite as a float32, got -1e-05$",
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


# ---- training and inference passes ----------------------------------------------------------


def philox_masks(seed, application, rows, cols, rate, step=0):
    """Dropout's masks as the engine's rule states them, drawn from NumPy's Philox4x64-10: element e
    of the application takes the 32-bit half e % 2 (low first) of word (e % 8) // 2 of the block of
    counter (e // 8, step, application, 0) under key (seed, 0), and is kept below round((1 - rate)
    * 2**32), then scaled by 1 / (1 - rate) in float32. NumPy adds one to the counter before each
    block, so the generator starts one below the first."""
    elements = rows * cols
    blocks = (elements + 7) // 8
    start = ((application << 128) + (step << 64) - 1) % 2**256
    counter = np.array([(start >> (64 * k)) & (2**64 - 1) for k in range(4)], dtype=np.uint64)
    words = np.random.Philox(key=np.array([seed, 0], dtype=np.uint64), counter=counter).random_raw(4 * blocks)
    halves = np.stack([words & 0xFFFFFFFF, words >> np.uint64(32)], axis=1).ravel()[:elements]
    kept = halves < np.floor((1.0 - np.float64(f32(rate))) * 2.0**32 + 0.5)
    scale = f32(1) / f32(1.0 - np.float64(f32(rate)))
    return np.where(kept, scale, f32(0)).reshape(rows, cols).astype(np.float64)


def test_training_mode_draws_numpys_masks_over_all_rows_however_they_are_cut():
    """loss_and_gradients(training=True, seed=s) against a NumPy forward and backward pass with
    masks from NumPy's Philox over all 2,500 rows: the engine takes the rows in blocks, and each
    block draws the masks of its rows in the one batch."""
    brevix.set_seed(4)
    first, last = brevix.DenseLayer(4, 6), brevix.DenseLayer(6, 2)
    model = model_of(first, brevix.DropoutLayer(0.5), brevix.TanhLayer(), brevix.DropoutLayer(0.25), last)
    X, y = rows(2500, 4), rows(2500, 2, seed=1, scale=1.0)
    seed = 0xDEADBEEF12345678
    loss, gradients = model.loss_and_gradients(X, y, training=True, seed=seed)

    w1, b1, w2, b2 = (
        a.astype(np.float64)
        for a in (first.get_weights(), first.get_bias(), last.get_weights(), last.get_bias())
    )
    m1, m2 = philox_masks(seed, 0, 2500, 6, 0.5), philox_masks(seed, 1, 2500, 6, 0.25)
    hidden = np.tanh((X @ w1 + b1) * m1)
    out = (hidden * m2) @ w2 + b2
    expected_loss = ((out - y) ** 2).sum() / 2500
    g_out = 2 * (out - y) / 2500
    g_hidden = (g_out @ w2.T) * m2 * (1 - hidden**2) * m1
    expected = [
        (first, X.T @ g_hidden, g_hidden.sum(axis=0)),
        (last, (hidden * m2).T @ g_out, g_out.sum(axis=0)),
    ]
    assert loss == pytest.approx(expected_loss, rel=1e-5)
    for (layer, weights, bias), (want_layer, want_weights, want_bias) in zip(
        gradients, expected, strict=True
    ):
        assert layer is want_layer
        np.testing.assert_allclose(weights, want_weights, rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(bias.ravel(), want_bias, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("rate", [0.1, 0.5, 0.9])
def test_dropout_keeps_each_element_with_probability_one_minus_its_rate(rate):
    """Over 200,000 elements the kept count lies within 5 standard deviations of the binomial's mean
    (the loss of X = 1 against 0 counts the kept elements, each scale**2); predict and an inference
    pass keep every element."""
    n, width = 1000, 200
    model = model_of(brevix.DropoutLayer(rate))
    ones, zeros = np.ones((n, width), f32), np.zeros((n, width), f32)
    scale = np.float64(f32(1) / f32(1 - np.float64(f32(rate))))
    loss, _ = model.loss_and_gradients(ones, zeros, training=True, seed=7)
    kept, elements = loss * n / scale**2, n * width
    assert abs(kept - elements * (1 - rate)) <= 5 * np.sqrt(elements * rate * (1 - rate))
    assert model.loss_and_gradients(ones, zeros)[0] == width
    assert np.array_equal(model.predict(ones), ones)


def test_a_seed_fixes_the_masks_and_without_one_the_shared_generator_gives_them():
    model = model_of(brevix.DenseLayer(3, 8), brevix.DropoutLayer(0.5), brevix.DenseLayer(8, 2))
    X, y = rows(50, 3), rows(50, 2, seed=1)

    def gradients(**pass_):
        return np.concatenate(
            [g.ravel() for _, *arrays in model.loss_and_gradients(X, y, **pass_)[1] for g in arrays]
        )

    assert np.array_equal(gradients(training=True, seed=3), gradients(training=True, seed=3))
    assert not np.array_equal(gradients(training=True, seed=3), gradients(training=True, seed=4))
    assert not np.array_equal(gradients(training=True, seed=3), gradients())
    brevix.set_seed(11)
    drawn = gradients(training=True)
    assert not np.array_equal(drawn, gradients(training=True))  # a new seed each call
    brevix.set_seed(11)
    assert np.array_equal(drawn, gradients(training=True))
    # A network that draws nothing takes nothing from the generator, even while training.
    plain = model_of(brevix.DenseLayer(3, 2))
    brevix.set_seed(11)
    plain.loss_and_gradients(X, y, training=True)
    after = brevix.DenseLayer(1, 4).get_weights()
    brevix.set_seed(11)
    assert np.array_equal(after, brevix.DenseLayer(1, 4).get_weights())


@pytest.mark.parametrize(
    "pass_, error, message",
    [
        ({"seed": 3}, ValueError, r"seed is for training=True"),
        (
            {"training": True, "seed": 1.0},
            TypeError,
            r"seed must be an int in 0 \.\.\. 18446744073709551615 or None, got float",
        ),
        ({"training": True, "seed": True}, TypeError, r"got bool"),
        (
            {"training": True, "seed": -1},
            ValueError,
            r"seed must be an int in 0 \.\.\. 18446744073709551615, got -1",
        ),
        ({"training": True, "seed": 2**64}, ValueError, r"got 18446744073709551616"),
    ],
)
def test_bad_seeds_are_refused(pass_, error, message):
    model = model_of(brevix.DenseLayer(3, 2), brevix.DropoutLayer(0.5))
    with pytest.raises(error, match=message):
        model.loss_and_gradients(rows(4, 3), rows(4, 2), **pass_)
    model.loss_and_gradients(rows(4, 3), rows(4, 2), training=True, seed=2**64 - 1)


def test_batch_normalisation_is_pytorchs_in_both_passes_and_training_passes_change_no_state():
    """loss_and_gradients over 3,000 rows (several of its blocks) against torch.nn.BatchNorm1d's
    gradients: training=True normalises by the statistics of all of X, as one batch; the default
    inference pass by the running statistics. Neither changes them."""
    torch.manual_seed(1)
    first, norm, last = torch.nn.Linear(4, 6), torch.nn.BatchNorm1d(6), torch.nn.Linear(6, 2)
    with torch.no_grad():
        norm.running_mean.uniform_(-0.5, 0.5)
        norm.running_var.uniform_(0.5, 2.0)
    net = torch.nn.Sequential(first, norm, torch.nn.Tanh(), last)
    running = with_running_statistics(
        brevix.BatchNormLayer(6), norm.running_mean.numpy(), norm.running_var.numpy()
    )
    model = model_of(dense_from(first), running, brevix.TanhLayer(), dense_from(last))
    X, y = rows(3000, 4), rows(3000, 2, seed=1, scale=1.0)
    before = running.__getstate__()
    for training in (False, True):  # PyTorch's training pass moves its running statistics
        net.train(training)
        net.zero_grad()
        (((net(torch.from_numpy(X)) - torch.from_numpy(y)) ** 2).sum() / 3000).backward()
        _, gradients = model.loss_and_gradients(X, y, training=training)
        expected = [
            first.weight.grad.T,
            first.bias.grad,
            norm.weight.grad,
            norm.bias.grad,
            last.weight.grad.T,
            last.bias.grad,
        ]
        got = [g for _, *arrays in gradients for g in arrays]
        assert [type(layer).__name__ for layer, *_ in gradients] == [
            "DenseLayer",
            "BatchNormLayer",
            "DenseLayer",
        ]
        for ours, theirs in zip(got, expected, strict=True):
            np.testing.assert_allclose(ours.reshape(theirs.shape), theirs.numpy(), rtol=1e-4, atol=1e-6)
        assert running.__getstate__() == before


def test_every_block_gives_the_same_bits_on_any_thread_count_and_kernel_variant(run_child, kernel_variant):
    every = str(len(__import__("os").sched_getaffinity(0)))
    outcomes = {
        (threads, variant): run_child(
            "blocks_hash.py", env={"OMP_NUM_THREADS": threads, "BREVIX_KERNELS": variant}
        ).stdout.strip()
        for threads in ("1", "2", "3", every)
        for variant in {kernel_variant, "avx2"}
    }
    assert len(set(outcomes.values())) == 1, outcomes


def test_a_training_pass_through_batch_statistics_takes_x_whole_within_the_memory_bound():
    """About 1.3 MB of outputs and gradients a row: 1,000 rows are more than 1 GiB holds."""
    model = model_of(brevix.DenseLayer(4, 65536), brevix.BatchNormLayer(65536), brevix.DenseLayer(65536, 1))
    X, y = rows(1000, 4), rows(1000, 1)
    with pytest.raises(
        MemoryError,
        match=r"^loss_and_gradients\(training=True\) takes X as one batch for the statistics of "
        r"BatchNormLayer\(65536, 0\.1, 1e-05\), and its forward pass holds at most 819 rows in the "
        r"1073741824 bytes it works in; X has 1000$",
    ):
        model.loss_and_gradients(X, y, training=True)
    with pytest.raises(ValueError, match=r"needs at least 2 rows in every training batch .* X has 1 row$"):
        model.loss_and_gradients(X[:1], y[:1], training=True)
    model.loss_and_gradients(X, y)  # inference takes any rows, a block at a time
    model.loss_and_gradients(X[:819], y[:819], training=True)


def test_a_schedule_drives_the_dropout_rate_and_is_kept_with_the_layer():
    """StepDecay(1, 0.5) halves the rate after every step: 0.8 at first, 0.2 after two steps, each
    read by the training pass that follows; the position is pickled with the layer. A schedule
    that takes the rate out of [0, 1) stops the fit at that step, naming both rates."""
    n, width = 500, 200
    dropout = brevix.DropoutLayer(0.8, schedule=brevix.StepDecay(1, 0.5))
    identity = brevix.DenseLayer.from_parameters(np.eye(width, dtype=f32), np.zeros((1, width), f32))
    model = model_of(identity, dropout, optimizer=brevix.SGD(0.0))
    ones, zeros = np.ones((n, width), f32), np.zeros((n, width), f32)

    def kept(rate):
        loss, _ = model.loss_and_gradients(ones, zeros, training=True, seed=3)
        scale = np.float64(f32(1) / f32(1 - np.float64(f32(rate))))
        fraction = loss * n / scale**2 / (n * width)
        assert abs(fraction - (1 - rate)) <= 5 * np.sqrt(rate * (1 - rate) / (n * width))
        return loss

    kept(0.8)
    model.fit(ones[:4], zeros[:4], epochs=1, batch_size=2, verbose=False)  # two steps
    before = kept(0.2)
    again = pickle.loads(pickle.dumps(model))
    assert again.loss_and_gradients(ones, zeros, training=True, seed=3)[0] == before

    growing = model_of(brevix.DropoutLayer(0.6, schedule=brevix.ExponentialDecay(2.0)))
    with pytest.raises(
        ValueError, match=r"^DropoutLayer's schedule takes its rate 0\.6 to 1\.2 this step, outside "
    ):
        growing.fit(ones[:4], zeros[:4], epochs=1, batch_size=2, verbose=False)
