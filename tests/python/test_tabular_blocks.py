"""The blocks of tabular networks against the reference packages' own modules, with the same
parameters copied in: rtdl_num_embeddings' PeriodicEmbeddings, pytabkit's PBLD embeddings and
NTK layers, PyTorch's nn.Embedding and tabm's TabM-mini; the ensemble against a NumPy forward
pass; RealMLP's initialisation of NTK layers from the training rows; and the refusals."""

import pickle
import warnings

import brevix
import brevix_onnx
import numpy as np
import onnxruntime
import pytest
import rtdl_num_embeddings
import tabm
import torch

with warnings.catch_warnings():
    # pytabkit's activations use torch.jit.script, which PyTorch 2.13 deprecates.
    warnings.simplefilter("ignore", DeprecationWarning)
    from pytabkit.models.nn_models.base import BiasLayer, Variable, WeightLayer
    from pytabkit.models.nn_models.nn import PLREmbeddingsLayerCosBias

f32 = np.float32


def model_of(*layers, loss=None):
    model = brevix.Model()
    for layer in layers:
        model.add(layer)
    if loss is not None:
        model.compile(brevix.Adam(0.01), loss)
    return model


def params(layer):
    return layer.describe()["parameters"]


def gradients(model, X, y):
    """loss_and_gradients' objective and each layer's gradients, by the layer's parameter names."""
    loss, layers = model.loss_and_gradients(X, y)
    return loss, {id(entry[0]): dict(zip(params(entry[0]), entry[1:])) for entry in layers}


# ---- numerical embeddings ----------------------------------------------------------------


@pytest.mark.parametrize("lite", [False, True])
def test_periodic_embedding_is_rtdls_with_the_other_columns_after_it(lite):
    brevix.set_seed(3)
    layer = brevix.PeriodicEmbedding(4, frequencies=6, sigma=0.4, dim=5, lite=lite)
    p = params(layer)
    reference = rtdl_num_embeddings.PeriodicEmbeddings(
        4, 5, n_frequencies=6, frequency_init_scale=0.4, lite=lite
    )
    with torch.no_grad():
        reference.periodic.weight.copy_(torch.from_numpy(p["frequencies"]))
        if lite:
            reference.linear.weight.copy_(torch.from_numpy(p["weights"].T))
            reference.linear.bias.copy_(torch.from_numpy(p["bias"][0]))
        else:
            reference.linear.weight.copy_(torch.from_numpy(p["weights"].reshape(4, 12, 5)))
            reference.linear.bias.copy_(torch.from_numpy(p["bias"]))
    X = np.random.default_rng(0).normal(scale=2.0, size=(50, 6)).astype(f32)
    with torch.no_grad():
        expected = reference(torch.from_numpy(X[:, :4])).flatten(1).numpy()
    got = model_of(layer).predict(X)
    np.testing.assert_allclose(got[:, :20], expected, rtol=1e-5, atol=1e-5)
    assert np.array_equal(got[:, 20:], X[:, 4:])


def test_periodic_frequencies_start_truncated_at_three_sigma():
    brevix.set_seed(1)
    frequencies = params(brevix.PeriodicEmbedding(200, frequencies=50, sigma=0.5))["frequencies"]
    assert np.abs(frequencies).max() <= 1.5
    # A normal of scale 0.5 truncated at ±3σ: its standard deviation is 0.4933σ·2 = 0.4933.
    assert abs(frequencies.std() - 0.4933) < 0.01 and abs(frequencies.mean()) < 0.01


def test_pbld_embedding_is_pytabkits_with_the_input_after_all_embeddings():
    brevix.set_seed(4)
    layer = brevix.PBLDEmbedding(3, frequencies=16, sigma=0.1, dim=3)
    p = {name: torch.from_numpy(value) for name, value in params(layer).items()}
    reference = PLREmbeddingsLayerCosBias(
        None,
        Variable(p["frequencies"].reshape(3, 1, 16)),
        Variable(p["phases"].reshape(3, 1, 16)),
        Variable(p["weights"].reshape(3, 16, 3)),
        Variable(p["bias"].reshape(3, 1, 3)),
        plr_act_name="linear",
        plr_use_densenet=True,
    )
    X = np.random.default_rng(1).normal(size=(40, 5)).astype(f32)
    with torch.no_grad():
        expected = reference.forward_cont(torch.from_numpy(X[:, :3])).numpy()
    got = model_of(layer).predict(X)
    # [embeddings (3 a feature) | x_1 … x_3] as pytabkit, then the columns it does not embed.
    np.testing.assert_allclose(got[:, :12], expected, rtol=1e-5, atol=1e-5)
    assert np.array_equal(got[:, 9:], X)


def test_pbld_starts_as_pytabkit_draws():
    brevix.set_seed(2)
    p = params(brevix.PBLDEmbedding(100, frequencies=16, sigma=0.1, dim=3))
    assert abs(p["frequencies"].std() - 0.1) < 0.005
    assert (
        p["phases"].min() >= -np.pi
        and p["phases"].max() < np.pi
        and abs(p["phases"].std() - np.pi / 3**0.5) < 0.05
    )
    assert np.abs(p["weights"]).max() <= 0.25 and np.abs(p["bias"]).max() <= 0.25


def test_embeddings_train_as_pytorch_computes_their_gradients():
    """One network of both numerical embeddings, a scale and an NTK layer: the objective and every
    gradient as PyTorch's autograd gives them through the reference modules."""
    brevix.set_seed(5)
    pbld, scale, ntk = (
        brevix.PBLDEmbedding(2, frequencies=4, dim=2),
        brevix.ScaleLayer(8),
        brevix.NTKDenseLayer(8, 3),
    )
    model = model_of(pbld, scale, ntk, loss=brevix.MSELoss())
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 4)).astype(f32)
    y = rng.normal(size=(30, 3)).astype(f32)
    loss, grads = gradients(model, X, y)

    t = {name: torch.tensor(v, requires_grad=True) for name, v in params(pbld).items()}
    s = torch.tensor(params(scale)["scale"], requires_grad=True)
    w = Variable(torch.tensor(params(ntk)["weights"]))
    b = Variable(torch.tensor(params(ntk)["bias"]))
    embedding = PLREmbeddingsLayerCosBias(
        None,
        t["frequencies"].reshape(2, 1, 4),
        t["phases"].reshape(2, 1, 4),
        t["weights"].reshape(2, 4, 2),
        t["bias"].reshape(2, 1, 2),
        plr_act_name="linear",
        plr_use_densenet=True,
    )
    x = torch.from_numpy(X)
    front = torch.cat([embedding.forward_cont(x[:, :2]), x[:, 2:]], dim=1)
    out = BiasLayer(b).forward_cont(WeightLayer(w, factor=8**-0.5).forward_cont(front * s))
    reference = ((out - torch.from_numpy(y)) ** 2).sum(dim=1).mean()
    reference.backward()
    assert loss == pytest.approx(reference.item(), rel=1e-5)
    for layer, arrays in ((pbld, t), (scale, {"scale": s}), (ntk, {"weights": w, "bias": b})):
        for name, tensor in arrays.items():
            np.testing.assert_allclose(grads[id(layer)][name], tensor.grad.numpy(), rtol=2e-4, atol=1e-6)


# ---- the NTK layer and its initialisation from data ------------------------------------------


def test_ntk_layer_is_pytabkits_weight_and_bias_layers():
    brevix.set_seed(6)
    layer = brevix.NTKDenseLayer(5, 4)
    weights = params(layer)["weights"]
    assert abs(weights.std() - 1.0) < 0.25  # drawn N(0, 1)
    X = np.random.default_rng(3).normal(size=(20, 5)).astype(f32)
    with torch.no_grad():
        product = WeightLayer(Variable(torch.from_numpy(weights)), factor=5**-0.5).forward_cont(
            torch.from_numpy(X)
        )
    np.testing.assert_allclose(model_of(layer).predict(X), product.numpy(), rtol=1e-6, atol=1e-6)


def initialised(model, X, y):
    """The model after a fit of one pass that changes no parameter (learning rate 0)."""
    model.compile(brevix.Adam(0.0), brevix.MSELoss())
    model.fit(X, y, epochs=1, batch_size=16, verbose=False)
    return model


def test_the_first_fit_initialises_an_ntk_layer_from_the_rows_that_reach_it():
    """pytabkit's 'std' weights and 'he+5' biases: the pre-activations over the training rows, as
    they arrive after the layers before it, have unit spread, and each bias is minus a convex
    combination of the layer's pre-activations."""
    brevix.set_seed(7)
    rng = np.random.default_rng(4)
    X = rng.normal(loc=1.0, scale=3.0, size=(300, 4)).astype(f32)
    y = rng.normal(size=(300, 2)).astype(f32)
    front = [brevix.PBLDEmbedding(4, frequencies=4, dim=2), brevix.ScaleLayer(12)]
    ntk = brevix.NTKDenseLayer(12, 6)
    before = params(ntk)["weights"].astype(np.float64)
    initialised(model_of(*front, ntk, brevix.ReLULayer(), brevix.DenseLayer(6, 2)), X, y)
    assert ntk.describe()["settings"]["initialised"]
    arriving = model_of(*front).predict(X).astype(np.float64)
    z = arriving @ before / np.sqrt(12)
    spread = z.std(axis=0)
    after = params(ntk)
    np.testing.assert_allclose(after["weights"], before / spread, rtol=1e-5)
    scaled = z / spread
    assert np.all(-after["bias"][0] >= scaled.min(axis=0) - 1e-5)
    assert np.all(-after["bias"][0] <= scaled.max(axis=0) + 1e-5)
    assert np.allclose((arriving @ after["weights"] / np.sqrt(12)).std(axis=0), 1.0, rtol=1e-5)


def test_an_initialised_layer_is_not_initialised_again(tmp_path):
    brevix.set_seed(8)
    rng = np.random.default_rng(5)
    X, y = rng.normal(size=(64, 3)).astype(f32), rng.normal(size=(64, 1)).astype(f32)
    model = initialised(model_of(brevix.NTKDenseLayer(3, 1)), X, y)
    state = pickle.dumps(model)
    model.save(tmp_path / "ntk.brx")
    for copy in (model, pickle.loads(state), brevix.Model.load(tmp_path / "ntk.brx")):
        weights = params(copy.get_layers()[0])["weights"]
        initialised(copy, 5 * X, y)
        assert np.array_equal(params(copy.get_layers()[0])["weights"], weights)
    # A fit that runs no pass initialises nothing.
    fresh = model_of(brevix.NTKDenseLayer(3, 1))
    fresh.compile(brevix.Adam(0.0), brevix.MSELoss())
    fresh.fit(X, y, epochs=0, verbose=False)
    assert not fresh.get_layers()[0].describe()["settings"]["initialised"]


def test_the_initialisation_repeats_with_the_seed():
    rng = np.random.default_rng(6)
    X, y = rng.normal(size=(3000, 3)).astype(f32), rng.normal(size=(3000, 1)).astype(f32)
    outcomes = []
    for _ in range(2):
        brevix.set_seed(9)
        model = initialised(
            model_of(brevix.NTKDenseLayer(3, 8), brevix.ReLULayer(), brevix.DenseLayer(8, 1)), X, y
        )
        outcomes.append(params(model.get_layers()[0]))
    for name in outcomes[0]:
        assert np.array_equal(outcomes[0][name], outcomes[1][name])


# ---- categorical embeddings ------------------------------------------------------------------


def codes_data(rows=80, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 5)).astype(f32)
    X[:, 1] = rng.integers(0, 3, rows)
    X[:, 4] = rng.integers(0, 7, rows)
    return X


def test_embedding_layer_is_pytorchs_embedding_after_the_other_columns():
    brevix.set_seed(10)
    layer = brevix.EmbeddingLayer([4, 1], [7, 3], 2)
    table = params(layer)["embeddings"]
    X = codes_data()
    codes4 = torch.nn.Embedding(7, 2, _weight=torch.from_numpy(table[:7]))
    codes1 = torch.nn.Embedding(3, 2, _weight=torch.from_numpy(table[7:]))
    with torch.no_grad():
        vectors4 = codes4(torch.from_numpy(X[:, 4].astype(np.int64))).numpy()
        vectors1 = codes1(torch.from_numpy(X[:, 1].astype(np.int64))).numpy()
    expected = np.concatenate([X[:, [0, 2, 3]], vectors4, vectors1], axis=1)
    assert np.array_equal(model_of(layer).predict(X), expected)


def test_embedding_vectors_start_standard_normal():
    brevix.set_seed(11)
    table = params(brevix.EmbeddingLayer([0], [5000], 4))["embeddings"]
    assert abs(table.mean()) < 0.03 and abs(table.std() - 1.0) < 0.03


BAD_CODES = [(2.5, "2.5"), (-1.0, "-1"), (7.0, "7"), (np.nan, "nan"), (np.inf, "inf")]


@pytest.mark.parametrize("value, text", BAD_CODES)
def test_a_bad_code_is_refused_naming_the_row_of_x_the_column_and_the_value(value, text):
    X = codes_data(2100)
    X[1500, 4] = value
    y = np.ones((len(X), 1), dtype=f32)
    model = model_of(brevix.EmbeddingLayer([1, 4], [3, 7], 2), brevix.DenseLayer(7, 1), loss=brevix.MSELoss())
    expected = (
        f"EmbeddingLayer: row 1500, column 4 holds {text}, which is not one of the column's codes "
        "(an integer from 0 to 6)"
    )
    before = params(model.get_layers()[0])["embeddings"]
    for call in (
        lambda: model.fit(X, y, epochs=1, batch_size=64, verbose=False),
        lambda: model.predict(X),
        lambda: model.loss_and_gradients(X, y),
    ):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == expected
    # fit checks every row before its first step.
    assert np.array_equal(params(model.get_layers()[0])["embeddings"], before)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: brevix.EmbeddingLayer([], [], 2), "EmbeddingLayer columns must list at least one column"),
        (lambda: brevix.EmbeddingLayer([1], [3, 4], 2), "one cardinality per column, got 1 columns and 2"),
        (lambda: brevix.EmbeddingLayer([2, 2], [3, 4], 2), "lists column 2 twice"),
        (lambda: brevix.EmbeddingLayer([-1], [3], 2), "EmbeddingLayer columns must be at least 0, got -1"),
        (
            lambda: brevix.EmbeddingLayer([0], [0], 2),
            "EmbeddingLayer cardinalities must be at least 1, got 0",
        ),
        (lambda: brevix.EmbeddingLayer([0], [3], 0), "EmbeddingLayer dim must be at least 1, got 0"),
        (lambda: brevix.PeriodicEmbedding(0), "PeriodicEmbedding features must be at least 1, got 0"),
        (
            lambda: brevix.PeriodicEmbedding(2, sigma=0.0),
            "PeriodicEmbedding sigma must be a finite number from",
        ),
        (lambda: brevix.PeriodicEmbedding(2, sigma=1e-39), "(the smallest normal float32) up, got 1e-39"),
        (lambda: brevix.PeriodicEmbedding(2, sigma=float("nan")), "sigma must be a finite number from"),
        (lambda: brevix.PBLDEmbedding(2, dim=0), "PBLDEmbedding dim must be at least 1, got 0"),
        (lambda: brevix.PBLDEmbedding(2, sigma=float("inf")), "sigma must be a finite number from"),
        (lambda: brevix.ScaleLayer(0), "ScaleLayer features must be at least 1, got 0"),
        (lambda: brevix.NTKDenseLayer(0, 3), "NTKDenseLayer input must be at least 1, got 0"),
        (lambda: brevix.EnsembleLayer(0), "EnsembleLayer k must be at least 1, got 0"),
        (lambda: brevix.MemberScale(0, 3), "MemberScale k must be at least 1, got 0"),
        (
            lambda: brevix.MemberScale(2, 3, chunks=[1, 1]),
            "MemberScale chunks must sum to features, 3, got 2",
        ),
        (lambda: brevix.MemberScale(2, 3, chunks=[3, 0]), "MemberScale chunks must be at least 1, got 0"),
        (lambda: brevix.MemberDense(2, 3, 0), "MemberDense output must be at least 1, got 0"),
    ],
)
def test_bad_settings_are_refused_naming_the_setting_and_the_range(make, message):
    with pytest.raises(ValueError, match=None) as refused:
        make()
    assert message in str(refused.value)


@pytest.mark.parametrize("columns", [[1.0, 2.0], [True], np.array([0.5]), "12", [2**31]])
def test_columns_must_be_integers(columns):
    with pytest.raises(TypeError, match="columns must be a list of ints"):
        brevix.EmbeddingLayer(columns, [3] * len(columns), 2)


def test_numpy_integers_are_columns():
    layer = brevix.EmbeddingLayer(np.array([3, 0], dtype=np.int64), (np.int32(2), 4), np.int64(2) * 1)
    assert layer.describe()["settings"]["columns"] == (3, 0)


def test_narrow_inputs_are_refused():
    X = np.zeros((4, 2), dtype=f32)
    with pytest.raises(
        ValueError, match="PeriodicEmbedding embeds the input's first 3 columns, got an input of 2"
    ):
        model_of(brevix.PeriodicEmbedding(3)).predict(X)
    with pytest.raises(
        ValueError, match="EmbeddingLayer takes the codes of column 5, but its input has 2 columns"
    ):
        model_of(brevix.EmbeddingLayer([5], [2], 2)).predict(X)


# ---- TabM-mini -------------------------------------------------------------------------------


def rebuilt(cls, *items):
    """An object of cls from a state of the first version: its settings, then its arrays."""
    obj = cls.__new__(cls)
    obj.__setstate__((1, *items))
    return obj


def array_state(tensor):
    array = tensor.detach().numpy().astype(f32)
    array = array.reshape(-1, array.shape[-1])
    return (array.shape[0], array.shape[1], array.tobytes())


def tabm_pair(k=4, features=6, classes=3, d_block=16, blocks=2, seed=12):
    """tabm's TabM-mini without dropout, and brevix's layers holding the same parameters."""
    torch.manual_seed(seed)
    reference = tabm.TabM.make(
        n_num_features=features,
        d_out=classes,
        arch_type="tabm-mini",
        k=k,
        n_blocks=blocks,
        d_block=d_block,
        dropout=0.0,
    )
    layers = [
        brevix.EnsembleLayer(k),
        rebuilt(brevix.MemberScale, (), False, array_state(reference.backbone.affine.weight)),
    ]
    for block in reference.backbone.blocks:
        weights, bias = block[0].weight.detach().numpy(), block[0].bias.detach().numpy()
        layers += [
            brevix.DenseLayer.from_parameters(weights.T.copy(), bias[None, :].copy()),
            brevix.ReLULayer(),
        ]
    head = reference.output
    layers.append(rebuilt(brevix.MemberDense, array_state(head.weight), array_state(head.bias)))
    return reference, layers


def numpy_members(layers, X, k):
    """The members' outputs (k, n, classes) by a NumPy forward pass of the same parameters."""
    scales = params(layers[1])["scales"].astype(np.float64)
    h = np.stack([X.astype(np.float64) * scales[m] for m in range(k)])
    for layer in layers[2:-1]:
        if isinstance(layer, brevix.DenseLayer):
            h = h @ layer.get_weights().astype(np.float64) + layer.get_bias()[0]
        else:
            h = np.maximum(h, 0.0)
    head = params(layers[-1])
    weights = head["weights"].astype(np.float64).reshape(k, -1, head["weights"].shape[1])
    return np.einsum("kni,kio->kno", h, weights) + head["bias"][:, None, :]


def softmax(z):
    e = np.exp(z - z.max(axis=-1, keepdims=True))
    return e / e.sum(axis=-1, keepdims=True)


# How each loss combines the members' outputs z (k, n, classes), in NumPy.
LOSSES = {
    "softmax": (brevix.SoftmaxCrossEntropyLoss, lambda z: np.log(softmax(z).mean(axis=0))),
    "logistic": (
        brevix.BinaryCrossEntropyLoss,
        lambda z: np.log((1 / (1 + np.exp(-z))).mean(axis=0)) - np.log((1 / (1 + np.exp(z))).mean(axis=0)),
    ),
    "exponential": (brevix.PoissonLoss, lambda z: np.log(np.exp(z).mean(axis=0))),
    "outputs": (brevix.MSELoss, lambda z: z.mean(axis=0)),
}


@pytest.mark.parametrize("mean", LOSSES)
def test_predict_averages_the_members_as_the_loss_says(mean):
    """Against tabm's own forward pass (members' outputs) and a NumPy one of the same parameters;
    a softmax of the classifier's prediction gives the mean of the members' probabilities."""
    reference, layers = tabm_pair()
    loss, combine = LOSSES[mean]
    model = model_of(*layers, loss=loss())
    X = np.random.default_rng(7).normal(size=(30, 6)).astype(f32)
    with torch.no_grad():
        members = reference(torch.from_numpy(X)).numpy().transpose(1, 0, 2)  # (k, n, classes)
    np.testing.assert_allclose(numpy_members(layers, X, 4), members, rtol=1e-4, atol=1e-5)
    got = model.predict(X)
    np.testing.assert_allclose(got, combine(members.astype(np.float64)), rtol=1e-4, atol=1e-5)
    if mean == "softmax":
        probabilities = np.exp(got) / np.exp(got).sum(axis=1, keepdims=True)
        expected = torch.softmax(torch.from_numpy(members), dim=2).mean(dim=0).numpy()
        np.testing.assert_allclose(probabilities, expected, rtol=1e-5, atol=1e-6)


def test_the_training_loss_is_tabms_mean_over_members_with_its_gradients():
    """tabm's example: cross_entropy(y_pred.flatten(0, 1), y.repeat_interleave(k)), as
    loss_and_gradients gives it, with every parameter's gradient."""
    reference, layers = tabm_pair()
    model = model_of(*layers, loss=brevix.SoftmaxCrossEntropyLoss())
    rng = np.random.default_rng(8)
    X = rng.normal(size=(40, 6)).astype(f32)
    labels = rng.integers(0, 3, 40)
    loss, grads = gradients(model, X, np.eye(3, dtype=f32)[labels])
    out = reference(torch.from_numpy(X))
    expected = torch.nn.functional.cross_entropy(
        out.flatten(0, 1), torch.from_numpy(labels).repeat_interleave(4)
    )
    expected.backward()
    assert loss == pytest.approx(expected.item(), rel=1e-5)
    np.testing.assert_allclose(
        grads[id(layers[1])]["scales"], reference.backbone.affine.weight.grad, rtol=1e-3, atol=1e-6
    )
    dense = [layer for layer in layers if isinstance(layer, brevix.DenseLayer)]
    for layer, block in zip(dense, reference.backbone.blocks):
        np.testing.assert_allclose(grads[id(layer)]["weights"], block[0].weight.grad.T, rtol=1e-3, atol=1e-6)
        np.testing.assert_allclose(grads[id(layer)]["bias"][0], block[0].bias.grad, rtol=1e-3, atol=1e-6)
    head = grads[id(layers[-1])]
    np.testing.assert_allclose(
        head["weights"], reference.output.weight.grad.reshape(-1, 3), rtol=1e-3, atol=1e-6
    )
    np.testing.assert_allclose(head["bias"], reference.output.bias.grad, rtol=1e-3, atol=1e-6)


def test_sample_weights_count_for_every_member():
    _, layers = tabm_pair()
    model = model_of(*layers, loss=brevix.MSELoss())
    rng = np.random.default_rng(9)
    X, y = rng.normal(size=(20, 6)).astype(f32), rng.normal(size=(20, 3)).astype(f32)
    weights = rng.uniform(0.5, 2.0, 20)
    members = numpy_members(layers, X, 4)
    expected = np.sum(weights[None, :, None] * (members - y) ** 2) / (4 * weights.sum())
    assert model.loss_and_gradients(X, y, sample_weight=weights)[0] == pytest.approx(expected, rel=1e-5)


def test_member_scales_start_as_tabms_per_member_and_chunk():
    brevix.set_seed(13)
    scales = params(brevix.MemberScale(50, 5, chunks=[2, 3]))["scales"]
    assert set(np.unique(scales)) == {-1.0, 1.0}
    assert np.all(scales[:, 0] == scales[:, 1]) and np.all(scales[:, 2:] == scales[:, 2:3])
    normal = params(brevix.MemberScale(400, 3, normal=True))["scales"]
    assert abs(normal.std() - 1.0) < 0.08 and len(np.unique(normal)) == normal.size


def test_an_ensemble_needs_its_members_rows_and_a_loss_to_predict():
    X = np.zeros((5, 3), dtype=f32)
    with pytest.raises(ValueError, match=r"MemberScale\(2, 3\) takes the rows of its 2 members"):
        model_of(brevix.MemberScale(2, 3), loss=brevix.MSELoss()).predict(X)
    with pytest.raises(RuntimeError, match="ensemble of 2 members .* compile the model before predicting"):
        model_of(brevix.EnsembleLayer(2), brevix.MemberDense(2, 3, 1)).predict(X)


@pytest.mark.parametrize("mean", LOSSES)
def test_onnx_runtime_averages_the_members_as_predict_does(mean):
    _, layers = tabm_pair()
    model = model_of(*layers, loss=LOSSES[mean][0]())
    X = np.random.default_rng(10).normal(scale=3.0, size=(25, 6)).astype(f32)
    session = onnxruntime.InferenceSession(
        brevix_onnx.to_onnx(model).SerializeToString(), providers=["CPUExecutionProvider"]
    )
    (got,) = session.run(None, {"X": X})
    expected = model.predict(X)
    assert np.max(np.abs(got - expected)) <= 1e-5 * np.max(np.abs(expected))


def test_onnx_refuses_an_opset_the_blocks_nodes_lack():
    model = model_of(brevix.PeriodicEmbedding(2))
    with pytest.raises(
        ValueError, match="a PeriodicEmbedding exports to operators of opset 11 or later, not 10"
    ):
        brevix_onnx.to_onnx(model, opset=10)
    brevix_onnx.to_onnx(model, opset=11)


def test_a_network_of_every_block_goes_through_files_pickles_and_onnx(tmp_path):
    brevix.set_seed(14)
    rng = np.random.default_rng(11)
    X = rng.normal(size=(60, 6)).astype(f32)
    X[:, 5] = rng.integers(0, 4, 60)
    y = np.eye(3, dtype=f32)[rng.integers(0, 3, 60)]
    model = model_of(
        brevix.EmbeddingLayer([5], [4], 2),
        brevix.PBLDEmbedding(3),
        brevix.PeriodicEmbedding(2, dim=3),
        brevix.ScaleLayer(20),
        brevix.NTKDenseLayer(20, 8),
        brevix.EnsembleLayer(3),
        brevix.MemberScale(3, 8),
        brevix.DenseLayer(8, 8),
        brevix.MemberDense(3, 8, 3),
        loss=brevix.SoftmaxCrossEntropyLoss(),
    )
    model.fit(X, y, epochs=3, batch_size=16, verbose=False)
    model.save(tmp_path / "every.brx")
    assert (tmp_path / "every.brx").read_bytes()[8] == 4
    expected = model.predict(X)
    for again in (brevix.Model.load(tmp_path / "every.brx"), pickle.loads(pickle.dumps(model))):
        assert np.array_equal(again.predict(X), expected)
    for opset in (11, 17, 18):
        session = onnxruntime.InferenceSession(
            brevix_onnx.to_onnx(model, opset=opset).SerializeToString(), providers=["CPUExecutionProvider"]
        )
        (got,) = session.run(None, {"X": X})
        assert np.max(np.abs(got - expected)) <= 1e-5 * np.max(np.abs(expected)), opset


@pytest.mark.parametrize("mean", ["softmax", "outputs"])
def test_an_ensembles_validation_loss_is_the_loss_of_its_prediction(mean):
    """The mean of the members' probabilities (or outputs) scored by the loss, as tabm's example
    scores its validation rows."""
    _, layers = tabm_pair()
    model = model_of(*layers, loss=LOSSES[mean][0]())
    rng = np.random.default_rng(12)
    X, Xv = rng.normal(size=(64, 6)).astype(f32), rng.normal(size=(40, 6)).astype(f32)
    y = np.eye(3, dtype=f32)[rng.integers(0, 3, 64)]
    yv = np.eye(3, dtype=f32)[rng.integers(0, 3, 40)]
    model.fit(X, y, epochs=1, batch_size=64, verbose=False, validation_data=(Xv, yv))
    prediction = model.predict(Xv).astype(np.float64)
    if mean == "softmax":
        expected = -np.mean(np.sum(yv * np.log(softmax(prediction)), axis=1))
    else:
        expected = np.mean(np.sum((prediction - yv) ** 2, axis=1))
    assert model.validation_losses()[0] == pytest.approx(expected, rel=1e-5)


def test_validation_codes_are_checked_before_the_first_step():
    X, Xv = codes_data(100), codes_data(30, seed=1)
    Xv[7, 1] = 3.0
    model = model_of(brevix.EmbeddingLayer([1, 4], [3, 7], 2), brevix.DenseLayer(7, 1), loss=brevix.MSELoss())
    before = params(model.get_layers()[0])["embeddings"]
    with pytest.raises(ValueError, match="row 7, column 1 holds 3"):
        model.fit(
            X, np.ones((100, 1), f32), epochs=2, verbose=False, validation_data=(Xv, np.ones((30, 1), f32))
        )
    assert np.array_equal(params(model.get_layers()[0])["embeddings"], before)
