"""Schedules: each one's values step by step against PyTorch's own scheduler where one exists
(within 1e-6) and against pytabkit's own RealMLP schedules (data/realmlp_schedules.npz, written
by make_schedule_reference.py); ReduceOnPlateau against torch's ReduceLROnPlateau on the losses
of real fits; how a fit moves a schedule (once per step however many holders share it, again
from 0 at every compile); its position in files and pickles, continued by a later fit as if
the fit had never stopped; the settings refused by name."""

import copy
import pickle
from pathlib import Path

import brevix
import numpy as np
import pytest
import torch

f32 = np.float32
REFERENCE = Path(__file__).parent / "data" / "realmlp_schedules.npz"


def widened(value):
    return float(f32(value))


def tiny_data(rows=8):
    rng = np.random.default_rng(1)
    return rng.normal(size=(rows, 3)).astype(f32), rng.normal(size=(rows, 1)).astype(f32)


def compiled_with(optimizer, loss=None):
    brevix.set_seed(2)
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, 1))
    model.compile(optimizer, loss or brevix.MSELoss())
    return model


def values_step_by_step(schedule, steps, base=1.0):
    """The value the schedule gives `base` before each of `steps` training steps, a fit of one
    step each."""
    model = compiled_with(brevix.SGD(1e-3, schedule=schedule))
    X, y = tiny_data()
    values = []
    for _ in range(steps):
        values.append(schedule.value(base))
        model.fit(X, y, epochs=1, batch_size=len(X), verbose=False)
    return np.array(values)


def torch_rates(make_scheduler, steps, base):
    """A torch scheduler's learning rate before each of `steps` steps."""
    parameter = torch.zeros(1, requires_grad=True)
    optimizer = torch.optim.SGD([parameter], lr=base)
    scheduler = make_scheduler(optimizer)
    rates = []
    for _ in range(steps):
        rates.append(optimizer.param_groups[0]["lr"])
        parameter.grad = torch.zeros(1)
        optimizer.step()
        scheduler.step()
    return np.array(rates)


BASE = widened(0.01)
# case: (the engine's schedule, torch's scheduler, steps compared)
TORCH_CASES = {
    "warmup-cosine-no-warmup": (
        lambda: brevix.WarmupCosine(40, final=0.1),
        lambda o: torch.optim.lr_scheduler.CosineAnnealingLR(o, T_max=40, eta_min=BASE * widened(0.1)),
        41,
    ),
    "warmup-cosine": (
        lambda: brevix.WarmupCosine(50, warmup_steps=10),
        # Linear from (almost) 0, then the cosine: torch's LinearLR takes no start of exactly 0.
        lambda o: torch.optim.lr_scheduler.SequentialLR(
            o,
            [
                torch.optim.lr_scheduler.LinearLR(o, start_factor=1e-12, total_iters=10),
                torch.optim.lr_scheduler.CosineAnnealingLR(o, T_max=40),
            ],
            milestones=[10],
        ),
        51,
    ),
    "one-cycle": (
        lambda: brevix.OneCycle(60),
        lambda o: torch.optim.lr_scheduler.OneCycleLR(
            o, max_lr=BASE, total_steps=60, pct_start=widened(0.3), cycle_momentum=False
        ),
        60,
    ),
    "one-cycle-settings": (
        lambda: brevix.OneCycle(33, pct_start=0.5, div_factor=10.0, final_div_factor=100.0),
        lambda o: torch.optim.lr_scheduler.OneCycleLR(
            o,
            max_lr=BASE,
            total_steps=33,
            pct_start=0.5,
            div_factor=10.0,
            final_div_factor=100.0,
            cycle_momentum=False,
        ),
        33,
    ),
    "step-decay": (
        lambda: brevix.StepDecay(7, gamma=0.5),
        lambda o: torch.optim.lr_scheduler.StepLR(o, step_size=7, gamma=0.5),
        40,
    ),
    "exponential-decay": (
        lambda: brevix.ExponentialDecay(0.97),
        lambda o: torch.optim.lr_scheduler.ExponentialLR(o, gamma=widened(0.97)),
        200,
    ),
}


@pytest.mark.parametrize("case", TORCH_CASES)
def test_each_schedule_gives_pytorchs_rates(case):
    make, make_scheduler, steps = TORCH_CASES[case]
    np.testing.assert_allclose(
        values_step_by_step(make(), steps, BASE),
        torch_rates(make_scheduler, steps, BASE),
        rtol=1e-6,
        atol=1e-13,
    )


REALMLP = np.load(REFERENCE)
# case: (the engine's schedule for T steps, pytabkit's values' key)
PYTABKIT_CASES = {
    "coslog4": (lambda total: brevix.CosLog(total), "coslog4"),
    "coslog2": (lambda total: brevix.CosLog(total, cycles=2), "coslog2"),
    "flat_cos": (lambda total: brevix.FlatCosine(total), "flat_cos"),
    "flat_cos-other-share-and-end": (lambda total: brevix.FlatCosine(total, 0.25, 0.1), "flat_cos_0.25_0.1"),
}


@pytest.mark.parametrize("total", [1, 7, 100, 1537])
@pytest.mark.parametrize("case", PYTABKIT_CASES)
def test_coslog_and_flat_cosine_are_pytabkits_step_by_step(case, total):
    """pytabkit's schedules at t = s / T, from the first step (s = 0: coslog's factor 0) to the
    end (s = T)."""
    make, key = PYTABKIT_CASES[case]
    expected = REALMLP[f"{key}_{total}"][: total + 1]
    got = values_step_by_step(make(total), total + 1)
    if "0.25" in key:  # the share and the end were float32 settings; pytabkit's are doubles
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-7)
    else:
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "make, end",
    [
        (lambda: brevix.WarmupCosine(5, 2, final=0.25), widened(0.25)),
        (lambda: brevix.FlatCosine(5, final=0.5), 0.5),
        (lambda: brevix.CosLog(5), 0.0),
        (lambda: brevix.OneCycle(5, div_factor=4.0, final_div_factor=2.0), 0.125),
    ],
)
def test_past_total_steps_a_schedule_holds_its_end(make, end):
    values = values_step_by_step(make(), 12)
    assert list(values[6:]) == [pytest.approx(end, abs=1e-15)] * 6


@pytest.mark.parametrize(
    "settings, with_validation",
    [
        ({"factor": 0.5, "patience": 1, "threshold": 0.05}, True),
        ({"factor": 0.3, "patience": 0, "threshold": 0.02, "cooldown": 2, "min_lr": 0.004}, False),
    ],
)
def test_reduce_on_plateau_reduces_as_torchs_on_the_losses_of_real_fits(settings, with_validation):
    """One pass per fit, judged by the validation loss (or the training loss without
    validation data), each loss handed to torch's ReduceLROnPlateau: the same rate after every
    pass, to the bit (both work in double on the same floats)."""
    base = widened(0.05)
    schedule = brevix.ReduceOnPlateau(**settings)
    model = compiled_with(brevix.SGD(base, schedule=schedule))
    rng = np.random.default_rng(4)
    X, y = rng.normal(size=(64, 3)).astype(f32), rng.normal(size=(64, 1)).astype(f32)
    X_val, y_val = X[:16] + f32(0.1), y[:16]
    parameter = torch.zeros(1, requires_grad=True)
    optimizer = torch.optim.SGD([parameter], lr=base)
    torch_settings = {k: widened(v) if isinstance(v, float) else v for k, v in settings.items()}
    reference = torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer, mode="min", **torch_settings)
    rates = []
    for _ in range(30):
        if with_validation:
            model.fit(X, y, epochs=1, batch_size=8, verbose=False, validation_data=(X_val, y_val))
            (loss,) = model.validation_losses()
        else:
            model.fit(X, y, epochs=1, batch_size=8, verbose=False)
            (loss,) = model.epoch_losses()
        reference.step(float(loss))
        rates.append(schedule.value(base))
        assert rates[-1] == optimizer.param_groups[0]["lr"]
    assert len(set(rates)) >= 3  # it did reduce, more than once


def test_a_schedule_shared_by_two_holders_moves_once_per_step_and_restarts_at_compile():
    shared = brevix.FlatCosine(100)
    model = compiled_with(brevix.AdamW(0.01, schedule=shared, weight_decay_schedule=shared))
    X, y = tiny_data(10)
    model.fit(X, y, epochs=3, batch_size=4, verbose=False)  # 3 batches a pass
    assert shared.__getstate__()[-1] == 9
    model.compile(model.__getstate__()[2], brevix.MSELoss())
    assert shared.__getstate__()[-1] == 0


def every_new_setting():
    """A model that uses every new setting of a training run: AdamW with a learning-rate and a
    weight-decay schedule, clipping, a plateau schedule, learning-rate factors, label smoothing."""
    brevix.set_seed(5)
    first, second = brevix.DenseLayer(4, 8), brevix.DenseLayer(8, 3)
    model = brevix.Model()
    for layer in (first, brevix.ReLULayer(), second):
        model.add(layer)
    first.set_lr_factor("bias", 0.1)
    second.set_lr_factor("weights", 0.5)
    decay = brevix.FlatCosine(60)
    optimizer = brevix.AdamW(
        0.02, weight_decay=0.05, clip_norm=1.0, schedule=brevix.CosLog(60), weight_decay_schedule=decay
    )
    model.compile(optimizer, brevix.SoftmaxCrossEntropyLoss(label_smoothing=0.1), brevix.L2Regularizer(1e-3))
    return model


def labelled(rows=40):
    rng = np.random.default_rng(6)
    X = rng.normal(size=(rows, 4)).astype(f32)
    return X, np.eye(3, dtype=f32)[rng.integers(0, 3, size=rows)]


def round_trip_by_file(model, tmp_path):
    model.save(tmp_path / "model.brx")
    return brevix.Model.load(tmp_path / "model.brx")


ROUND_TRIPS = {
    "file": round_trip_by_file,
    "pickle": lambda model, _: pickle.loads(pickle.dumps(model)),
    "deepcopy": lambda model, _: copy.deepcopy(model),
}


@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_a_fit_continued_after_a_round_trip_gives_the_bits_of_one_long_fit(round_trip, tmp_path):
    X, y = labelled()
    long_fit = every_new_setting()
    long_fit.fit(X, y, epochs=5, batch_size=16, verbose=False, shuffle=False)
    halves = every_new_setting()
    halves.fit(X, y, epochs=2, batch_size=16, verbose=False, shuffle=False)
    again = round_trip(halves, tmp_path)
    again.fit(X, y, epochs=3, batch_size=16, verbose=False, shuffle=False)
    assert np.array_equal(again.predict(X), long_fit.predict(X))
    layers = again.get_layers()
    assert layers[0].get_lr_factors() == {"weights": 1.0, "bias": widened(0.1)}
    assert layers[2].get_lr_factors() == {"weights": 0.5, "bias": 1.0}
    optimizer_state = again.__getstate__()[2].__getstate__()
    schedule, decay = optimizer_state[-2:]
    assert schedule.__getstate__() == (1, 60, 4, 15)  # 5 passes of 3 batches
    assert decay.__getstate__() == (1, 60, widened(0.5), 0.0, 15)


def test_a_schedule_shared_stays_shared_through_a_file_and_a_pickle(tmp_path):
    shared = brevix.WarmupCosine(30, 3)
    model = compiled_with(brevix.AdamW(schedule=shared, weight_decay_schedule=shared))
    X, y = tiny_data()
    model.fit(X, y, epochs=2, batch_size=4, verbose=False)
    for again in (round_trip_by_file(model, tmp_path), pickle.loads(pickle.dumps(model))):
        schedule, decay = again.__getstate__()[2].__getstate__()[-2:]
        assert schedule is decay
        assert schedule.__getstate__() == (1, 30, 3, 0.0, 4)


def test_a_model_file_with_a_schedule_is_version_4_and_one_without_keeps_its_version(tmp_path):
    for optimizer, version in [
        (brevix.SGD(0.1, momentum=0.5), 3),
        (brevix.SGD(0.1, schedule=brevix.StepDecay(3)), 4),
        (brevix.SGD(0.1, clip_norm=1.0), 4),
        (brevix.AdamW(), 4),
    ]:
        compiled_with(optimizer).save(tmp_path / "model.brx")
        assert (tmp_path / "model.brx").read_bytes()[8] == version


@pytest.mark.parametrize(
    "state, error, message",
    [
        ((1, 10, 2, 0.0, -1), ValueError, "WarmupCosine step must be a whole number in 0 ... 2**53, got -1"),
        (
            (1, 10, 2, 0.0),
            TypeError,
            "WarmupCosine state must be a tuple (version, total_steps, warmup_steps, final, step) "
            "of 5 items, got 4",
        ),
        ((1, 10, 2, 0.0, 1.5), TypeError, "WarmupCosine state step must be an int, got float"),
        ((1, 0, 2, 0.0, 1), ValueError, "WarmupCosine total_steps must be at least 1, got 0"),
    ],
)
def test_a_pickled_position_that_cannot_be_is_refused(state, error, message):
    with pytest.raises(error) as refused:
        brevix.WarmupCosine.__new__(brevix.WarmupCosine).__setstate__(state)
    assert str(refused.value) == message


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: brevix.WarmupCosine(0), "WarmupCosine total_steps must be at least 1, got 0"),
        (
            lambda: brevix.WarmupCosine(10, 11),
            "WarmupCosine warmup_steps must be in 0 ... total_steps (10), got 11",
        ),
        (
            lambda: brevix.WarmupCosine(10, -1),
            "WarmupCosine warmup_steps must be in 0 ... total_steps (10), got -1",
        ),
        (
            lambda: brevix.WarmupCosine(10, final=float("nan")),
            "WarmupCosine final must be finite and not negative as a float32, got nan",
        ),
        (
            lambda: brevix.FlatCosine(10, flat_fraction=1.5),
            "FlatCosine flat_fraction must be in [0, 1], got 1.5",
        ),
        (
            lambda: brevix.FlatCosine(10, final=-0.1),
            "FlatCosine final must be finite and not negative as a float32, got -0.1",
        ),
        (lambda: brevix.CosLog(10, cycles=0), "CosLog cycles must be in 1 ... 52, got 0"),
        (lambda: brevix.CosLog(-5), "CosLog total_steps must be at least 1, got -5"),
        (lambda: brevix.OneCycle(10, pct_start=-0.1), "OneCycle pct_start must be in [0, 1], got -0.1"),
        (
            lambda: brevix.OneCycle(10, div_factor=0.0),
            "OneCycle div_factor must be positive and finite as a float32, got 0",
        ),
        (
            lambda: brevix.OneCycle(10, final_div_factor=float("inf")),
            "OneCycle final_div_factor must be positive and finite as a float32, got inf",
        ),
        (lambda: brevix.StepDecay(0), "StepDecay step_size must be at least 1, got 0"),
        (
            lambda: brevix.StepDecay(3, gamma=0.0),
            "StepDecay gamma must be positive and finite as a float32, got 0",
        ),
        (
            lambda: brevix.ExponentialDecay(-1.0),
            "ExponentialDecay gamma must be positive and finite as a float32, got -1",
        ),
        (
            lambda: brevix.ReduceOnPlateau(factor=1.0),
            "ReduceOnPlateau factor must be in [0, 1) as a float32, got 1",
        ),
        (lambda: brevix.ReduceOnPlateau(patience=-1), "ReduceOnPlateau patience must be at least 0, got -1"),
        (
            lambda: brevix.ReduceOnPlateau(threshold=-1e-4),
            "ReduceOnPlateau threshold must be finite and not negative as a float32, got -1e-04",
        ),
        (lambda: brevix.ReduceOnPlateau(cooldown=-2), "ReduceOnPlateau cooldown must be at least 0, got -2"),
        (
            lambda: brevix.ReduceOnPlateau(min_lr=float("inf")),
            "ReduceOnPlateau min_lr must be finite and not negative as a float32, got inf",
        ),
    ],
)
def test_settings_out_of_range_are_refused_by_name(make, message):
    with pytest.raises(ValueError) as refused:
        make()
    assert str(refused.value) == message


def test_the_ends_of_each_range_are_taken():
    for make in (
        lambda: brevix.WarmupCosine(1, 1, final=0.0),
        lambda: brevix.FlatCosine(1, flat_fraction=0.0),
        lambda: brevix.FlatCosine(1, flat_fraction=1.0),
        lambda: brevix.CosLog(1, cycles=52),
        lambda: brevix.OneCycle(1, pct_start=1.0),
        lambda: brevix.OneCycle(1, pct_start=0.0),
        lambda: brevix.StepDecay(1, gamma=3.4e38),
        lambda: brevix.ReduceOnPlateau(factor=0.0, patience=0, threshold=0.0, min_lr=0.0),
    ):
        schedule = make()
        assert np.all(np.isfinite(values_step_by_step(schedule, 3)))
