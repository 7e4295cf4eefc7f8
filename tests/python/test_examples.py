"""The examples run from a fresh interpreter, reach their quality figures and write
their images; the manual's pictures are what their examples draw now."""

import dataclasses
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import brevix
import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(ROOT / "scripts"))
import draw_pictures  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def figure(pattern, text):
    match = re.search(pattern, text, re.MULTILINE)
    assert match, f"no line matching {pattern!r} in:\n{text}"
    return float(match.group(1))


@pytest.mark.parametrize(
    "script, options, images, extras, check",
    [
        (
            "digits.py",
            [],
            ["digits_predictions.png", "digits_confusion.png"],
            ["sklearn"],
            lambda out: figure(r"^test accuracy: (\S+)$", out) >= 0.95 and "training time: " in out,
        ),
        (
            "regression.py",
            [],
            ["regression.png"],
            [],
            lambda out: figure(r"^RMSE of the fitted curve against the true function: (\S+)$", out) < 0.1,
        ),
        ("spirals.py", [], ["spirals.png"], [], lambda out: figure(r"^test accuracy: (\S+)$", out) >= 0.9),
        (
            "grid_search.py",
            ["--quick"],
            ["grid_search.png"],
            ["sklearn"],
            lambda out: (
                figure(r"^best cross-validated accuracy: (\S+)$", out) >= 0.95
                and figure(r"^test accuracy: (\S+)$", out) >= 0.95
            ),
        ),
        (
            "learning_curve.py",
            ["--quick"],
            ["learning_curve.png"],
            ["sklearn"],
            lambda out: (
                figure(r"^test accuracy: (\S+)$", out) >= 0.9
                and figure(r"^passes run: (\d+) \(stopped \d+ passes after the best\)$", out) < 300
            ),
        ),
        (
            "sweep.py",
            ["--quick"],
            ["sweep_accuracy.png"],
            ["sklearn", "dask.distributed"],
            lambda out: (
                figure(r"^best: .* test accuracy (\S+)$", out) >= 0.8 and "wrote out/sweep_best.brx" in out
            ),
        ),
        (
            "out_of_core.py",
            ["--quick"],
            ["out_of_core.png"],
            ["sklearn", "dask.distributed", "dask_ml"],
            lambda out: (
                figure(r"^test accuracy: (\S+)$", out) >= 0.9
                and "network checksum: " in out
                and "to out/X.npy and out/y.npy" in out
            ),
        ),
        (
            "onnx_export.py",
            ["--quick"],
            [],
            ["onnx", "onnxruntime"],
            lambda out: (
                figure(r"^largest difference relative to the output scale: (\S+) ", out) <= 1e-5
                and "wrote out/surface.onnx" in out
                and out.count("time per call") == 2
            ),
        ),
    ],
)
def test_example(tmp_path, script, options, images, extras, check):
    for module in ["matplotlib", *extras]:
        pytest.importorskip(module)
    env = dict(os.environ)
    # The brevix and brevix_sklearn these tests import, found without importing scikit-learn.
    module_dir = os.path.dirname(os.path.abspath(brevix.__file__))
    package_dir = importlib.util.find_spec("brevix_sklearn").submodule_search_locations[0]
    package_parent = os.path.dirname(os.path.abspath(package_dir))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, package_parent, env.get("PYTHONPATH")]))
    # Run from tmp_path, so the images are reported relative to it, as the manual shows them.
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script), *options, "--out", "out"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert check(result.stdout), result.stdout
    for name in images:
        assert f"wrote {Path('out', name)}" in result.stdout
        assert (tmp_path / "out" / name).read_bytes()[:8] == PNG_SIGNATURE


def test_every_picture_of_the_manual_is_what_its_example_draws_now(tmp_path):
    for module in ["matplotlib", "sklearn", "dask.distributed", "dask_ml"]:
        pytest.importorskip(module)
    now = {name: draw_pictures.draw(name, tmp_path)[0] for name in draw_pictures.EXAMPLES}
    assert draw_pictures.faults(draw_pictures.recorded(), now) == []


@pytest.mark.parametrize(
    "change, fault",
    [
        ({"output": ["passes run: 19 (stopped 11 passes after the best)"]}, "shows other figures than"),
        ({"source_sha256": "0" * 64}, "was drawn by another examples/learning_curve.py"),
        ({"arguments": ["--quick"]}, "was drawn by another examples/learning_curve.py"),
        ({"picture_sha256": "0" * 64}, "is not the picture recorded in docs/pictures.json"),
    ],
    ids=["older figures", "older example", "other run", "other picture"],
)
def test_a_picture_is_not_current_when_its_record_differs_from_its_example_or_its_bytes(change, fault):
    records = draw_pictures.recorded()
    records["learning_curve.png"] = dataclasses.replace(records["learning_curve.png"], **change)
    found = draw_pictures.faults(records, {name: draw_pictures.recorded()[name] for name in records})
    assert [f"docs/learning_curve.png {fault}" in message for message in found] == [True]
