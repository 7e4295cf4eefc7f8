"""Model.save and Model.load: the file holds the network, the compile settings and the
optimizer's state in the documented layout; damaged files are refused with ValueError
(in a child interpreter, where a crash could not take the test run down), missing or
unreadable ones with OSError, and a save cut short never leaves a half-written file."""

import copy
import json
import os
import pickle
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
from compiled_networks import COMPILES, build, data
from conftest import CHILDREN

f32 = np.float32
MAGIC = b"\x89BRX\r\n\x1a\n"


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
    ("future-version", lambda d: d[:8] + struct.pack("<I", 5) + d[12:], "unsupported model file version 5"),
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


SAVES = {
    # case: (prepare(folder) -> the path to save to, the file that then holds the model, its mode)
    "name-of-254-bytes": (lambda folder: folder / ("n" * 254), "n" * 254, None),
    "private-file": (lambda folder: existing(folder / "m.brx", 0o600), "m.brx", 0o600),
    "shared-file": (lambda folder: existing(folder / "m.brx", 0o666), "m.brx", 0o666),
    "symlink": (
        lambda folder: link(folder / "link.brx", existing(folder / "real.brx", 0o600)),
        "real.brx",
        0o600,
    ),
}


def existing(path, mode):
    path.write_bytes(b"an older file")
    path.chmod(mode)
    return path


def link(path, target):
    path.symlink_to(target.name)
    return path


@pytest.mark.parametrize("prepare, holder, mode", SAVES.values(), ids=SAVES.keys())
def test_a_save_keeps_permissions_and_links_and_takes_any_legal_name(tmp_path, prepare, holder, mode):
    """The temporary file has a short name of its own (the target's name plus a suffix
    passed the 255-byte limit); a replaced file keeps its mode; a link stays a link and
    the file it leads to is replaced."""
    model = build()
    folder = tmp_path / "case"
    folder.mkdir()
    path = prepare(folder)
    entries = sorted(os.listdir(folder))
    model.save(path)

    assert sorted(os.listdir(folder)) == (entries or [holder])
    assert path.is_symlink() == (path.name != holder)
    held = folder / holder
    assert held.read_bytes() == _saved_bytes(model, tmp_path)
    if mode is not None:
        assert held.stat().st_mode & 0o777 == mode


SAVE_ERRORS = {
    # case: (the path to save to, relative to the folder; exception; the path it names; its text)
    "folder-as-target": (".", IsADirectoryError, ".", "Is a directory"),
    "missing-parent": ("no/such/m.brx", FileNotFoundError, "no/such", "No such folder"),
    "file-as-parent": ("plain/m.brx", NotADirectoryError, "plain", "Not a directory"),
}


@pytest.mark.parametrize("target, error, at_fault, text", SAVE_ERRORS.values(), ids=SAVE_ERRORS.keys())
def test_a_save_that_cannot_be_made_names_what_is_at_fault(tmp_path, target, error, at_fault, text):
    (tmp_path / "plain").write_bytes(b"a file, not a folder")
    with pytest.raises(error) as raised:
        build().save(tmp_path / target)
    assert raised.value.filename == os.path.normpath(tmp_path / at_fault)
    assert raised.value.strerror == text
    assert os.listdir(tmp_path) == ["plain"]


def test_devices_and_pipes_are_refused_unread(tmp_path, run_child):
    """/dev/zero and /dev/urandom never end and a pipe without a writer never starts:
    each is refused before any read (in a child with a time limit, in case one hangs)."""
    folder = tmp_path / "not-regular"
    folder.mkdir()
    (folder / "zero").symlink_to("/dev/zero")
    (folder / "urandom").symlink_to("/dev/urandom")
    os.mkfifo(folder / "pipe")
    outcomes = dict(json.loads(line) for line in run_child("load_files.py", folder).stdout.splitlines())
    assert outcomes == {
        name: ["OSError", f"[Errno 22] Not a regular file: '{folder / name}'"] for name in outcomes
    }
    assert sorted(outcomes) == ["pipe", "urandom", "zero"]


# Written by the engine before version 2 existed: golden_model(2**31 - 1) below.
VERSION_1_FILE = bytes.fromhex(
    "894252580d0a1a0a01000000db0000000000000002000000010200000003000000000000000000003e0000803e0000c0"
    "3e0000003f0000203f01000000030000000000003f000080bf000000400202000000000000000100000001020ad7233c"
    "01010000003f01ffffff7f020000000200000003000000000000000000803e0000003f0000403f0000803f0000a03f01"
    "00000003000000000000000000003f0000803f0200000003000000000000000000003e0000803e0000c03e0000003f00"
    "00203f0100000003000000000000000000803f0000004097078139"
)


def with_adam_state(model, step_count, first, second):
    """A copy of a model compiled with Adam whose optimizer state is replaced, as a
    long run (or a state from elsewhere) would have left it."""
    layers, optimizer, loss, regularizer = copy.deepcopy(model.__getstate__()[1:5])
    version = 1 if step_count < 2**31 else 2
    resumed = brevix.Model.__new__(brevix.Model)
    resumed.__setstate__((version, layers, optimizer, loss, regularizer, (step_count, first, second)))
    return resumed


def golden_model(step_count, loss=None, regularizer=None):
    layer = brevix.DenseLayer(2, 3)
    layer.set_weights(np.arange(6, dtype=f32).reshape(2, 3) / f32(8))
    layer.set_bias([[0.5, -1.0, 2.0]])
    model = brevix.Model()
    model.add(layer)
    model.add(brevix.ReLULayer())
    model.compile(brevix.Adam(0.01), loss or brevix.MSELoss(), regularizer or brevix.L2Regularizer(0.5))

    def moment(rows, cols, scale):
        return (rows, cols, (np.arange(rows * cols, dtype=f32) * f32(scale)).tobytes())

    first = [moment(2, 3, 0.25), moment(1, 3, 0.5)]
    second = [moment(2, 3, 0.125), moment(1, 3, 1.0)]
    return with_adam_state(model, step_count, first, second)


def test_files_stay_version_1_byte_for_byte_while_the_step_count_fits(tmp_path):
    golden_model(2**31 - 1).save(tmp_path / "fits.brx")
    assert (tmp_path / "fits.brx").read_bytes() == VERSION_1_FILE

    # One step more: version 2, the same file but for the count's width, the size and the checksum.
    golden_model(2**31).save(tmp_path / "wide.brx")
    count_at = VERSION_1_FILE.index(struct.pack("<I", 2**31 - 1))
    expected = bytearray(
        VERSION_1_FILE[:count_at] + struct.pack("<Q", 2**31) + VERSION_1_FILE[count_at + 4 : -4]
    )
    expected[8:20] = struct.pack("<IQ", 2, len(expected) + 4)
    expected += struct.pack("<I", zlib.crc32(expected))
    assert (tmp_path / "wide.brx").read_bytes() == bytes(expected)


def test_version_3_holds_the_optimizer_settings_and_velocities(tmp_path):
    """The layout of version 3's optimizer records and states, read independently."""

    def arrays(scale):
        return [np.arange(6, dtype=f32).reshape(2, 3) * f32(scale), np.full((1, 3), scale, f32)]

    def as_state(values):
        return [(*v.shape, v.tobytes()) for v in values]

    def saved(optimizer, optimizer_state, state_version):
        """Reads a one-layer model's file up to its optimizer record."""
        model = brevix.Model.__new__(brevix.Model)
        model.__setstate__(
            (state_version, [brevix.DenseLayer(2, 3)], optimizer, brevix.MSELoss(), None, optimizer_state)
        )
        model.save(tmp_path / "m.brx")
        r = Reader((tmp_path / "m.brx").read_bytes())
        r.at = 8
        assert r.take("I") == 3
        r.at = 20
        assert r.take("IB") == (1, 1)  # one dense layer
        r.array(), r.array()
        assert r.indices() == [0] and r.take("B") == 1  # the network, compiled
        return r

    velocities = arrays(0.25)
    r = saved(brevix.SGD(0.5, momentum=0.25, nesterov=True), (as_state(velocities),), 3)
    assert r.take("BffB") == (1, 0.5, 0.25, 1)  # SGD, learning rate, momentum, nesterov
    assert r.take("BBBI") == (1, 0, 1, 2)  # squared error, no regularizer, two velocities follow
    assert all(np.array_equal(r.array(), v) for v in velocities)
    assert r.at == len(r.data) - 4

    first, second = arrays(0.5), arrays(0.125)
    adam = brevix.Adam(0.5, beta_1=0.25, beta_2=0.75, epsilon=0.125, combined_step=True)
    r = saved(adam, (7, as_state(first), as_state(second)), 1)
    assert r.take("BffffB") == (2, 0.5, 0.25, 0.75, 0.125, 1)  # Adam and its settings
    assert r.take("BBBQI") == (1, 0, 1, 7, 2)  # a 64-bit step count, two moments of each kind
    assert all(np.array_equal(r.array(), m) for m in first + second)
    assert r.at == len(r.data) - 4

    # Without momentum SGD keeps no velocity; a setting apart from its default still makes version 3.
    r = saved(brevix.SGD(0.5, nesterov=True), (), 1)
    assert r.take("BffB") == (1, 0.5, 0.0, 1)
    assert r.take("BBBI") == (1, 0, 1, 0) and r.at == len(r.data) - 4


def sealed(body, version):
    """A file of these bytes after the header, with its version, size and checksum."""
    data = MAGIC + struct.pack("<IQ", version, len(MAGIC) + 12 + len(body) + 4) + body
    return data + struct.pack("<I", zlib.crc32(data))


# The compile block of VERSION_1_FILE: Adam, learning rate, squared error, L2 0.5, the state's step count.
GOLDEN_SETTINGS = b"\x01\x02" + struct.pack("<f", 0.01) + b"\x01\x01" + struct.pack("<fBI", 0.5, 1, 2**31 - 1)


@pytest.mark.parametrize(
    "loss, per_sample, kind",
    [
        (brevix.MSELoss(half=True), False, 3),
        (brevix.BinaryCrossEntropyLoss(), False, 4),
        (brevix.PoissonLoss(), True, 5),
        (brevix.MSELoss(), True, 1),
    ],
    ids=["half-squared-error", "binary-cross-entropy", "poisson-per-sample-l2", "per-sample-l2"],
)
def test_a_new_loss_or_penalty_makes_a_version_3_file_of_the_documented_layout(
    tmp_path, loss, per_sample, kind
):
    # Version 3 is version 1 with Adam's settings (at their defaults) after its learning rate, a wide
    # step count, the loss kind, and the L2 record's per_sample byte.
    at = VERSION_1_FILE.index(GOLDEN_SETTINGS)
    adam = b"\x01\x02" + struct.pack("<ffffB", 0.01, 0.9, 0.999, 1e-8, 0)
    settings = adam + struct.pack("<BBfBBQ", kind, 1, 0.5, per_sample, 1, 2**31 - 1)
    body = VERSION_1_FILE[20:at] + settings + VERSION_1_FILE[at + len(GOLDEN_SETTINGS) : -4]
    expected = sealed(body, 3)

    golden_model(2**31 - 1, loss, brevix.L2Regularizer(0.5, per_sample=per_sample)).save(tmp_path / "m.brx")
    assert (tmp_path / "m.brx").read_bytes() == expected
    loaded = brevix.Model.load(tmp_path / "m.brx")
    penalty = (2, 0.5, True) if per_sample else (1, 0.5)
    settings = [(type(obj), obj.__getstate__()) for obj in loaded.__getstate__()[3:5]]
    assert settings == [(type(loss), loss.__getstate__()), (brevix.L2Regularizer, penalty)]
    assert _saved_bytes(loaded, tmp_path) == expected


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("kind", [3, 4, 5])
def test_the_new_loss_kinds_are_refused_in_older_files(tmp_path, version, kind):
    at = VERSION_1_FILE.index(GOLDEN_SETTINGS) + 6
    body = bytearray(VERSION_1_FILE[20:-4])
    body[at - 20] = kind
    if version == 2:
        count_at = at - 20 + 8
        body[count_at : count_at + 4] = struct.pack("<Q", 2**31 - 1)
    (tmp_path / "old.brx").write_bytes(sealed(bytes(body), version))
    with pytest.raises(ValueError) as refused:
        brevix.Model.load(tmp_path / "old.brx")
    assert str(refused.value) == (
        f"model file is malformed: loss kind {kind} exists only in version 3 files, not in version {version}"
    )


def test_a_long_adam_run_trains_saves_loads_and_pickles_on(tmp_path):
    """From 2**31 - 1 steps, where the count once overflowed, training goes on as from
    2**20 steps (both bias corrections are exactly 1 by then), and the count past 2**31
    survives save, load and pickle (as version 2 of the file and of the state)."""
    X, y = data()
    model = build()
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    model.fit(X, y, epochs=1, batch_size=8, verbose=False)
    _, first, second = model.__getstate__()[5]
    long_run = with_adam_state(model, 2**31 - 1, first, second)
    reference = with_adam_state(model, 2**20, first, second)
    before = long_run.predict(X)
    for trained in (long_run, reference):
        brevix.set_seed(4)
        trained.fit(X, y, epochs=2, batch_size=8, verbose=False)  # 10 steps
    assert np.array_equal(long_run.predict(X), reference.predict(X))
    assert not np.array_equal(long_run.predict(X), before)

    state = long_run.__getstate__()
    assert state[0] == 2 and state[5][0] == 2**31 + 9
    long_run.save(tmp_path / "long.brx")
    assert struct.unpack_from("<I", (tmp_path / "long.brx").read_bytes(), 8) == (2,)
    copies = [brevix.Model.load(tmp_path / "long.brx"), pickle.loads(pickle.dumps(long_run))]
    for restored in copies:
        assert restored.__getstate__()[5] == state[5]
        brevix.set_seed(5)
        restored.fit(X, y, epochs=1, batch_size=8, verbose=False)
    assert np.array_equal(copies[0].predict(X), copies[1].predict(X))
    assert copies[0].__getstate__()[5][0] == 2**31 + 14


def saving_child(path):
    """interrupted_save.py saving to path over and over, once its first save is whole."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(brevix.__file__), env.get("PYTHONPATH")])
    )
    child = subprocess.Popen(
        [sys.executable, str(CHILDREN / "interrupted_save.py"), str(path)],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline() == "saved\n"
    return child


def test_a_save_cut_short_never_leaves_a_half_written_file(tmp_path):
    path = tmp_path / "model.brx"
    rng = np.random.default_rng(3)
    for _ in range(4):
        child = saving_child(path)
        try:
            time.sleep(float(rng.uniform(0.0, 0.3)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        weights = brevix.Model.load(path).__getstate__()[1][0].get_weights()
        assert weights.shape == (1000, 1000)
        assert weights.min() == weights.max() and weights[0, 0] in (0.0, 1.0)


def unnamed_file_open_in(pid, folder):
    """Whether process pid holds open a file of folder that has no name there (O_TMPFILE's
    files show as "folder/#inode (deleted)")."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(f"{folder}/#") and target.endswith(" (deleted)"):
            return True
    return False


def test_a_save_writes_a_file_without_a_name_so_a_killed_one_leaves_nothing(tmp_path):
    """Stopped at random moments until it is caught writing: the file it writes has no name
    in the folder yet, so killing it there leaves only the model, whole."""
    path = tmp_path / "model.brx"
    child = saving_child(path)
    rng = np.random.default_rng(5)
    try:
        for _ in range(300):
            time.sleep(float(rng.uniform(0.0, 0.01)))
            child.send_signal(signal.SIGSTOP)
            os.waitpid(child.pid, os.WUNTRACED)
            if unnamed_file_open_in(child.pid, tmp_path):
                break
            child.send_signal(signal.SIGCONT)
        else:
            pytest.fail("the save was never caught writing a file without a name")
        assert os.listdir(tmp_path) == ["model.brx"]
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
    assert os.listdir(tmp_path) == ["model.brx"]
    assert brevix.Model.load(path).__getstate__()[1][0].get_weights().shape == (1000, 1000)


def test_a_later_save_removes_temporaries_of_saves_long_gone(tmp_path):
    """A save killed where files cannot be made without a name leaves its temporary file; a
    later save in the folder removes it once its process is gone and it has not changed for
    an hour (an hour to the second is enough). A younger one may be a save of another
    machine or container sharing the folder, and stays; so does anything else."""
    ended = subprocess.Popen(["true"])
    ended.wait()
    gone, alive = ended.pid, os.getppid()
    hour_ago = int(time.time()) - 3600
    files = {
        f".brevix-{gone}-0.tmp": (hour_ago, False),
        f".brevix-{gone}-1.tmp": (hour_ago - 86400, False),
        f".brevix-{gone}-2.tmp": (hour_ago + 30, True),
        f".brevix-{alive}-0.tmp": (hour_ago, True),
        f".brevix-{gone}-3.tmp.bak": (hour_ago, True),
        f"brevix-{gone}-4.tmp": (hour_ago, True),
    }
    for name, (changed, _) in files.items():
        (tmp_path / name).write_bytes(b"part of a model")
        os.utime(tmp_path / name, (changed, changed))
    build().save(tmp_path / "model.brx")
    expected = ["model.brx"] + [name for name, (_, stays) in files.items() if stays]
    assert sorted(os.listdir(tmp_path)) == sorted(expected)


def test_a_target_path_of_4092_bytes_is_saved_and_loaded(tmp_path):
    """The temporary file's path beside such a target would pass PATH_MAX (4096 with its
    terminating zero); its name is made relative to the open folder instead."""
    folder = str(tmp_path)
    while len(folder) < 4092 - 6 - 250:
        folder += "/" + "d" * min(250, 4092 - 6 - len(folder) - 2)
    folder += "/" + "e" * (4092 - 6 - len(folder) - 1)
    os.makedirs(folder)
    path = folder + "/m.brx"
    assert len(path.encode()) == 4092
    model = build()
    model.save(path)
    X, _ = data()
    assert np.array_equal(brevix.Model.load(path).predict(X), model.predict(X))
    assert os.listdir(folder) == ["m.brx"]
