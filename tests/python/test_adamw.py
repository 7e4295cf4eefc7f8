"""AdamW, learning-rate factors and gradient clipping, step by step against PyTorch's own
torch.optim.AdamW (and SGD and Adam), torch.nn.utils.clip_grad_norm_ and parameter groups,
given the same gradients; the settings refused by name."""

import math

import brevix
import numpy as np
import pytest
import torch

f32 = np.float32


def widened(value):
    """The double a float32 setting holds, as the reference must compute with it."""
    return float(f32(value))


def network(seed=3):
    brevix.set_seed(seed)
    first, second = brevix.DenseLayer(5, 8), brevix.DenseLayer(8, 2)
    model = brevix.Model()
    for layer in (first, brevix.TanhLayer(), second):
        model.add(layer)
    return model, first, second


def data(rows=64):
    rng = np.random.default_rng(0)
    return rng.normal(size=(rows, 5)).astype(f32), rng.normal(size=(rows, 2)).astype(f32)


def coslog(total):
    """RealMLP's coslog4 as pytabkit writes it, a factor for torch's LambdaLR."""
    return lambda s: 0.5 * (1 - math.cos(2 * math.pi * math.log2(1 + 15 * min(s / total, 1.0))))


# case: (brevix optimizer, torch optimizer of the four parameters (first weights, first bias,
# second weights, second bias) with the bias of the first layer at a tenth of the rate, the
# torch scheduler's factor or None, clip_norm or None, L2 penalty)
CASES = {
    "adamw": (
        lambda: brevix.AdamW(0.01, weight_decay=0.1),
        lambda groups: torch.optim.AdamW(groups, lr=widened(0.01), weight_decay=widened(0.1)),
        None,
        None,
        0.0,
    ),
    "adamw-spares-biases": (
        lambda: brevix.AdamW(0.01, weight_decay=0.1, decay_biases=False),
        lambda groups: torch.optim.AdamW(
            [{**group, "weight_decay": 0.0} if k % 2 else group for k, group in enumerate(groups)],
            lr=widened(0.01),
            weight_decay=widened(0.1),
        ),
        None,
        None,
        0.0,
    ),
    "adamw-betas-coslog-clipped-penalised": (
        lambda: brevix.AdamW(0.04, weight_decay=0.02, beta_2=0.95, clip_norm=0.5, schedule=brevix.CosLog(20)),
        lambda groups: torch.optim.AdamW(
            groups, lr=widened(0.04), weight_decay=widened(0.02), betas=(widened(0.9), widened(0.95))
        ),
        coslog(20),
        0.5,
        0.01,
    ),
    "sgd-momentum-clipped": (
        lambda: brevix.SGD(0.05, momentum=0.9, clip_norm=0.25),
        lambda groups: torch.optim.SGD(groups, lr=widened(0.05), momentum=widened(0.9)),
        None,
        0.25,
        0.0,
    ),
    "adam-exponential": (
        lambda: brevix.Adam(0.01, schedule=brevix.ExponentialDecay(0.9)),
        lambda groups: torch.optim.Adam(groups, lr=widened(0.01)),
        lambda s: widened(0.9) ** s,
        None,
        0.0,
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_steps_follow_pytorchs_given_the_same_gradients(case):
    """Each step: the engine's gradient of its own parameters (loss_and_gradients) handed to
    PyTorch, which clips and steps, then one step of fit. The parameters stay within 1e-7 of
    PyTorch's over every step: the engine's Adam rounds as its own rule says, (1 - b1)g + b1 m
    where PyTorch lerps, and divides by sqrt(v / c2) where PyTorch divides sqrt(v) by sqrt(c2),
    so a step may differ in the last bit."""
    make, make_torch, factor, clip_norm, l2 = CASES[case]
    model, first, second = network()
    first.set_lr_factor("bias", 0.1)
    model.compile(make(), brevix.MSELoss(), brevix.L2Regularizer(l2) if l2 else None)
    theirs = [
        torch.tensor(array.copy(), requires_grad=True)
        for array in (first.get_weights(), first.get_bias(), second.get_weights(), second.get_bias())
    ]
    rate = make().get_learning_rate()
    groups = [{"params": [p]} for p in theirs]
    groups[1]["lr"] = rate * widened(0.1)
    optimizer = make_torch(groups)
    scheduler = torch.optim.lr_scheduler.LambdaLR(optimizer, factor) if factor else None
    X, y = data()
    weights = np.ones(len(X))  # so that fit's step takes the very gradients loss_and_gradients gives
    for step in range(15):
        _, gradients = model.loss_and_gradients(X, y, sample_weight=weights)
        for p, g in zip(theirs, [g for _, *layer in gradients for g in layer]):
            p.grad = torch.from_numpy(g.copy())
        if clip_norm:
            torch.nn.utils.clip_grad_norm_(theirs, widened(clip_norm))
        optimizer.step()
        if scheduler:
            scheduler.step()
        model.fit(X, y, epochs=1, batch_size=len(X), shuffle=False, sample_weight=weights, verbose=False)
        ours = [first.get_weights(), first.get_bias(), second.get_weights(), second.get_bias()]
        for mine, reference in zip(ours, theirs):
            np.testing.assert_allclose(
                mine, reference.detach().numpy(), rtol=0, atol=1e-7, err_msg=f"step {step}"
            )


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: brevix.AdamW(weight_decay=-0.5),
            "AdamW weight_decay must be finite and not negative as a float32, got -0.5",
        ),
        (
            lambda: brevix.AdamW(float("nan")),
            "AdamW learning_rate must be finite and not negative as a float32, got nan",
        ),
        (lambda: brevix.AdamW(beta_2=1.0), "AdamW beta_2 must be in [0, 1) as a float32, got 1"),
        (
            lambda: brevix.AdamW(epsilon=1e-50),
            "AdamW epsilon must be positive and finite as a float32, got 0",
        ),
        (
            lambda: brevix.AdamW(clip_norm=0.0),
            "AdamW clip_norm must be positive as a float32, or None, got 0",
        ),
        (lambda: brevix.SGD(clip_norm=-1.0), "SGD clip_norm must be positive as a float32, or None, got -1"),
        (
            lambda: brevix.Adam(clip_norm=float("nan")),
            "Adam clip_norm must be positive as a float32, or None, got nan",
        ),
    ],
)
def test_settings_out_of_range_are_refused_by_name(make, message):
    with pytest.raises(ValueError) as refused:
        make()
    assert str(refused.value) == message


def test_clip_norm_none_is_no_clipping_and_reads_back_as_none():
    for clip_norm in (None, float("inf")):
        assert (
            brevix.SGD(clip_norm=clip_norm).__getstate__()
            == brevix.SGD().__getstate__()
            == (1, widened(0.01))
        )
    assert brevix.SGD(clip_norm=2.0).__getstate__() == (3, widened(0.01), 0.0, False, 2.0, None)


def test_a_schedule_that_is_not_one_is_refused_by_name():
    refusals = {
        lambda: brevix.AdamW(
            weight_decay_schedule=0.5
        ): "AdamW(): weight_decay_schedule must be a brevix.Schedule or None, got a float.",
        lambda: brevix.SGD(
            schedule=brevix.CosLog
        ): "SGD(): schedule must be a brevix.Schedule or None, got the "
        "class CosLog. Call it to make one: brevix.CosLog(...).",
    }
    for make, message in refusals.items():
        with pytest.raises(TypeError) as refused:
            make()
        assert str(refused.value) == message
