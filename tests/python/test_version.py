"""One version, written once in CMakeLists.txt's project(): the module, the two packages
installed with it and the installed distribution all report it."""

import importlib.metadata
import re
from pathlib import Path

import brevix
import brevix_onnx
import brevix_sklearn
import pytest

ROOT = Path(__file__).resolve().parents[2]
DISTRIBUTION = "brevix-nn"


def written_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"^project\(brevix VERSION ([0-9.]+)", text, re.MULTILINE).group(1)


@pytest.mark.parametrize("module", [brevix, brevix_sklearn, brevix_onnx], ids=lambda module: module.__name__)
def test_each_package_reports_the_version_cmake_was_given(module):
    assert module.__version__ == written_version()


def test_the_installed_distribution_is_the_imported_module_with_that_version():
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{DISTRIBUTION} is not installed: brevix comes from a build folder")
    installed = {Path(distribution.locate_file(file)).resolve() for file in distribution.files or []}
    if Path(brevix.__file__).resolve() not in installed:
        pytest.skip(f"brevix comes from {brevix.__file__}, not from the installed {DISTRIBUTION}")
    assert distribution.version == written_version()
    assert Path(brevix_sklearn.__file__).resolve() in installed
