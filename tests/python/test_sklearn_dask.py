"""brevix_sklearn out of core on a cluster: dask-ml's Incremental trains a seeded estimator on a
Dask array read from a file on disk, on two worker processes, and gives the same network on every
run, the one that partial_fit over the same blocks gives here."""

import numpy as np
import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
distributed = pytest.importorskip("dask.distributed")
wrappers = pytest.importorskip("dask_ml.wrappers")

ROWS, BLOCK_ROWS, FEATURES = 1200, 300, 6

# Workers start with warnings of their own (ports, memory limits): not this test's concern.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


def read_rows(path, start, stop):
    return np.array(np.load(path, mmap_mode="r")[start:stop])


def on_disk(path):
    """A Dask array whose blocks the tasks read from the .npy file through a memory map."""
    whole = np.load(path, mmap_mode="r")
    return da.concatenate(
        [
            da.from_delayed(
                dask.delayed(read_rows)(str(path), start, start + BLOCK_ROWS),
                shape=(BLOCK_ROWS, *whole.shape[1:]),
                dtype=whole.dtype,
            )
            for start in range(0, len(whole), BLOCK_ROWS)
        ]
    )


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("on_disk")
    rng = np.random.default_rng(0)
    X = np.lib.format.open_memmap(folder / "X.npy", mode="w+", dtype=np.float32, shape=(ROWS, FEATURES))
    X[:] = rng.normal(size=(ROWS, FEATURES))
    np.save(folder / "labels.npy", (X[:, 0] * X[:, 1] > 0).astype(np.int64) + (X[:, 2] > 1))
    np.save(folder / "values.npy", np.sin(X[:, 0]) + X[:, 1] * X[:, 2])
    X.flush()
    return folder


@pytest.mark.parametrize(
    "estimator, targets, keywords",
    [
        (MLPClassifier((8,), random_state=0), "labels.npy", {"classes": [0, 1, 2]}),
        (MLPRegressor(hidden_layer_sizes=(8,), solver="sgd", random_state=0), "values.npy", {}),
    ],
    ids=["classifier", "regressor"],
)
def test_incremental_on_two_workers_gives_the_same_network_every_run(
    client, files, estimator, targets, keywords
):
    X, y = on_disk(files / "X.npy"), on_disk(files / targets)
    networks = []
    for _ in range(3):
        incremental = wrappers.Incremental(estimator, random_state=0, shuffle_blocks=True)
        incremental.fit(X, y, **keywords).partial_fit(X, y, **keywords)
        fitted = incremental.estimator_
        networks.append([p.tobytes() for p in fitted.coefs_ + fitted.intercepts_])
        assert fitted.t_ == 2 * ROWS
    assert networks[0] == networks[1] == networks[2]

    # In the blocks' own order, it is the network of partial_fit over the blocks, here.
    in_order = wrappers.Incremental(estimator, shuffle_blocks=False).fit(X, y, **keywords).estimator_
    here = type(estimator)(**estimator.get_params())
    X_here, y_here = np.load(files / "X.npy"), np.load(files / targets)
    for start in range(0, ROWS, BLOCK_ROWS):
        here.partial_fit(X_here[start : start + BLOCK_ROWS], y_here[start : start + BLOCK_ROWS], **keywords)
    assert [p.tobytes() for p in in_order.coefs_ + in_order.intercepts_] == [
        p.tobytes() for p in here.coefs_ + here.intercepts_
    ]
