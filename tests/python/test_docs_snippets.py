"""Every Python snippet in the manual and the README runs as written, each in a fresh interpreter
in an empty folder, and prints what the page says it prints; every file a page copies (the C++
example's lines, the benchmark's results) is copied as it now is; every code block fits the page.

Markers, each an HTML comment on the line before a fenced block (invisible on the page):
<!-- output --> before a `text` block: the exact standard output of the Python block above it;
<!-- no-run --> before a `python` block: shown, not run (say why in the prose)."""

import html
import importlib.util
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import brevix
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import update_page_copies  # noqa: E402

PAGES = update_page_copies.PAGES
FENCE = re.compile(r"^```(\w*)\s*$")
MARKER = re.compile(r"^<!-- (output|no-run) -->$")


@dataclass
class Block:
    page: Path
    line: int
    language: str
    marker: str | None
    text: str
    output: "Block | None" = None

    @property
    def name(self):
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def fenced_blocks(page):
    """The page's fenced blocks in order, each with the marker on the line before it."""
    lines = page.read_text(encoding="utf-8").splitlines()
    blocks, index = [], 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        closing = next(i for i in range(index + 1, len(lines)) if lines[i].startswith("```"))
        marker = MARKER.match(lines[index - 1]) if index else None
        body = "\n".join(lines[index + 1 : closing]) + "\n"
        blocks.append(Block(page, index + 1, opening.group(1), marker and marker.group(1), body))
        index = closing + 1
    return blocks


def python_snippets():
    """The Python blocks to run, each with the output block that follows it, if any."""
    snippets = []
    for page in PAGES:
        for block in fenced_blocks(page):
            if block.language == "python" and block.marker != "no-run":
                snippets.append(block)
            elif block.marker == "output":
                assert snippets and snippets[-1].page == page, f"{block.name}: output without a snippet"
                snippets[-1].output = block
    return snippets


SNIPPETS = python_snippets()


def test_the_pages_hold_snippets_and_shown_outputs():
    pages = {snippet.page.name for snippet in SNIPPETS}
    assert {"README.md", "index.md", "saving.md", "sklearn.md"} <= pages
    assert sum(snippet.output is not None for snippet in SNIPPETS) >= 2


@pytest.mark.parametrize("snippet", SNIPPETS, ids=lambda snippet: snippet.name)
def test_snippet_runs_as_written(tmp_path, snippet):
    env = dict(os.environ)
    # The brevix and packages these tests import, whether installed or from a build folder.
    module_dir = os.path.dirname(os.path.abspath(brevix.__file__))
    package_dir = importlib.util.find_spec("brevix_sklearn").submodule_search_locations[0]
    package_parent = os.path.dirname(os.path.abspath(package_dir))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, package_parent, env.get("PYTHONPATH")]))
    result = subprocess.run(
        [sys.executable, "-c", snippet.text],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )
    assert result.returncode == 0, f"{snippet.name} failed:\n{result.stdout}{result.stderr}"
    if snippet.output is not None:
        assert result.stdout == snippet.output.text, f"{snippet.name} printed other lines than its page shows"


COPIES = update_page_copies.copies()


def test_the_pages_hold_the_example_and_the_benchmark():
    assert {copy.source for copy in COPIES} >= {
        "examples/cpp/CMakeLists.txt",
        "examples/cpp/train_xor.cpp",
        "bench/results/avx512/results.md",
        "bench/results/avx2/results.md",
    }


@pytest.mark.parametrize("copy", COPIES, ids=lambda copy: copy.name)
def test_a_pages_copy_is_its_source_as_it_is_now(copy):
    expected = update_page_copies.expected_text(copy.source, copy.region)
    assert copy.text == expected, f"{copy.name} differs from its source: run scripts/update_page_copies.py"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_cpp_snippets_are_copies_of_the_built_example(page):
    # The test command compiles and runs examples/cpp, so a C++ or CMake block must be copied from there.
    copied = [copy.text for copy in COPIES if copy.page == page and copy.source.startswith("examples/cpp/")]
    for block in fenced_blocks(page):
        if block.language in ("cpp", "cmake"):
            assert any(f"```{block.language}\n{block.text}```" in text for text in copied), block.name


# The most characters of a code line that a page of the site shows whole in a window 1280 pixels
# wide (mkdocs.yml puts the table of contents in the left column, which leaves the page 930 pixels),
# as ruff's line length; GitHub's README shows as many.
CODE_LINE_LIMIT = 110


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_every_code_line_fits_the_page(page):
    markdown = pytest.importorskip("markdown")
    extensions = ["tables", "attr_list", "admonition", "pymdownx.superfences"]
    rendered = markdown.markdown(page.read_text(encoding="utf-8"), extensions=extensions)
    lines = [
        line
        for block in re.findall(r"<pre[^>]*>(.*?)</pre>", rendered, re.DOTALL)
        for line in html.unescape(re.sub(r"<[^>]+>", "", block)).splitlines()
    ]
    assert [line for line in lines if len(line) > CODE_LINE_LIMIT] == []
