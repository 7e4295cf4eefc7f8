"""Label smoothing: SoftmaxCrossEntropyLoss against PyTorch's cross_entropy(label_smoothing=)
and BinaryCrossEntropyLoss against binary_cross_entropy_with_logits on targets
y(1 - e) + e/2, loss and gradients, hard and soft labels, with sample weights; the setting
refused out of [0, 1], saved and pickled only away from its default."""

import pickle

import brevix
import numpy as np
import pytest
import torch
import torch.nn.functional as F

f32 = np.float32


def dense_model(loss, outputs):
    brevix.set_seed(8)
    layer = brevix.DenseLayer(4, outputs)
    model = brevix.Model()
    model.add(layer)
    model.compile(brevix.SGD(), loss)
    return model, layer


def torch_objective(layer, X, row_losses, weights):
    """The weighted mean of row_losses(logits) and its gradient for the layer's parameters."""
    W = torch.tensor(layer.get_weights(), requires_grad=True)
    b = torch.tensor(layer.get_bias(), requires_grad=True)
    rows = row_losses(torch.from_numpy(X) @ W + b)
    w = torch.from_numpy(weights.astype(f32))
    loss = (rows * w).sum() / w.sum()
    loss.backward()
    return loss.item(), W.grad.numpy(), b.grad.numpy()


rng = np.random.default_rng(3)
X = rng.normal(scale=2.0, size=(50, 4)).astype(f32)
LABELS = rng.integers(0, 3, size=50)
SOFT = rng.dirichlet(np.ones(3), size=50).astype(f32)
WEIGHTS = rng.uniform(0.5, 2.0, size=50)


@pytest.mark.parametrize("epsilon", [0.0, 0.1, 0.35, 1.0])
@pytest.mark.parametrize("soft", [False, True], ids=["hard", "soft"])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_softmax_cross_entropy_is_pytorchs_with_label_smoothing(epsilon, soft, weighted):
    model, layer = dense_model(brevix.SoftmaxCrossEntropyLoss(label_smoothing=epsilon), 3)
    targets = SOFT if soft else np.eye(3, dtype=f32)[LABELS]
    weights = WEIGHTS if weighted else np.ones(50)
    expected = torch_objective(
        layer,
        X,
        lambda z: F.cross_entropy(
            z,
            torch.from_numpy(targets) if soft else torch.from_numpy(LABELS),
            label_smoothing=float(f32(epsilon)),
            reduction="none",
        ),
        weights,
    )
    loss, [(_, weights_gradient, bias_gradient)] = model.loss_and_gradients(
        X, targets, sample_weight=weights if weighted else None
    )
    assert loss == pytest.approx(expected[0], rel=1e-6)
    np.testing.assert_allclose(weights_gradient, expected[1], rtol=0, atol=1e-6)
    np.testing.assert_allclose(bias_gradient, expected[2], rtol=0, atol=1e-6)


@pytest.mark.parametrize("epsilon", [0.0, 0.1, 0.5])
@pytest.mark.parametrize("outputs", [1, 2])
def test_binary_cross_entropy_smooths_its_targets_to_y_times_1_minus_e_plus_e_over_2(epsilon, outputs):
    model, layer = dense_model(brevix.BinaryCrossEntropyLoss(label_smoothing=epsilon), outputs)
    targets = (rng.random((50, outputs)) < 0.4).astype(f32)
    e = float(f32(epsilon))
    # Logits of moderate size: the engine's 1 - p in float32 (scikit-learn's arithmetic) loses
    # digits as p nears 1, which a smoothed target then weighs.
    moderate = X / f32(4)
    smoothed = torch.from_numpy(targets) * (1 - e) + e / 2
    # The engine sums over the outputs, PyTorch's mean takes every element: a factor of outputs.
    expected = torch_objective(
        layer,
        moderate,
        lambda z: F.binary_cross_entropy_with_logits(z, smoothed, reduction="none").sum(dim=1),
        np.ones(50),
    )
    loss, [(_, weights_gradient, bias_gradient)] = model.loss_and_gradients(moderate, targets)
    assert loss == pytest.approx(expected[0], rel=1e-6)
    np.testing.assert_allclose(weights_gradient, expected[1], rtol=0, atol=1e-6)
    np.testing.assert_allclose(bias_gradient, expected[2], rtol=0, atol=1e-6)


@pytest.mark.parametrize("loss", [brevix.SoftmaxCrossEntropyLoss, brevix.BinaryCrossEntropyLoss])
def test_the_setting_is_refused_out_of_0_to_1_and_kept_only_away_from_its_default(loss, tmp_path):
    name = loss.__name__
    for bad in (-0.1, 1.5, float("nan")):
        with pytest.raises(ValueError, match=rf"^{name} label_smoothing must be in \[0, 1\], got "):
            loss(label_smoothing=bad)
    with pytest.raises(TypeError, match="by position|takes at most 0 arguments"):
        loss(0.1)
    assert loss().__getstate__() == (1,)
    assert loss(label_smoothing=0.25).__getstate__() == (2, 0.25)
    assert pickle.loads(pickle.dumps(loss(label_smoothing=0.25))).__getstate__() == (2, 0.25)
    outputs = 3 if loss is brevix.SoftmaxCrossEntropyLoss else 1
    for smoothing, version in ((0.0, 1 if outputs == 3 else 3), (0.25, 4)):
        model, _ = dense_model(loss(label_smoothing=smoothing), outputs)
        model.save(tmp_path / "model.brx")
        assert (tmp_path / "model.brx").read_bytes()[8] == version
        again = brevix.Model.load(tmp_path / "model.brx")
        assert again.__getstate__()[3].__getstate__() == loss(label_smoothing=smoothing).__getstate__()
