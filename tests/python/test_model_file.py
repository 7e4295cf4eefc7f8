"""Model.save and Model.load: the file holds the network, the compile settings and the
optimizer's state in the documented layout; damaged files are refused with ValueError
(in a child interpreter, where a crash could not take the test run down), missing or
unreadable ones with OSError, and a save cut short never leaves a half-written file."""

import json
import os
import signal
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import brevix
import numpy as np
import pytest
from conftest import CHILDREN

f32 = np.float32
MAGIC = b"\x89BRX\r\n\x1a\n"

COMPILES = {
    "uncompiled": None,
    "sgd": lambda: (brevix.SGD(0.05), brevix.MSELoss(), None),
    "adam-l2": lambda: (brevix.Adam(0.01), brevix.SoftmaxCrossEntropyLoss(), brevix.L2Regularizer(0.001)),
}


def build(seed=3):
    """3 -> dense -> [leaky 0.2, shared 4x4] -> relu -> the same block -> dense -> 2."""
    brevix.set_seed(seed)
    block = brevix.Sequential()
    block.add(brevix.LeakyReLULayer(0.2))
    block.add(brevix.DenseLayer(4, 4))
    model = brevix.Model()
    for layer in (brevix.DenseLayer(3, 4), block, brevix.ReLULayer(), block, brevix.DenseLayer(4, 2)):
        model.add(layer)
    return model


def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3)).astype(f32)
    y = np.eye(2, dtype=f32)[(X.sum(axis=1) > 0).astype(int)]
    return X, y


@pytest.mark.parametrize("compiled", COMPILES.values(), ids=COMPILES.keys())
@pytest.mark.parametrize("as_path", [str, Path], ids=["str", "pathlib"])
def test_a_loaded_model_predicts_and_trains_on_bit_for_bit(tmp_path, compiled, as_path):
    X, y = data()
    model = build()
    if compiled:
        model.compile(*compiled())
        model.fit(X, y, epochs=2, batch_size=8, verbose=False)
    path = as_path(tmp_path / "model.brx")
    model.save(path)
    assert os.listdir(tmp_path) == ["model.brx"]

    loaded = brevix.Model.load(path)
    assert np.array_equal(loaded.predict(X), model.predict(X))
    assert (tmp_path / "model.brx").read_bytes() == _saved_bytes(loaded, tmp_path)
    if not compiled:
        with pytest.raises(RuntimeError, match="must be compiled"):
            loaded.fit(X, y, epochs=1, verbose=False)
        return
    brevix.set_seed(5)
    loaded.fit(X, y, epochs=3, batch_size=8, verbose=False)
    brevix.set_seed(5)
    model.fit(X, y, epochs=3, batch_size=8, verbose=False)
    assert np.array_equal(loaded.predict(X), model.predict(X))
    assert _saved_bytes(loaded, tmp_path) == _saved_bytes(model, tmp_path)


def _saved_bytes(model, folder):
    path = folder / "again.brx"
    model.save(path)
    data = path.read_bytes()
    path.unlink()
    return data


class Reader:
    """The documented layout, read independently of the engine."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def array(self):
        rows, cols = self.take("II")
        values = np.frombuffer(self.data, dtype="<f4", count=rows * cols, offset=self.at).reshape(rows, cols)
        self.at += 4 * rows * cols
        return values

    def indices(self):
        return [self.take("I") for _ in range(self.take("I"))]


def test_the_file_has_the_documented_layout(tmp_path):
    brevix.set_seed(1)
    first, second = brevix.DenseLayer(2, 3), brevix.DenseLayer(3, 1)
    second.set_bias([[0.5]])
    block = brevix.Sequential()
    block.add(brevix.LeakyReLULayer(0.25))
    block.add(second)
    model = brevix.Model()
    for layer in (first, brevix.ReLULayer(), block):
        model.add(layer)
    model.compile(brevix.Adam(0.01), brevix.MSELoss(), brevix.L2Regularizer(0.5))
    model.save(tmp_path / "m.brx")
    data = (tmp_path / "m.brx").read_bytes()

    r = Reader(data)
    assert data[:8] == MAGIC
    r.at = 8
    assert r.take("I") == 1  # version
    assert r.take("Q") == len(data)
    assert r.take("I") == 5  # layer records: members first
    assert r.take("B") == 1
    assert np.array_equal(r.array(), first.get_weights()) and np.array_equal(r.array(), first.get_bias())
    assert r.take("B") == 2
    assert r.take("B") == 3 and r.take("f") == 0.25
    assert r.take("B") == 1
    assert np.array_equal(r.array(), second.get_weights()) and r.array().tolist() == [[0.5]]
    assert r.take("B") == 4 and r.indices() == [2, 3]
    assert r.indices() == [0, 1, 4]  # the model's own layers
    assert r.take("B") == 1  # compiled
    assert r.take("B") == 2 and r.take("f") == f32(0.01)  # Adam
    assert r.take("B") == 1  # squared error
    assert r.take("B") == 1 and r.take("f") == 0.5  # L2
    assert r.take("B") == 1  # the optimizer state follows
    assert r.take("I") == 0  # no step yet
    assert r.take("I") == 4  # four parameters, first moments then second moments
    moments = [r.array() for _ in range(8)]
    assert [m.shape for m in moments] == [(2, 3), (1, 3), (3, 1), (1, 1)] * 2
    assert all(not m.any() for m in moments)
    assert r.at == len(data) - 4
    assert r.take("I") == zlib.crc32(data[:-4])


def damaged_copies(good):
    """name -> bytes: cut at every length, one bit flipped in every byte, bytes appended."""
    rng = np.random.default_rng(7)
    copies = {f"cut-{n:05d}": good[:n] for n in range(len(good))}
    for at in range(len(good)):
        flipped = bytearray(good)
        flipped[at] ^= 1 << int(rng.integers(8))
        copies[f"flip-{at:05d}"] = bytes(flipped)
    for extra in (1, 3, 4, 100):
        copies[f"append-{extra:03d}"] = good + bytes(extra)
    return copies


NAMED_DAMAGE = [
    ("bad-magic", lambda d: b"PK\x03\x04" + d[4:], "not a brevix model file (bad magic bytes)"),
    ("future-version", lambda d: d[:8] + struct.pack("<I", 2) + d[12:], "unsupported model file version 2"),
    ("checksum", lambda d: d[:-5] + bytes([d[-5] ^ 0x40]) + d[-4:], "checksum mismatch"),
    ("truncated", lambda d: d[:-10], "model file is truncated"),
    ("appended", lambda d: d + b"\n", "1 unexpected bytes after its end"),
    ("empty", lambda d: b"", "model file is truncated"),
]


def test_damaged_files_raise_value_error(tmp_path, run_child):
    model = build()
    model.compile(brevix.Adam(0.01), brevix.MSELoss(), brevix.L2Regularizer(0.01))
    X, y = data()
    model.fit(X, y[:, :1].repeat(2, axis=1), epochs=1, batch_size=20, verbose=False)
    model.save(tmp_path / "good.brx")
    good = (tmp_path / "good.brx").read_bytes()
    folder = tmp_path / "damaged"
    folder.mkdir()
    copies = damaged_copies(good)
    for name, damage, _ in NAMED_DAMAGE:
        copies[name] = damage(good)
    for name, content in copies.items():
        (folder / name).write_bytes(content)

    outcomes = dict(json.loads(line) for line in run_child("load_files.py", folder).stdout.splitlines())
    assert sorted(outcomes) == sorted(copies)
    wrong = {name: outcome for name, outcome in outcomes.items() if not outcome or outcome[0] != "ValueError"}
    assert not wrong
    for name, _, words in NAMED_DAMAGE:
        assert words in outcomes[name][1], outcomes[name]


def test_missing_and_unreadable_files_raise_os_error(tmp_path):
    model = build()
    with pytest.raises(FileNotFoundError) as missing:
        brevix.Model.load(tmp_path / "absent.brx")
    assert missing.value.filename == str(tmp_path / "absent.brx")
    with pytest.raises(IsADirectoryError):
        brevix.Model.load(tmp_path)
    with pytest.raises(FileNotFoundError):
        model.save(tmp_path / "no" / "such" / "folder.brx")
    assert os.listdir(tmp_path) == []
    if os.geteuid() != 0:  # root reads whatever the permissions say
        locked = tmp_path / "locked.brx"
        model.save(locked)
        locked.chmod(0)
        with pytest.raises(PermissionError):
            brevix.Model.load(locked)


def test_a_save_cut_short_never_leaves_a_half_written_file(tmp_path):
    path = tmp_path / "model.brx"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(brevix.__file__), env.get("PYTHONPATH")])
    )
    rng = np.random.default_rng(3)
    for _ in range(4):
        child = subprocess.Popen(
            [sys.executable, str(CHILDREN / "interrupted_save.py"), str(path)],
            env=env,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert child.stdout.readline() == "saved\n"
            time.sleep(float(rng.uniform(0.0, 0.3)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        weights = brevix.Model.load(path).__getstate__()[1][0].get_weights()
        assert weights.shape == (1000, 1000)
        assert weights.min() == weights.max() and weights[0, 0] in (0.0, 1.0)
