"""What the examples share: how they name the files they write."""

from pathlib import Path


def shown(path: Path) -> str:
    """The path as the manual writes it: relative to the working directory when it lies below it."""
    try:
        return str(path.resolve().relative_to(Path.cwd()))
    except ValueError:
        return str(path)
