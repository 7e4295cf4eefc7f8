"""Forks while another thread is inside the first choice of the kernels, then has the child
use the engine. Prints "child predicted" and exits 0 when it could; prints why and exits 1
when the child hung, which the child's alarm turns into its end by SIGALRM.

The choosing thread is held inside the choice for as long as the program likes: with
BREVIX_VERBOSE set the choice writes a line to standard error, which here is a pipe filled
to the brim, so that write waits until a helper process drains the pipe. The helper starts
draining half a second after the fork is asked for, so the fork meets the choice half made.
Run with BREVIX_VERBOSE=1.
"""

import fcntl
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import brevix
import numpy as np

CHILD_PATIENCE_SECONDS = 20
# Reads one byte from the descriptor named on its command line (the go signal), waits for
# the fork to be under way, then reads its standard input to the end.
DRAIN = """
import os, sys, time
os.read(int(sys.argv[1]), 1)
time.sleep(0.5)
while os.read(0, 1 << 16):
    pass
"""


def fill(descriptor):
    """Writes into the pipe until it holds all it can."""
    flags = fcntl.fcntl(descriptor, fcntl.F_GETFL)
    fcntl.fcntl(descriptor, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(descriptor, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(descriptor, fcntl.F_SETFL, flags)


def writing_to_stderr(thread_id):
    """Whether the thread is inside write(2, ...): system call 1, first argument 2."""
    try:
        with open(f"/proc/self/task/{thread_id}/syscall") as state:
            return state.read().startswith("1 0x2 ")
    except OSError:
        return False


def predict():
    model = brevix.Model()
    model.add(brevix.DenseLayer(2, 2))
    model.predict(np.ones((3, 2), dtype=np.float32))


def main():
    warnings.simplefilter("ignore")  # nothing of Python's may write into the full pipe
    pipe_read, pipe_write = os.pipe()
    go_read, go_write = os.pipe()
    drainer = subprocess.Popen(
        [sys.executable, "-c", DRAIN, str(go_read)], stdin=pipe_read, pass_fds=[go_read]
    )
    os.close(pipe_read)
    os.close(go_read)
    real_stderr = os.dup(2)
    fill(pipe_write)
    os.dup2(pipe_write, 2)

    chooser_id = []
    chooser = threading.Thread(target=lambda: (chooser_id.append(threading.get_native_id()), predict()))
    chooser.start()
    deadline = time.monotonic() + 30
    while not (chooser_id and writing_to_stderr(chooser_id[0])):
        if time.monotonic() > deadline:
            os.dup2(real_stderr, 2)
            sys.exit("the choosing thread never reached its line on standard error")
        time.sleep(0.01)

    os.write(go_write, b"g")
    child = os.fork()
    if child == 0:
        signal.alarm(CHILD_PATIENCE_SECONDS)
        predict()
        os._exit(0)
    chooser.join()
    _, status = os.waitpid(child, 0)
    os.dup2(real_stderr, 2)
    os.close(pipe_write)
    drainer.wait()
    if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGALRM:
        print(f"the child was still waiting for the kernel choice after {CHILD_PATIENCE_SECONDS} s")
        return 1
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        print(f"the child failed: wait status {status}")
        return 1
    print("child predicted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
