"""brevix_sklearn's warnings come from its own module, as scikit-learn's come from theirs: a
filter naming module="brevix_sklearn" selects them, in a plain fit and inside a search on
worker processes, and one naming scikit-learn does not."""

import warnings

import numpy as np
import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning
from sklearn.model_selection import GridSearchCV

rng = np.random.default_rng(0)
X = rng.random((40, 3)).astype(np.float32)
labels = (X[:, 0] > 0.5).astype(int)

# Each warning brevix_sklearn gives, from a fit that gives it.
WARNINGS = [
    pytest.param(
        ConvergenceWarning, lambda: MLPClassifier((4,), max_iter=2, random_state=0).fit(X, labels), id="adam"
    ),
    pytest.param(
        ConvergenceWarning,
        lambda: MLPClassifier((4,), solver="lbfgs", max_iter=2, random_state=0).fit(X, labels),
        id="lbfgs",
    ),
    pytest.param(
        UserWarning,
        lambda: MLPClassifier((4,), batch_size=100, max_iter=20, random_state=0).fit(X, labels),
        id="batch_size clipped",
    ),
    pytest.param(
        FutureWarning,
        lambda: MLPRegressor(hidden_layer_sizes=(4,), l2=0.1, max_iter=20, random_state=0).fit(X, X[:, 0]),
        id="l2 deprecated",
    ),
    pytest.param(
        DataConversionWarning,
        lambda: MLPRegressor(hidden_layer_sizes=(4,), max_iter=20, random_state=0).fit(X, X[:, :1]),
        id="column y",
    ),
]


@pytest.mark.parametrize("category, fit", WARNINGS)
@pytest.mark.parametrize(
    "module, selected", [("brevix_sklearn", True), ("sklearn|brevix_sklearn", True), ("sklearn", False)]
)
def test_a_filter_naming_brevix_sklearn_selects_its_warnings(category, fit, module, selected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.filterwarnings("error", category=category, module=module)
        if selected:
            with pytest.raises(category):
                fit()
        else:
            fit()


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("ignored", [True, False], ids=["ignored by module", "not ignored"])
def test_inside_a_search_the_filter_naming_brevix_sklearn_holds_on_every_worker(n_jobs, ignored):
    search = GridSearchCV(
        MLPClassifier((4,), max_iter=2, random_state=0),
        {"alpha": [1e-4, 1e-2]},
        cv=2,
        n_jobs=n_jobs,
        error_score="raise",
    )
    with warnings.catch_warnings():
        # scikit-learn hands the filters to its workers; an unconverged fit there becomes an error.
        warnings.simplefilter("error", ConvergenceWarning)
        if ignored:
            warnings.filterwarnings("ignore", category=ConvergenceWarning, module="brevix_sklearn")
            search.fit(X, labels)
        else:
            with pytest.raises(ConvergenceWarning):
                search.fit(X, labels)
