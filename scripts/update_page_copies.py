"""Writes into the manual's pages the files they show, or checks that the pages hold them.

    python scripts/update_page_copies.py           # rewrite every copy in README.md and docs/
    python scripts/update_page_copies.py --check   # exit 1 if a copy differs from its source

The pages show lines of the C++ example, which the test command compiles and runs, and the
benchmark's latest results, which bench/run.sh writes. They hold a copy rather than an include
so that they read whole on a repository host as well as on the site. A copy sits between two
HTML comments, invisible on the page, each followed or preceded by an empty line that keeps
the copy's Markdown apart from them:

    <!-- copy of examples/cpp/train_xor.cpp:train -->

    ```cpp
    ...
    ```

    <!-- end of copy -->

"FILE:NAME" copies the lines between the markers [start:NAME] and [end:NAME] in FILE, without
their common indentation, as a fenced block; "FILE" copies a whole Markdown file as it is; and
"brevix:TABLE" writes one of the tables of the module's kinds below (TABLES), from the
declarations the engine gives their classes, so a new kind's row is written, not kept by hand.
The tests fail while a page's copy differs from its source (tests/python/test_docs_snippets.py).
"""

from __future__ import annotations

import argparse
import re
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
COPY = re.compile(
    r"^<!-- copy of (?P<source>[\w./-]+?)(?::(?P<region>\w+))? -->\n(?P<text>.*?)^<!-- end of copy -->$",
    re.MULTILINE | re.DOTALL,
)
LANGUAGES = {".cpp": "cpp", ".hpp": "cpp", "CMakeLists.txt": "cmake"}


@dataclass
class Copy:
    page: Path
    source: str
    region: str | None
    text: str

    @property
    def name(self) -> str:
        where = f"{self.source}:{self.region}" if self.region else self.source
        return f"{self.page.relative_to(ROOT)}: {where}"


def region_lines(path: Path, region: str) -> str:
    """The lines between a file's [start:region] and [end:region] markers, dedented."""
    lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if f"[start:{region}]" in line]
    ends = [i for i, line in enumerate(lines) if f"[end:{region}]" in line]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        sys.exit(f"{path.relative_to(ROOT)} needs one [start:{region}] and, after it, one [end:{region}]")
    return textwrap.dedent("".join(lines[starts[0] + 1 : ends[0]]))


def _declared() -> dict[str, dict]:
    """The declaration of every kind of the module, by class name, in the order it registers them."""
    import brevix

    return {
        name: cls._declaration
        for name, cls in vars(brevix).items()
        if isinstance(cls, type) and "_declaration" in vars(cls)
    }


_FILE_TYPES = {
    "number": "`f32`",
    "flag": "`u8`",
    "integer": "`u32`",
    "number_or_none": "`f32` (inf: None)",
    "integers": "`u32` count, `u32`s",
}


def _held(settings: dict) -> str:
    """What a record holds after its byte: its settings by the first version holding each."""
    parts, by_version = [], {}
    for name, setting in settings.items():
        if setting["first_file_version"]:
            by_version.setdefault(setting["first_file_version"], []).append(name)
    for version, names in sorted(by_version.items()):
        texts = ", ".join(f"{_FILE_TYPES[settings[n]['type']]} {n}" for n in names)
        parts.append(texts if version == 1 else f"from version {version}: {texts}")
    return "; ".join(parts)


def _only_with(text: str, flag: str | None) -> str:
    """text, marked as there only when the flag setting is set."""
    return text if flag is None else f"{text} (with {flag}=True)"


def _schedules_held(slots: dict) -> str:
    """A holder's references to schedules, by the first version holding each."""
    by_version: dict[int, list[str]] = {}
    for name, slot in slots.items():
        by_version.setdefault(slot["first_file_version"], []).append(name)
    return "; ".join(
        f"from version {version}: " + ", ".join(f"`u32` {n} (0: none)" for n in names)
        for version, names in sorted(by_version.items())
    )


def _file_records() -> str:
    rows = ["| Class | Record | Holds, after the record's byte |", "|---|---|---|"]
    for name, kind in _declared().items():
        category = kind["category"]
        records = "; ".join(
            f"{record}" + (f" (for {flag}=True)" if flag else "") + (f" from version {v}" if v > 1 else "")
            for record, v, flag in kind["records"]
        )
        held = [_held(kind["settings"])] if _held(kind["settings"]) else []
        held += [_schedules_held(kind["schedules"])] if kind["schedules"] else []
        if category == "layer":
            arrays = [_only_with(name, kind["arrays_only_with"].get(name)) for name in kind["arrays"]]
            held += [f"arrays {', '.join(arrays)}"] if arrays else []
            parameters = [_only_with(name, kind["arrays_only_with"].get(name)) for name in kind["parameters"]]
            held += (
                [f"from version 4: `f32` learning-rate factors of {', '.join(parameters)}"]
                if parameters
                else []
            )
            held += ["`u32` count, `u32` indices of earlier records"] if kind["container"] else []
        if category == "schedule":
            held += [
                "its position: "
                + ", ".join(f"{'`u64`' if count else '`f64`'} {part}" for part, count, _ in kind["position"])
            ]
        if category == "optimizer":
            state = ["the step count"] if kind["counts_steps"] else []
            state += [n + (f" (from version {v})" if v > 1 else "") for n, v, _ in kind["state"]]
            held += [f"state: {', '.join(state)}"]
        rows.append(f"| `{name}` | {category} {records} | {'; '.join(held) or 'nothing'} |")
    return "\n".join(rows) + "\n"


def _onnx_nodes() -> str:
    rows = ["| Layer | ONNX nodes |", "|---|---|"]
    for name, kind in _declared().items():
        if kind["category"] != "layer":
            continue
        # Nodes a layer has only with a flag set, after the others: "then, with parametric=True, ...".
        groups: dict[str | None, list[str]] = {}
        for op, inputs, attributes, flag in kind["onnx"]:
            groups.setdefault(flag, []).append(
                f"`{op}`({', '.join(inputs + [f'{name}=the {setting}' for name, setting in attributes])})"
            )
        nodes = ", then ".join(groups.pop(None, []))
        for flag, flagged in groups.items():
            nodes += f"; with {flag}=True, then " + ", then ".join(flagged)
        if kind["onnx_summary"]:
            nodes = f"from its settings: {kind['onnx_summary']}"
        if kind["container"] and not nodes:
            nodes = "its members' nodes, where it stands"
        rows.append(f"| `{name}` | {nodes} |")
    return "\n".join(rows) + "\n"


# The tables "brevix:TABLE" writes, each from the module's declarations.
TABLES = {"file_records": _file_records, "onnx_nodes": _onnx_nodes}


def expected_text(source: str, region: str | None) -> str:
    """What a page holds between its markers for this source."""
    if source == "brevix":
        if region not in TABLES:
            sys.exit(f"brevix:{region}: the tables of the module's kinds are {', '.join(TABLES)}")
        return f"\n{TABLES[region]()}\n"
    path = ROOT / source
    if region is None:
        if path.suffix != ".md":
            sys.exit(f"{source}: only Markdown files are copied whole; name a region of other files")
        body = path.read_text(encoding="utf-8")
    elif language := LANGUAGES.get(path.name, LANGUAGES.get(path.suffix)):
        body = f"```{language}\n{region_lines(path, region)}```\n"
    else:
        sys.exit(f"{source}: no code-block language is known for it")
    return f"\n{body}\n"


def copies(pages: list[Path] = PAGES) -> list[Copy]:
    """Every copy in the pages, as the pages hold it now."""
    return [
        Copy(page, match.group("source"), match.group("region"), match.group("text"))
        for page in pages
        for match in COPY.finditer(page.read_text(encoding="utf-8"))
    ]


def updated(page_text: str) -> str:
    def replace(match: re.Match[str]) -> str:
        head = match.group(0)[: match.start("text") - match.start(0)]
        return head + expected_text(match.group("source"), match.group("region")) + "<!-- end of copy -->"

    return COPY.sub(replace, page_text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--check", action="store_true", help="report copies that differ instead of writing")
    args = parser.parse_args()
    if args.check:
        stale = [copy.name for copy in copies() if copy.text != expected_text(copy.source, copy.region)]
        for name in stale:
            print(f"{name} differs from its source")
        return 1 if stale else 0
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        if updated(text) != text:
            page.write_text(updated(text), encoding="utf-8")
            print(f"updated {page.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
