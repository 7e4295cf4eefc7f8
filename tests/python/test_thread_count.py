"""How many threads brevix's products use: brevix.get_num_threads and set_num_threads, and
threadpoolctl's view and limits of them; the count takes effect at the next product and
changes no result."""

import hashlib
import json
import os

import brevix
import numpy as np
import pytest

pytest.importorskip("threadpoolctl")

# The CPUs this process may run on (the test machines set no CPU quota).
CPUS = len(os.sched_getaffinity(0))


@pytest.fixture
def restored_thread_count():
    """Puts the thread count back as it was after the test."""
    count = brevix.get_num_threads()
    yield
    brevix.set_num_threads(count)


@pytest.mark.parametrize("order", [[], ["threadpoolctl-first"]], ids=["brevix first", "threadpoolctl first"])
def test_threadpoolctl_lists_and_limits_brevix_and_a_limit_ends_when_its_block_does(order, run_child):
    lines = run_child("thread_limits.py", *order, env={"OMP_NUM_THREADS": None}).stdout.splitlines()

    def expected(step, threads):
        # brevix's pool, its count, and the pool's workers besides the caller after a product.
        return [step, [["brevix", "openmp", threads, True, brevix.__version__]], threads, threads - 1]

    two = min(2, CPUS)
    assert [json.loads(line) for line in lines] == [
        expected("default", CPUS),
        expected("threadpool_limits(1)", 1),
        expected("after threadpool_limits(1)", CPUS),
        expected("threadpool_limits(2, user_api='openmp')", two),
        expected("threadpool_limits(1, user_api='blas')", CPUS),
        expected("set_num_threads(2)", two),
    ]


@pytest.mark.parametrize(
    "asked, count", [(1, 1), (np.int64(2), min(2, CPUS)), (CPUS, CPUS), (CPUS + 1, CPUS), (2**70, CPUS)]
)
def test_set_num_threads_takes_any_count_from_one_and_caps_it_at_the_cpus(
    asked, count, restored_thread_count
):
    brevix.set_num_threads(asked)
    assert brevix.get_num_threads() == count


@pytest.mark.parametrize(
    "refused, error, message",
    [
        (0, ValueError, "set_num_threads(): n must be at least 1, got 0."),
        (-3, ValueError, "set_num_threads(): n must be at least 1, got -3."),
        (2.0, TypeError, "n must be an int"),
        ("2", TypeError, "n must be an int"),
        (None, TypeError, "n must be an int"),
    ],
)
def test_set_num_threads_refuses_what_is_no_count_and_keeps_the_count(
    refused, error, message, restored_thread_count
):
    brevix.set_num_threads(2)
    with pytest.raises(error) as raised:
        brevix.set_num_threads(refused)
    assert message in str(raised.value)
    assert brevix.get_num_threads() == min(2, CPUS)


def seeded_fit_digest():
    """A hash of a seeded fit's weights and of the predictions of its products, large enough
    to be shared out over threads."""
    brevix.set_seed(3)
    model = brevix.Model()
    for layer in (brevix.DenseLayer(300, 256), brevix.ReLULayer(), brevix.DenseLayer(256, 10)):
        model.add(layer)
    model.compile(brevix.Adam(1e-3), brevix.SoftmaxCrossEntropyLoss())
    rng = np.random.default_rng(4)
    X = rng.normal(size=(700, 300)).astype(np.float32)
    y = np.eye(10, dtype=np.float32)[rng.integers(0, 10, size=700)]
    model.fit(X, y, epochs=2, batch_size=100, verbose=False)
    digest = hashlib.sha256(model.predict(X).tobytes())
    for layer in model.get_layers()[::2]:
        digest.update(layer.get_weights().tobytes())
    return digest.hexdigest()


def test_every_thread_count_set_at_run_time_gives_the_same_bits(restored_thread_count):
    digests = {}
    for threads in sorted({1, 2, 3, CPUS}):
        brevix.set_num_threads(threads)
        digests[threads] = seeded_fit_digest()
    assert len(set(digests.values())) == 1, digests
