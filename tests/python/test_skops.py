"""skops saves and loads a fitted brevix_sklearn estimator, in a child interpreter (skops
ended the interpreter), trusting exactly the type names the manual lists in its example
(docs/saving.md): whatever the estimator's settings, loading needs no other name, and each
name listed is needed by some estimator."""

import ast
import json
import pickle
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("skops.io")
brevix_sklearn = pytest.importorskip("brevix_sklearn")

SAVING = Path(__file__).resolve().parents[2] / "docs" / "saving.md"

rng = np.random.default_rng(0)
X = rng.random((30, 3)).astype(np.float32)
TARGETS = {
    "MLPClassifier": {
        "binary": (X[:, 0] > 0.5).astype(int),
        "multiclass": (X[:, 0] * 3).astype(int),
        "multilabel": (X[:, :2] > 0.5).astype(int),
        "string labels": np.array(["no", "yes"])[(X[:, 1] > 0.5).astype(int)],
    },
    "MLPRegressor": {"one output": X[:, 0], "two outputs": X[:, :2]},
}
# Every value scikit-learn takes for each setting that decides what the network holds;
# those brevix refuses are left out.
SETTINGS = [
    *({"activation": name} for name in ("identity", "logistic", "tanh", "relu", "leaky_relu")),
    *({"solver": name} for name in ("lbfgs", "sgd", "adam")),
    {"solver": "sgd", "momentum": 0.0},
    {"alpha": 0.0},
    {"early_stopping": True},
    {"loss": "poisson"},
]


def documented_trusted_types():
    """The list the manual's skops example passes as trusted=."""
    found = re.search(
        r"^TRUSTED = (\[\n.*?\n\])$", SAVING.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL
    )
    assert found, "docs/saving.md has no TRUSTED = [...] list"
    return ast.literal_eval(found.group(1))


def fitted_estimators():
    """(case, estimator, X, y): each estimator on each of its targets, then with each setting
    on its first target, all that brevix fits."""
    cases = []
    for name, targets in TARGETS.items():
        first = next(iter(targets.items()))
        runs = [(target, {}, y) for target, y in targets.items()]
        runs += [(first[0], settings, first[1]) for settings in SETTINGS]
        for target, settings, y in runs:
            try:
                estimator = getattr(brevix_sklearn, name)(hidden_layer_sizes=(3,), max_iter=2, random_state=0)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # too few passes to converge, on purpose
                    estimator.set_params(**settings).fit(X, y)
            except ValueError:
                continue  # a setting brevix does not support, or one the estimator does not have
            cases.append((f"{name} {target} {settings}", estimator, X, y))
    return cases


def test_skops_loads_a_fitted_estimator_trusting_exactly_the_documented_types(tmp_path, run_child):
    trusted = documented_trusted_types()
    assert len(set(trusted)) == len(trusted)
    cases = fitted_estimators()
    estimators = tmp_path / "estimators.pickle"
    estimators.write_bytes(pickle.dumps(cases))
    lines = [
        json.loads(line)
        for line in run_child("skops_round_trip.py", estimators, json.dumps(trusted)).stdout.splitlines()
    ]

    assert [case for case, _, _ in lines] == [case for case, *_ in cases]
    for case, _, outcome in lines:
        assert outcome == "same", f"{case}: {outcome}"
    needed = set().union(*(untrusted for _, untrusted, _ in lines))
    assert needed == set(trusted), f"fitted estimators need {sorted(needed)}; docs/saving.md lists {trusted}"
