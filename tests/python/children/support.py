"""What the child programs share: a cap on the address space, arrays past the engine's
size limit that cost nothing, chains of nested containers, and a thread with a small
stack whose failures end the program."""

import mmap
import resource
import sys
import threading

import brevix
import numpy as np

# Whatever a refused call may raise; anything else is a fault.
ALLOWED = (TypeError, ValueError, MemoryError, RuntimeError)


def huge_zero_pages():
    """8 GiB of readable zero pages as float32, with the address space capped 4 GiB above
    them: arrays past the engine's size limit are read in place with nothing behind them
    to copy, and an engine that did try to allocate one gets MemoryError from the
    allocator instead of taking the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (3 * 2**32, 3 * 2**32))
    pages = mmap.mmap(-1, 2**33, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=mmap.PROT_READ)
    return np.frombuffer(pages, dtype=np.float32)


def nested_chain(depth):
    """`depth` Sequentials each holding the next, held by Python only at the two ends:
    returns (outermost, innermost)."""
    outer = brevix.Sequential()
    current = outer
    for _ in range(depth):
        inner = brevix.Sequential()
        current.add(inner)
        current = inner
    return outer, current


def run_on_small_stack(work, stack_bytes):
    """Runs work() on a thread with a stack of stack_bytes and exits the program with its
    failure, if any. A walk or a release that went one call deeper per level would
    overflow such a stack long before the bottom, and end the process with a signal."""
    failures = []

    def run():
        try:
            work()
        except BaseException as error:
            failures.append(repr(error))

    threading.stack_size(stack_bytes)
    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if failures:
        sys.exit("\n".join(failures))
