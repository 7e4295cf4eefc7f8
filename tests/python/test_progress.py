"""The progress lines a verbose fit writes to standard output."""

import brevix
import numpy as np
import pytest


def constant_loss_model():
    """No parameters: every pass has the same loss, so nothing depends on training."""
    model = brevix.Model()
    model.add(brevix.ReLULayer())
    model.compile(brevix.SGD(), brevix.MSELoss())
    return model


@pytest.mark.parametrize(
    "epochs, expected",
    [
        (100, [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 99]),
        (25, list(range(0, 25, 2))),
        (20, list(range(0, 20, 2)) + [19]),
        (15, list(range(15))),
        (1, [0]),
    ],
)
def test_schedule(epochs, expected, progress):
    X = np.ones((3, 2), dtype=np.float32)
    constant_loss_model().fit(X, X * 2, epochs=epochs, tol=-1.0)
    assert [epoch for epoch, _ in progress()] == expected


@pytest.mark.parametrize(
    "value, text",
    [
        (0.351364, "0.123457"),
        (0.5, "0.25"),
        (3.0, "9"),
        (0.0, "0"),
        (1000.0, "1e+06"),
        (1234.5, "1.52399e+06"),
        (0.001, "1e-06"),
    ],
)
def test_line_format(value, text, capfd):
    # Without layers the prediction is X itself: the loss is value squared.
    model = brevix.Model()
    model.compile(brevix.SGD(), brevix.MSELoss())
    capfd.readouterr()
    model.fit(np.array([[value]]), np.array([[0.0]]), epochs=4, tol=-1.0)
    out, err = capfd.readouterr()
    assert out == "".join(f"Epoch {epoch} | Loss: {text}\n" for epoch in range(4))
    assert err == ""


def test_quiet_fit_prints_nothing(capfd):
    brevix.set_seed(1)
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 2))
    model.compile(brevix.Adam(), brevix.MSELoss())
    X = np.ones((5, 2), dtype=np.float32)
    capfd.readouterr()
    model.fit(X, X, epochs=30, batch_size=2, verbose=False)
    model.predict(X)
    assert capfd.readouterr() == ("", "")
