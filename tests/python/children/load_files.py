"""Loads every file of a folder with Model.load and prints one JSON line per file, in
name order: the exception's type and message, or null when the file loaded.

    python load_files.py FOLDER
"""

import json
import sys
from pathlib import Path

import brevix


def main():
    for path in sorted(Path(sys.argv[1]).iterdir()):
        try:
            brevix.Model.load(path)
            outcome = None
        except Exception as error:  # every outcome is reported; the test judges it
            outcome = [type(error).__name__, str(error)]
        print(json.dumps([path.name, outcome]), flush=True)


if __name__ == "__main__":
    main()
