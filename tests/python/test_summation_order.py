"""Results that do not depend on how the work was split: the same bits on any
thread count, and a row's prediction the same in any batch."""

import os

import brevix
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


def test_seeded_fit_gives_the_same_bits_on_any_thread_count(run_child):
    hashes = {
        threads: run_child("seeded_fit_hash.py", env={"OMP_NUM_THREADS": str(threads)}).stdout.strip()
        for threads in (1, 2, 3, 4)
    }
    assert len(set(hashes.values())) == 1, hashes


def test_a_fit_with_every_training_block_gives_the_same_bits_on_any_thread_count_and_variant(
    run_child, kernel_variant
):
    """Clipping's norm, AdamW's steps, the schedules and the validation loss sum in fixed
    orders: the same bits on 1 to 4 threads and on every kernel variant (avx2 as the reference
    every CPU that runs brevix has)."""
    hashes = {
        (threads, variant): run_child(
            "training_blocks_hash.py", env={"OMP_NUM_THREADS": str(threads), "BREVIX_KERNELS": variant}
        ).stdout.strip()
        for threads in (1, 2, 3, 4)
        for variant in {kernel_variant, "avx2"}
    }
    assert len(set(hashes.values())) == 1, hashes


# The CPUs this process may run on (the test machine sets no CPU quota).
CPUS = len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "omp_num_threads, one_cpu, expected_workers",
    [
        ("3", False, min(3, CPUS) - 1),
        ("1", False, 0),
        (str(CPUS), False, CPUS - 1),
        (str(CPUS + 1), False, CPUS - 1),
        ("1000", False, CPUS - 1),
        ("1000", True, 0),
        (None, True, 0),
        (None, False, CPUS - 1),
    ],
)
def test_thread_count_comes_from_omp_num_threads_else_the_cpus_allowed_never_more_than_the_cpus(
    omp_num_threads, one_cpu, expected_workers, run_child
):
    args = ["one-cpu"] if one_cpu else []
    result = run_child("pool_threads.py", *args, env={"OMP_NUM_THREADS": omp_num_threads})
    assert result.stdout.strip() == str(expected_workers)


def small_model(n_in, hidden, n_out, seed):
    brevix.set_seed(seed)
    model = brevix.Model()
    model.add(brevix.DenseLayer(n_in, hidden))
    model.add(brevix.ReLULayer())
    model.add(brevix.DenseLayer(hidden, n_out))
    return model


# Widths and batches around the kernels' 6 / 12 rows and 16 / 32 columns, the
# tiles, the blocks of 256 terms and the 512-row blocks of predict.
@settings(
    max_examples=25,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
@given(
    n_in=st.integers(1, 600),
    hidden=st.integers(1, 300),
    n_out=st.integers(1, 40),
    rows=st.integers(1, 1100),
    seed=st.integers(0, 2**32 - 1),
    data=st.data(),
)
def test_a_rows_prediction_does_not_depend_on_its_batch(n_in, hidden, n_out, rows, seed, data):
    model = small_model(n_in, hidden, n_out, seed)
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, n_in)).astype(np.float32)
    whole = model.predict(X)
    i = data.draw(st.integers(0, rows - 1), label="row")
    assert whole[i].tobytes() == model.predict(X[i : i + 1])[0].tobytes()
    # The same row at another place in a batch of other rows.
    others = data.draw(st.integers(0, 700), label="other rows")
    place = data.draw(st.integers(0, others), label="place")
    batch = rng.normal(size=(others + 1, n_in)).astype(np.float32)
    batch[place] = X[i]
    assert model.predict(batch)[place].tobytes() == whole[i].tobytes()


@pytest.mark.parametrize("rows", [1, 511, 512, 513, 1500])
def test_predict_of_a_batch_equals_predict_of_each_row(rows):
    model = small_model(784, 256, 10, 5)
    X = np.random.default_rng(rows).normal(size=(rows, 784)).astype(np.float32)
    whole = model.predict(X)
    singles = np.concatenate([model.predict(X[i : i + 1]) for i in range(0, rows, 97)])
    assert whole[::97].tobytes() == singles.tobytes()


def test_fit_and_predict_leave_the_callers_floating_point_mode_alone():
    # Inside, the engine flushes subnormal numbers to zero; the caller's
    # arithmetic keeps them.
    model = small_model(3, 4, 2, 1)
    model.compile(brevix.Adam(0.01), brevix.MSELoss())
    X = np.ones((5, 3), dtype=np.float32)
    model.fit(X, np.zeros((5, 2), dtype=np.float32), epochs=2, verbose=False)
    model.predict(X)
    assert np.float32(1e-30) * np.float32(1e-10) == np.float32(1e-40) != 0


def test_results_do_not_depend_on_the_callers_rounding_mode(run_child):
    # Every thread computes in round-to-nearest inside fit, predict and building a
    # layer, and the caller's directed mode is in force again afterwards.
    result = run_child("rounding_modes.py", env={"OMP_NUM_THREADS": "2"})
    assert result.stdout.splitlines() == [
        f"{mode}: predictions 0/30, weights 0/76800, fit same, mode kept"
        for mode in ("toward zero", "downward", "upward")
    ]
