"""Hands each state of a pickled list [(case, class name, state), ...] to a new object's
__setstate__, as unpickling does, with the address space capped 1 GiB above what the
interpreter uses, and prints one JSON line per case: the exception's type and message,
or null when the state was accepted.

    python bad_states.py STATES_FILE
"""

import json
import pickle
import resource
import sys

import brevix


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def main():
    with open(sys.argv[1], "rb") as file:
        cases = pickle.load(file)
    # A state that made the engine allocate what its bytes do not hold gets
    # MemoryError here instead of the machine's memory.
    cap = address_space_in_use() + 2**30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    for case, class_name, state in cases:
        cls = getattr(brevix, class_name)
        obj = cls.__new__(cls)
        try:
            obj.__setstate__(state)
            outcome = None
        except Exception as error:  # every outcome is reported; the test judges it
            outcome = [type(error).__name__, str(error)]
        print(json.dumps([case, outcome]), flush=True)


if __name__ == "__main__":
    main()
