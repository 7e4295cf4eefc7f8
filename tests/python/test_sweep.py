"""The sweep of examples/sweep.py on other processes: fitted models come back by pickle
with the same bits as the same tasks run here, on Dask and on joblib."""

import importlib
import os
import pickle
import sys
from pathlib import Path

import brevix
import numpy as np
import pytest

SWEEP_PATH = Path(__file__).resolve().parents[2] / "examples" / "sweep.py"
# Small networks: every product stays below the size at which the engine splits
# work over threads, so a worker's thread count cannot change a bit. Long enough
# trainings (tens of milliseconds each) that a worker's threads run several at once.
HIDDEN_SIZES = [8, 12, 16]
LEARNING_RATES = [0.003, 0.01]
EPOCHS = 60


@pytest.fixture(scope="module")
def sweep():
    """examples/sweep.py as the module `sweep`, importable by worker processes too:
    tasks refer to its functions by name."""
    pytest.importorskip("sklearn")
    examples = str(SWEEP_PATH.parent)
    saved_path, saved_env = list(sys.path), os.environ.get("PYTHONPATH")
    sys.path.insert(0, examples)
    # Worker processes start with this environment.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        filter(None, [examples, os.path.dirname(brevix.__file__), saved_env])
    )
    module = importlib.import_module("sweep")
    # joblib keeps its worker processes from call to call, and ones started before
    # this fixture cannot import the module: its functions travel by value there.
    cloudpickle = pytest.importorskip("cloudpickle")
    cloudpickle.register_pickle_by_value(module)
    try:
        yield module
    finally:
        cloudpickle.unregister_pickle_by_value(module)
        sys.path[:] = saved_path
        sys.modules.pop("sweep", None)
        if saved_env is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved_env


@pytest.fixture(scope="module")
def serial(sweep):
    """The tasks run one after another in this process, with the data they train on."""
    X, y = sweep.load_split()[:2]
    tasks = sweep.grid(HIDDEN_SIZES, LEARNING_RATES)
    return tasks, X, y, [sweep.train(*task, X, y, EPOCHS) for task in tasks]


def assert_same_models(expected, actual):
    assert len(actual) == len(expected)
    for a, b in zip(expected, actual):
        assert type(b).__name__ == "Model"
        # The states hold every weight, bias and Adam moment as bytes.
        assert pickle.dumps(b) == pickle.dumps(a)


# Two one-thread workers, as the example starts them; and one worker whose three
# threads would run three tasks at once in one process, sharing its generator,
# but for the lock each task holds (as on a cluster given by --scheduler).
@pytest.mark.parametrize("n_workers, threads_per_worker", [(2, 1), (1, 3)])
def test_dask_cluster_matches_serial_run(sweep, serial, n_workers, threads_per_worker):
    distributed = pytest.importorskip("dask.distributed")
    tasks, X, y, expected = serial
    with (
        distributed.LocalCluster(
            n_workers=n_workers,
            threads_per_worker=threads_per_worker,
            processes=True,
            # Any free port for the scheduler's HTTP server: another cluster on
            # this machine may hold the default one.
            dashboard_address=":0",
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        models = sweep.run_on_dask(client, tasks, X, y, EPOCHS)
        workers = client.run(lambda: __import__("os").getpid())
    assert len(set(workers.values())) == n_workers
    assert_same_models(expected, models)
    # The returned models keep training like the ones built here.
    X_probe = X[:16]
    assert np.array_equal(models[0].predict(X_probe), expected[0].predict(X_probe))


def test_joblib_default_backend_matches_serial_run(sweep, serial):
    joblib = pytest.importorskip("joblib")
    tasks, X, y, expected = serial
    models = joblib.Parallel(n_jobs=2)(joblib.delayed(sweep.train)(*task, X, y, EPOCHS) for task in tasks)
    assert_same_models(expected, models)
