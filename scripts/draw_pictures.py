"""Draws the manual's pictures with the examples the pages name, or checks that they are current.

    python scripts/draw_pictures.py           # run each example, put its picture in docs/, record it
    python scripts/draw_pictures.py --check   # exit 1 when a picture is not what its example now draws

A page shows a picture of docs/ (`![...](learning_curve.png)`) and names the example that draws
it (`examples/learning_curve.py`). docs/pictures.json records, for each picture, what it was drawn
from: the example and its arguments, a hash of the example's source, the example's output (every
line but the one with its training time, which no run repeats) and a hash of the picture's bytes.
A picture is current while its bytes are the ones recorded, the example's source is the one
recorded, and running the example now prints the recorded output: the same numbers, so the same
curves. The bytes of a new drawing are not compared, since they depend on matplotlib's version and
fonts; a file's time is not either, since a fresh clone gives every file the time of the checkout.
The tests fail while a picture is not current (tests/python/test_examples.py).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
RECORDS = DOCS / "pictures.json"
PICTURE = re.compile(r"!\[[^\]]*\]\((?P<name>[\w.-]+\.png)\)")
# Each picture of docs/: the example that draws it, with the arguments of the run the page shows.
EXAMPLES = {
    "learning_curve.png": ("examples/learning_curve.py", []),
    "out_of_core.png": ("examples/out_of_core.py", []),
    "tabular_speedups.png": ("examples/tabular_benchmark.py", []),
}
VARYING = re.compile(r"^training time: ")


@dataclass
class Drawing:
    picture: str
    example: str
    arguments: list[str]
    source_sha256: str
    output: list[str]
    picture_sha256: str = ""


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def source_hash(example: str) -> str:
    # Read as text, so that a checkout's line endings change nothing.
    return sha256((ROOT / example).read_text(encoding="utf-8").encode())


def shown_pictures() -> dict[str, list[Path]]:
    """{picture: the pages that show it} for every picture of docs/ a page shows."""
    shown: dict[str, list[Path]] = {}
    for page in sorted(DOCS.glob("*.md")):
        for match in PICTURE.finditer(page.read_text(encoding="utf-8")):
            shown.setdefault(match.group("name"), []).append(page)
    return shown


def draw(picture: str, folder: Path) -> tuple[Drawing, Path]:
    """Runs the picture's example in `folder`; its record, and where it wrote the picture."""
    example, arguments = EXAMPLES[picture]
    result = subprocess.run(
        [sys.executable, str(ROOT / example), *arguments, "--out", "out"],
        cwd=folder,
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )
    if result.returncode != 0:
        sys.exit(f"{example} failed:\n{result.stdout}{result.stderr}")
    output = [line for line in result.stdout.splitlines() if not VARYING.match(line)]
    return Drawing(picture, example, arguments, source_hash(example), output), folder / "out" / picture


def recorded() -> dict[str, Drawing]:
    if not RECORDS.exists():
        return {}
    return {name: Drawing(name, **fields) for name, fields in json.loads(RECORDS.read_text()).items()}


def faults(drawings: dict[str, Drawing], now: dict[str, Drawing]) -> list[str]:
    """What keeps the recorded pictures from being current, given what the examples print now."""
    found = [
        f"docs/{name} is shown by a page but drawn by no example"
        for name in shown_pictures()
        if name not in EXAMPLES
    ]
    for name, (example, arguments) in EXAMPLES.items():
        record, fresh = drawings.get(name), now.get(name)
        if record is None or not (DOCS / name).exists():
            found.append(f"docs/{name} has no picture or no record: run scripts/draw_pictures.py")
            continue
        if sha256((DOCS / name).read_bytes()) != record.picture_sha256:
            found.append(f"docs/{name} is not the picture recorded in docs/pictures.json")
        if (record.example, record.arguments, record.source_sha256) != (
            example,
            arguments,
            source_hash(example),
        ):
            found.append(f"docs/{name} was drawn by another {example} (or other arguments) than today's")
        if fresh is not None and fresh.output != record.output:
            found.append(f"docs/{name} shows other figures than {example} prints now")
        if not any(example in page.read_text(encoding="utf-8") for page in shown_pictures().get(name, [])):
            found.append(f"no page that shows docs/{name} names {example}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--check", action="store_true", help="report pictures that are not current instead")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        now = {}
        for name in EXAMPLES:
            now[name], written = draw(name, Path(folder))
            if not args.check:
                shutil.copyfile(written, DOCS / name)
                now[name].picture_sha256 = sha256(written.read_bytes())
                print(f"drew docs/{name} with {now[name].example}")
    if args.check:
        found = faults(recorded(), now)
        print("\n".join(found) or "every picture is current")
        return 1 if found else 0
    records = {name: {k: v for k, v in vars(d).items() if k != "picture"} for name, d in now.items()}
    RECORDS.write_text(json.dumps(records, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
