"""The shipped type stubs and the annotations of brevix_sklearn and brevix_onnx: the stubs
match the module, and mypy uses them to accept correct code and to reject wrong calls."""

import ast
import importlib.util
import os
import re
import shutil
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import brevix
import pytest

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(brevix.__file__).resolve().parent
# Found without importing them, which would import scikit-learn and onnx.
PACKAGE_DIRS = [
    Path(importlib.util.find_spec(name).submodule_search_locations[0]).resolve()
    for name in ["brevix_sklearn", "brevix_onnx"]
]

CORRECT = """\
import brevix
import numpy as np
import numpy.typing as npt

brevix.set_seed(7)
hidden = brevix.Sequential()
hidden.add(brevix.DenseLayer(2, 8))
hidden.add(brevix.LeakyReLULayer(alpha=0.05))
model = brevix.Model()
model.add(hidden)
model.add(brevix.ReLULayer())
last = brevix.DenseLayer(8, 1)
model.add(last)
assert isinstance(last, brevix.Layer)
model.compile(brevix.Adam(learning_rate=0.01), brevix.MSELoss())
model.compile(brevix.SGD(0.1), brevix.MSELoss(), brevix.L2Regularizer(l2=1e-4))
model.compile(optimizer=brevix.Adam(), loss_fn=brevix.SoftmaxCrossEntropyLoss(), regularizer=None)
model.fit(
    [[0.0, 1.0], [1.0, 0.0]], np.ones((2, 1)), 5, batch_size=2, tol=0.0, n_iter_no_change=3, verbose=False
)
predicted: npt.NDArray[np.float32] = model.predict(np.zeros((3, 2), dtype=np.float64))
weights: npt.NDArray[np.float32] = last.get_weights()
print(predicted.shape, weights.sum() + last.get_bias().sum())
"""

# mypy must report each line marked "wrong", and nothing else; the module itself
# refuses each "wrong call" with a TypeError.
WRONG = """\
import brevix
import numpy as np

model = brevix.Model()
brevix.DenseLayer("a", 3)  # wrong call
brevix.DenseLayer(arg0=2, arg1=3)  # wrong call
brevix.DenseLayer(input_size=2, output_size=3)  # wrong call
model.add(brevix.SGD())  # wrong call
model.compile(brevix.MSELoss(), brevix.SGD())  # wrong call
model.fit(np.ones((2, 2)), np.ones((2, 1)))  # wrong call
brevix.L2Regularizer(l2="small")  # wrong call
brevix.set_seed(seed=None)  # wrong call
brevix.Loss()  # wrong call
label: str = model.predict(np.ones((2, 2)))  # wrong type
"""


def test_checked_in_stub_matches_the_module():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(MODULE_DIR), env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "generate_stubs.py"), "--check"],
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_stub_documents_every_class_function_and_argument():
    tree = ast.parse((ROOT / "stubs" / "brevix-stubs" / "__init__.pyi").read_text(encoding="utf-8"))
    assert ast.get_docstring(tree)
    undocumented = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and not ast.get_docstring(node):
            undocumented.append(node.name)
        if isinstance(node, ast.FunctionDef):
            doc = ast.get_docstring(node) or ""
            arguments = [a.arg for a in node.args.posonlyargs + node.args.args + node.args.kwonlyargs]
            args_section = doc.partition("Args:")[2].split("\n\n")[0]
            described = set(re.findall(r"^    (\w+): ", args_section, re.MULTILINE))
            undocumented += [f"{node.name}({name})" for name in arguments if name not in described | {"self"}]
            if not doc:
                undocumented.append(node.name)
    assert not undocumented


CORRECT_SKLEARN = """\
import numpy as np
import numpy.typing as npt
from brevix_sklearn import MLPClassifier, MLPRegressor

X = np.random.default_rng(0).normal(size=(40, 3))
classifier = MLPClassifier((8, 4), "leaky_relu", leaky_alpha=0.05, solver="sgd", momentum=0.0,
                           learning_rate_init=0.01, alpha=1e-4, batch_size=8, max_iter=50, tol=0.5,
                           n_iter_no_change=3, random_state=3, verbose=False, warm_start=True)
fitted: MLPClassifier = classifier.fit(X, np.arange(40) % 2)
proba: npt.NDArray[np.float64] = fitted.predict_proba(X)
log_proba: npt.NDArray[np.float64] = fitted.predict_log_proba(X)
curve: list[float] = fitted.loss_curve_
weights: list[npt.NDArray[np.float32]] = fitted.coefs_
regressor = MLPRegressor(hidden_layer_sizes=6, max_iter=50, early_stopping=True, tol=1.0, n_iter_no_change=2,
                         random_state=np.random.RandomState(0)).fit(X, X[:, 0])
outputs: npt.NDArray[np.float64] = regressor.predict(X)
regressor.set_params(early_stopping=False).partial_fit(X, X[:, 1], sample_weight=None)
best: float | None = regressor.best_validation_score_
print(fitted.predict(X)[:3], proba.shape, log_proba.shape, outputs.shape, curve[-1], weights[0].shape, best)
"""

# Each "wrong call" is refused at fit at the latest, with a TypeError (scikit-learn's parameter
# error is both a TypeError and a ValueError).
WRONG_SKLEARN = """\
import numpy as np
from brevix_sklearn import MLPClassifier, MLPRegressor

X = np.ones((4, 2))
MLPClassifier((10,), "relu", "adam").fit(X, [0, 1, 0, 1])  # wrong call
MLPRegressor(hidden_layer_sizes="64").fit(X, [0.0, 1.0, 0.0, 1.0])  # wrong call
MLPRegressor(batch_size=2.5).fit(X, [0.0, 1.0, 0.0, 1.0])  # wrong call
label: str = MLPClassifier().fit(X, [0, 1, 0, 1]).predict_proba(X)  # wrong type
"""

CORRECT_ONNX = """\
import brevix
import numpy as np
import onnx
from brevix_onnx import DEFAULT_OPSET, register_converters, to_onnx
from brevix_sklearn import MLPClassifier

model = brevix.Model()
model.add(brevix.DenseLayer(2, 3))
model.add(brevix.LeakyReLULayer(alpha=0.1))
slopes = [layer.get_alpha() for layer in model.get_layers() if isinstance(layer, brevix.LeakyReLULayer)]
proto: onnx.ModelProto = to_onnx(model, None, opset=DEFAULT_OPSET)
classifier = MLPClassifier(hidden_layer_sizes=4, max_iter=2).fit(np.ones((4, 2)), [0, 1, 2, 1])
register_converters()
print(slopes, len(proto.graph.node), len(to_onnx(classifier, opset=13).graph.output))
"""

# Each "wrong call" is refused with a TypeError.
WRONG_ONNX = """\
import brevix
from brevix_onnx import DEFAULT_OPSET, to_onnx

to_onnx("model.brx")  # wrong call
to_onnx(brevix.DenseLayer(2, 2))  # wrong call
to_onnx(brevix.Model(), opset="17")  # wrong call
to_onnx(brevix.Model(), None, 17)  # wrong call
brevix.Sequential().get_layers(0)  # wrong call
opset: str = DEFAULT_OPSET  # wrong type
"""

CODE = [
    pytest.param(CORRECT, WRONG, id="brevix"),
    pytest.param(CORRECT_SKLEARN, WRONG_SKLEARN, id="brevix_sklearn"),
    pytest.param(CORRECT_ONNX, WRONG_ONNX, id="brevix_onnx"),
]


def installed(directory):
    return directory.parent in {Path(p).resolve() for p in site.getsitepackages()}


@pytest.mark.parametrize("correct, wrong", CODE)
def test_mypy_accepts_correct_code_and_reports_each_wrong_call(tmp_path, correct, wrong):
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    search_path = []
    if installed(MODULE_DIR / "brevix"):
        # The wheel must lay the stub package out beside the module, where mypy finds it.
        assert (MODULE_DIR / "brevix-stubs" / "__init__.pyi").is_file()
    else:
        # A build directory on PYTHONPATH: hand mypy the checked-in stub as brevix.pyi.
        typings = tmp_path / "typings"
        typings.mkdir()
        shutil.copy(ROOT / "stubs" / "brevix-stubs" / "__init__.pyi", typings / "brevix.pyi")
        search_path.append(str(typings))
    for package_dir in PACKAGE_DIRS:
        if installed(package_dir):
            # Without the marker, mypy would ignore the package's annotations.
            assert (package_dir / "py.typed").is_file()
        elif str(package_dir.parent) not in search_path:
            # The source tree: mypy then also checks the package itself, strictly.
            search_path.append(str(package_dir.parent))
    if search_path:
        env["MYPYPATH"] = os.pathsep.join(search_path)
    (tmp_path / "correct.py").write_text(correct)
    (tmp_path / "wrong.py").write_text(wrong)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            "correct.py",
            "wrong.py",
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )
    output = result.stdout + result.stderr
    reported = re.findall(r"^(\S+?\.py):(\d+): error:", output, re.MULTILINE)
    assert {file for file, _ in reported} <= {"wrong.py"}, output
    expected = {n for n, line in enumerate(wrong.splitlines(), 1) if "# wrong" in line}
    assert {int(n) for _, n in reported} == expected, textwrap.indent(output, "  ")


@pytest.mark.parametrize("correct, wrong", CODE)
# The snippets train for a pass or two only to have something to type-check.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_module_runs_the_accepted_code_and_refuses_the_wrong_calls(correct, wrong):
    exec(compile(correct, "correct.py", "exec"), {})
    setup = [line for line in wrong.splitlines() if "# wrong" not in line]
    calls = [line for line in wrong.splitlines() if line.endswith("# wrong call")]
    for call in calls:
        namespace = {}
        exec("\n".join(setup), namespace)
        with pytest.raises(TypeError):
            exec(call, namespace)
