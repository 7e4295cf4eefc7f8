"""What other threads may do while a fit or a predict runs without the interpreter
lock: refused with a clear RuntimeError, or done safely; never a crash, a torn
generator draw or a changed result."""

import copy
import pickle
import threading
import time
from types import SimpleNamespace

import brevix
import numpy as np
import pytest

f32 = np.float32

IN_USE = "this Model, one of its layers or its optimizer is in use by another thread"
SEQUENTIAL_IN_USE = "this Sequential is in use by another thread"
BEING_TRAINED = "this DenseLayer is being trained by another thread"
DENSE_IN_USE = "this DenseLayer is in use by another thread"
ADAM_IN_USE = "this Adam is in use by another thread"
SCHEDULE_IN_USE = "this ExponentialDecay is in use by another thread"

# Bound on every wait. Normal runs need a small fraction of it; reaching it
# means a thread is stuck, which fails the test instead of hanging the run.
WAIT = 60.0


class Repeating:
    """Calls `call` over and over in a thread until stopped.

    `completed` is raised after every call returns and before the next one starts;
    the checks below rely on that order. A call refused because a check slipped in
    between two calls and took the model first is simply made again.
    """

    def __init__(self, call):
        self.call = call
        self.completed = 0
        self.errors = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            while not self.stop.is_set():
                try:
                    self.call()
                except RuntimeError as error:
                    if "in use by another thread" not in str(error):
                        raise
                self.completed += 1
        except BaseException as error:  # reported by __exit__ in the test's thread
            self.errors.append(error)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "the background call did not return"
        if self.errors:
            raise self.errors[0]


def refused(call):
    try:
        call()
    except RuntimeError:
        return True
    return False


def during_one_call(background, busy, check):
    """Runs check() while one and the same background call holds its claim.

    busy() tells whether a claim is held right now (a call that conflicts with it is
    refused). A round counts when busy() holds before and after check() and no
    background call completed meanwhile: the next call cannot start before the
    count moves, so both observations saw the claim of one call, which holds it
    without a break from start to end. Other rounds are retried; nothing here
    depends on how long anything takes.
    """
    deadline = time.monotonic() + WAIT
    first = background.completed
    while time.monotonic() < deadline:
        assert background.thread.is_alive(), background.errors
        before = background.completed
        if not busy():
            # Polled many times per call: a claim that is never seen over several
            # whole calls is not being made.
            assert before - first < 3, "the background call never refused a conflicting call"
            time.sleep(0.001)
            continue
        result = check()
        if busy() and background.completed == before:
            return result
    pytest.fail("never caught the background call running")


def data(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, cols)).astype(f32)
    return X, (X[:, :1] * f32(0.5) - f32(0.25)).astype(f32)


@pytest.fixture
def net(tmp_path):
    """A model whose first layer sits in a nested Sequential; three more models tied
    to it (one holding the same layer, one compiled earlier with the same
    optimizer, one whose optimizer shares its schedule) and one sharing nothing with it."""
    brevix.set_seed(11)
    dense = brevix.DenseLayer(8, 32)
    nested = brevix.Sequential()
    nested.add(dense)
    nested.add(brevix.ReLULayer())
    schedule = brevix.ExponentialDecay(0.9999)
    optimizer = brevix.Adam(1e-3, schedule=schedule)

    same_schedule = brevix.Model()
    same_schedule.add(brevix.DenseLayer(8, 1))
    same_schedule.compile(brevix.SGD(0.01, schedule=schedule), brevix.MSELoss())

    same_optimizer = brevix.Model()
    same_optimizer.add(brevix.DenseLayer(8, 1))
    same_optimizer.compile(optimizer, brevix.MSELoss())

    model = brevix.Model()
    model.add(nested)
    model.add(brevix.DenseLayer(32, 1))
    model.compile(optimizer, brevix.MSELoss())

    same_layer = brevix.Model()
    same_layer.add(dense)
    same_layer.compile(brevix.SGD(0.01), brevix.MSELoss())

    bystander = brevix.Model()
    bystander.add(brevix.DenseLayer(8, 1))
    bystander.compile(brevix.SGD(0.01), brevix.MSELoss())

    X, y = data(512, 8)
    return SimpleNamespace(
        model=model,
        nested=nested,
        dense=dense,
        optimizer=optimizer,
        schedule=schedule,
        same_schedule=same_schedule,
        same_layer=same_layer,
        same_optimizer=same_optimizer,
        bystander=bystander,
        X=X,
        y=y,
        save_path=tmp_path / "model.brx",
    )


def long_fit(n, epochs=1000, batch_size=16):
    # Never stops early: every pass counts as an improvement.
    return lambda: n.model.fit(n.X, n.y, epochs=epochs, batch_size=batch_size, tol=-np.inf, verbose=False)


def training(n):
    """busy() for a background fit of n.model: a predict on it is refused."""
    return lambda: refused(lambda: n.model.predict(n.X[:1]))


# Each call is harmless when it does go through (before or after the fit), so
# the same call can be made again once the fit is over.
WHILE_TRAINING = [
    ("predict", lambda n: n.model.predict(n.X[:4]), IN_USE),
    ("epoch-losses", lambda n: n.model.epoch_losses(), IN_USE),
    ("per-sample-epoch-losses", lambda n: n.model.epoch_losses(per_sample=True), IN_USE),
    ("loss-and-gradients", lambda n: n.model.loss_and_gradients(n.X[:4], n.y[:4]), IN_USE),
    ("fit", lambda n: n.model.fit(n.X[:4], n.y[:4], epochs=1, verbose=False), IN_USE),
    ("add", lambda n: n.model.add(brevix.LeakyReLULayer(1.0)), IN_USE),
    ("compile", lambda n: n.model.compile(brevix.Adam(1e-3), brevix.MSELoss()), IN_USE),
    ("nested-add", lambda n: n.nested.add(brevix.LeakyReLULayer(1.0)), SEQUENTIAL_IN_USE),
    ("get-weights", lambda n: n.dense.get_weights(), BEING_TRAINED),
    ("get-bias", lambda n: n.dense.get_bias(), BEING_TRAINED),
    ("set-weights", lambda n: n.dense.set_weights(np.full((8, 32), 0.1, f32)), DENSE_IN_USE),
    ("set-bias", lambda n: n.dense.set_bias(np.zeros((1, 32), f32)), DENSE_IN_USE),
    ("pickle-layer", lambda n: pickle.dumps(n.dense), BEING_TRAINED),
    ("pickle-model", lambda n: pickle.dumps(n.model), IN_USE),
    ("save", lambda n: n.model.save(n.save_path), IN_USE),
    ("compile-other-same-optimizer", lambda n: brevix.Model().compile(n.optimizer, brevix.MSELoss()), IN_USE),
    (
        "fit-other-same-optimizer",
        lambda n: n.same_optimizer.fit(n.X[:4], n.y[:4], epochs=1, verbose=False),
        IN_USE,
    ),
    # add hands the optimizer a new parameter list, under the running fit's feet.
    ("add-other-same-optimizer", lambda n: n.same_optimizer.add(brevix.LeakyReLULayer(1.0)), IN_USE),
    # The rate is never changed under a running fit's steps.
    ("set-learning-rate", lambda n: n.optimizer.set_learning_rate(1e-3), ADAM_IN_USE),
    ("get-learning-rate", lambda n: n.optimizer.get_learning_rate(), ADAM_IN_USE),
    # A fit moves its schedules on, and compile starts them again.
    ("schedule-value", lambda n: n.schedule.value(), SCHEDULE_IN_USE),
    ("pickle-schedule", lambda n: pickle.dumps(n.schedule), SCHEDULE_IN_USE),
    (
        "fit-other-same-schedule",
        lambda n: n.same_schedule.fit(n.X[:4], n.y[:4], epochs=1, verbose=False),
        IN_USE,
    ),
    (
        "compile-with-same-schedule",
        lambda n: brevix.Model().compile(brevix.SGD(schedule=n.schedule), brevix.MSELoss()),
        IN_USE,
    ),
    ("get-lr-factors", lambda n: n.dense.get_lr_factors(), BEING_TRAINED),
    ("set-lr-factor", lambda n: n.dense.set_lr_factor("bias", 1.0), DENSE_IN_USE),
    ("predict-other-same-layer", lambda n: n.same_layer.predict(n.X[:4]), IN_USE),
    # Its gradients are the running fit's.
    (
        "loss-and-gradients-other-same-layer",
        lambda n: n.same_layer.loss_and_gradients(n.X[:4], np.zeros((4, 32), f32)),
        IN_USE,
    ),
    (
        "fit-other-same-layer",
        lambda n: n.same_layer.fit(n.X[:4], np.zeros((4, 32), f32), epochs=1, verbose=False),
        IN_USE,
    ),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in WHILE_TRAINING], ids=[c[0] for c in WHILE_TRAINING])
def test_training_model_refuses_other_threads(net, call, message):
    def attempt():
        try:
            call(net)
        except RuntimeError as error:
            return str(error)
        return None

    with Repeating(long_fit(net)) as fit:
        error = during_one_call(fit, training(net), attempt)
    assert error == message

    # Once the fit is over, the same call goes through.
    call(net)


def test_unrelated_objects_stay_usable_while_training(net):
    probe = net.X[:16]
    expected = net.bystander.predict(probe)

    def check():
        before = net.bystander.predict(probe)
        net.bystander.fit(net.X, net.y, epochs=2, verbose=False)
        return before, brevix.DenseLayer(8, 4).get_weights()

    with Repeating(long_fit(net)) as fit:
        before, weights = during_one_call(fit, training(net), check)
    np.testing.assert_array_equal(before, expected)
    assert not np.array_equal(net.bystander.predict(probe), expected)  # the bystander did train
    assert weights.shape == (8, 4)
    assert np.isfinite(net.dense.get_weights()).all()


def test_predicting_model_refuses_changes_only(net):
    # A call that slips in between two predicts goes through; with a zero
    # learning rate and identity layers it changes no result.
    frozen = brevix.SGD(0.0)
    net.model.compile(frozen, brevix.MSELoss())
    net.same_layer.compile(brevix.SGD(0.0), brevix.MSELoss())
    X_big = np.tile(net.X, (64, 1))
    expected = net.model.predict(net.X)
    weights = net.dense.get_weights()

    def check():
        outcomes = {}
        for name, call in [
            ("fit", lambda: net.model.fit(net.X[:4], net.y[:4], epochs=1, verbose=False)),
            ("add", lambda: net.model.add(brevix.LeakyReLULayer(1.0))),
            ("compile", lambda: net.model.compile(frozen, brevix.MSELoss())),
            ("nested-add", lambda: net.nested.add(brevix.LeakyReLULayer(1.0))),
            (
                "fit-other-same-layer",
                lambda: net.same_layer.fit(net.X[:4], np.zeros((4, 32), f32), epochs=1, verbose=False),
            ),
        ]:
            try:
                call()
                outcomes[name] = None
            except RuntimeError as error:
                outcomes[name] = str(error)
        outcomes["predict"] = net.model.predict(net.X)
        outcomes["epoch-losses"] = net.model.epoch_losses()
        outcomes["get-weights"] = net.dense.get_weights()
        outcomes["other-predict"] = net.same_layer.predict(net.X[:4])
        return outcomes

    # fit with no epochs claims the model like any fit and changes nothing when it goes through.
    def busy():
        return refused(lambda: net.model.fit(net.X, net.y, epochs=0, verbose=False))

    with Repeating(lambda: net.model.predict(X_big)) as predicting:
        outcomes = during_one_call(predicting, busy, check)

    assert outcomes["fit"] == IN_USE
    assert outcomes["add"] == IN_USE
    assert outcomes["compile"] == IN_USE
    assert outcomes["fit-other-same-layer"] == IN_USE
    assert outcomes["nested-add"] == SEQUENTIAL_IN_USE
    np.testing.assert_array_equal(outcomes["predict"], expected)
    assert outcomes["epoch-losses"] == []  # reading the record is no change: it goes through
    np.testing.assert_array_equal(outcomes["get-weights"], weights)
    assert outcomes["other-predict"].shape == (4, 32)


def test_concurrent_predicts_match_one_thread(net):
    # Inputs whose first product is split between threads for its stream of
    # weights (one row), whose products are split over the thread pool (100
    # rows) and whose rows go to the threads in blocks (2000 rows). The threads
    # start before the model has predicted anything, so they also make its
    # plan and packed weights at once; meanwhile another thread trains a model
    # that shares nothing with this one.
    brevix.set_seed(5)
    model = brevix.Model()
    model.add(brevix.DenseLayer(512, 512))
    model.add(brevix.LeakyReLULayer(0.1))
    model.add(brevix.DenseLayer(512, 3))
    rng = np.random.default_rng(0)
    inputs = [rng.normal(size=(rows, 512)).astype(f32) for rows in (1, 100, 2000)]
    alone = copy.deepcopy(model)  # layers and packed weights of its own
    expected = [alone.predict(X).tobytes() for X in inputs]

    threads_count, rounds = 4, 5
    start = threading.Barrier(threads_count + 1, timeout=WAIT)
    results, errors = [[] for _ in range(threads_count)], []

    def work(k):
        try:
            start.wait()
            for r in range(rounds):
                for i in range((k + r) % 3, (k + r) % 3 + 3):  # threads start on different inputs
                    results[k].append((i % 3, model.predict(inputs[i % 3]).tobytes()))
        except BaseException as error:
            errors.append(error)

    def train():
        try:
            start.wait()
            net.bystander.fit(net.X, net.y, epochs=20, verbose=False)
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(threads_count)]
    threads.append(threading.Thread(target=train))
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    for per_thread in results:
        assert len(per_thread) == 3 * rounds
        for i, got in per_thread:
            assert got == expected[i]
    # And the one-thread results are the network's function.
    w0, b0 = model.get_layers()[0].get_weights(), model.get_layers()[0].get_bias()
    w1, b1 = model.get_layers()[2].get_weights(), model.get_layers()[2].get_bias()
    for X, got in zip(inputs, expected):
        hidden = X.astype(np.float64) @ w0 + b0
        reference = np.where(hidden > 0, hidden, 0.1 * hidden) @ w1 + b1
        values = np.frombuffer(got, f32).reshape(reference.shape)
        assert np.abs(values - reference).max() <= 1e-5 * np.abs(reference).max()


def glorot_values(words, n_in, n_out):
    """The weight each 32-bit draw becomes in a DenseLayer(n_in, n_out), by the
    same float32 steps as the tests' reference generator."""
    limit = f32(np.sqrt(f32(6) / f32(n_in + n_out)))
    span = f32(limit - -limit)
    u = (words >> 8).astype(f32) * f32(2.0**-24)
    return u * span + -limit


def test_seeding_and_building_layers_while_training(net, mt):
    # Every layer built during the fit must take its draws in one piece: its
    # weights are a contiguous run of the seeded stream, offset by whatever the
    # fit's shuffles took in between, never a mix of the two. One-row batches
    # keep the fit's rate of draws low enough for the stream searched here.
    seed, stream_length = 123, 400_000
    gen = mt(seed)
    values = glorot_values(np.array([gen.draw() for _ in range(stream_length)], dtype=np.uint32), 3, 4)

    def offset_of(weights):
        flat = weights.ravel()
        for start in np.flatnonzero(values[: stream_length - flat.size] == flat[0]):
            if np.array_equal(values[start : start + flat.size], flat):
                return int(start)
        return None

    def build_layers():
        offsets = []
        for _ in range(300):
            brevix.set_seed(seed)
            offsets.append(offset_of(brevix.DenseLayer(3, 4).get_weights()))
        return offsets

    with Repeating(long_fit(net, epochs=100, batch_size=1)) as fit:
        offsets = during_one_call(fit, training(net), build_layers)
    assert None not in offsets, "a layer's weights are no contiguous run of the seeded stream"
    assert np.isfinite(net.dense.get_weights()).all()
    assert np.isfinite(net.model.predict(net.X)).all()

    # With nothing else drawing, a seed gives the same run again.
    def seeded_run():
        brevix.set_seed(seed)
        model = brevix.Model()
        model.add(brevix.DenseLayer(8, 4))
        model.add(brevix.ReLULayer())
        model.add(brevix.DenseLayer(4, 1))
        model.compile(brevix.Adam(0.01), brevix.MSELoss())
        model.fit(net.X, net.y, epochs=3, batch_size=32, verbose=False)
        return model.predict(net.X)

    np.testing.assert_array_equal(seeded_run(), seeded_run())
    brevix.set_seed(seed)
    assert brevix.DenseLayer(3, 4).get_weights().tobytes() == mt(seed).glorot(3, 4).tobytes()


def test_children_forked_during_a_fit_work_and_refuse_only_the_model_being_trained(run_child):
    # Two threads, so the children's products are shared with a pool of their own.
    result = run_child("fork_during_fit.py", env={"OMP_NUM_THREADS": "2"})
    assert result.stdout.strip() == "hung 0/20, failed 0/20", result.stderr
