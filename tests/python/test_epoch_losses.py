"""Model.epoch_losses: the record of the latest fit's pass losses, as its progress lines print them."""

import copy
import pickle

import brevix
import numpy as np
import pytest

f32 = np.float32


def compiled_model(seed=4):
    brevix.set_seed(seed)
    model = brevix.Model()
    model.add(brevix.DenseLayer(3, 8))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(8, 2))
    model.compile(brevix.Adam(learning_rate=0.01), brevix.MSELoss(), brevix.L2Regularizer(l2=1e-3))
    return model


def data(rows=40):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 3)).astype(f32)
    return X, np.c_[np.sin(X[:, 0]), X[:, 1] * X[:, 2]].astype(f32)


# Each case: fit keywords and the passes run. With 15 epochs or fewer every pass prints its line;
# a tol of 1e9 lets only the first pass improve, so n_iter_no_change=2 stops after the third.
RUNS = [
    ({"epochs": 12, "tol": 0.0, "n_iter_no_change": 100}, 12),
    ({"epochs": 15, "tol": 1e9, "n_iter_no_change": 2}, 3),
    ({"epochs": 1}, 1),
]


@pytest.mark.parametrize("keywords, passes", RUNS)
def test_record_holds_the_value_of_every_printed_line(progress, keywords, passes):
    model = compiled_model()
    X, y = data()
    model.fit(X, y, batch_size=8, verbose=True, **keywords)
    record = model.epoch_losses()
    assert len(record) == passes
    # The engine prints a float with six significant digits, as Python's "g" does.
    assert progress() == [(e, f"{loss:g}") for e, loss in enumerate(record)]
    assert all(isinstance(loss, float) and loss == f32(loss) for loss in record)


def test_record_is_the_latest_fits_and_survives_fits_that_run_no_pass():
    model = compiled_model()
    X, y = data()
    assert model.epoch_losses() == []
    model.fit(X, y, 4, verbose=False)
    first = model.epoch_losses()
    first.append(0.0)  # a new list each call: changing it changes nothing
    assert len(model.epoch_losses()) == 4

    for refused in [
        lambda: model.fit(X, y[:-1], 5, verbose=False),
        lambda: model.fit(X[:, :2], y, 5, verbose=False),
        lambda: model.fit(X, y, 5, batch_size=0, verbose=False),
    ]:
        with pytest.raises(ValueError):
            refused()
    model.fit(X, y, 0, verbose=False)
    assert model.epoch_losses() == first[:4]

    model.fit(X, y, 2, verbose=False)
    second = model.epoch_losses()
    assert len(second) == 2 and second[0] < first[0]


@pytest.mark.parametrize(
    "duplicate",
    [
        pytest.param(lambda model, tmp_path: pickle.loads(pickle.dumps(model)), id="pickle"),
        pytest.param(lambda model, tmp_path: copy.deepcopy(model), id="deepcopy"),
        pytest.param(
            lambda model, tmp_path: (model.save(tmp_path / "m.brx"), brevix.Model.load(tmp_path / "m.brx"))[
                1
            ],
            id="save-load",
        ),
    ],
)
def test_a_restored_model_starts_with_an_empty_record(duplicate, tmp_path):
    model = compiled_model()
    X, y = data()
    model.fit(X, y, 3, verbose=False)
    restored = duplicate(model, tmp_path)
    assert restored.epoch_losses() == []
    assert len(model.epoch_losses()) == 3
    # The record never changes how training runs: the restored model trains on to the same bits.
    brevix.set_seed(9)
    model.fit(X, y, 2, verbose=False)
    brevix.set_seed(9)
    restored.fit(X, y, 2, verbose=False)
    assert restored.epoch_losses() == model.epoch_losses()
    assert restored.predict(X).tobytes() == model.predict(X).tobytes()
