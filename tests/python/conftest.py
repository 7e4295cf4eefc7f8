"""Shared helpers: an MT19937 of the tests' own that mirrors the engine's generator,
and ways to see what the engine writes to the process's standard output."""

import functools
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import brevix
import numpy as np
import pytest

f32 = np.float32

_PROGRESS = re.compile(r"Epoch (-?\d+) \| Loss: (\S+)")


class MT:
    """std::mt19937 rebuilt on Python's own Mersenne Twister.

    Python's generator is the same MT19937; only its seeding differs, so the state
    is written with the standard 32-bit rule and each getrandbits(32) is one draw.
    """

    def __init__(self, seed):
        state = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = state[-1]
            state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self._r = random.Random()
        self._r.setstate((3, tuple(state) + (624,), None))
        self.draws = 0

    def draw(self):
        self.draws += 1
        return self._r.getrandbits(32)

    def uniform_index(self, m):
        top = 4294967295
        while True:
            r = self.draw()
            if r // m < top // m or top % m == m - 1:
                return r % m

    def shuffle(self, order):
        """Forward Fisher-Yates, in place."""
        for i in range(1, len(order)):
            j = self.uniform_index(i + 1)
            if j != i:
                order[i], order[j] = order[j], order[i]

    def glorot(self, n_in, n_out):
        """A DenseLayer's initial weights: every step rounded to float32, no fused multiply-add."""
        count = n_in * n_out
        raw = np.array([self.draw() for _ in range(count)], dtype=np.uint32)
        if count == 0:
            return np.zeros((n_in, n_out), dtype=f32)
        limit = f32(np.sqrt(f32(6) / f32(n_in + n_out)))
        low, high = -limit, limit
        span = f32(high - low)
        u = (raw >> 8).astype(f32) * f32(2.0**-24)
        weights = u * span
        weights = weights + low
        assert weights.dtype == f32
        return weights.reshape(n_in, n_out)


@pytest.fixture
def mt():
    """Factory: mt(seed) gives a fresh generator in the state set_seed(seed) leaves."""
    return MT


def parse_progress(text):
    """The (epoch, loss text) pairs of every progress line; fails on any other output."""
    lines = text.splitlines()
    parsed = [_PROGRESS.fullmatch(line) for line in lines]
    assert all(parsed), f"unexpected output: {text!r}"
    return [(int(m.group(1)), m.group(2)) for m in parsed]


@pytest.fixture
def progress(capfd):
    """Returns a function giving the progress lines written since the last call.

    The engine writes to C++'s std::cout, i.e. file descriptor 1, which capfd sees
    and capsys does not.
    """

    def read():
        out, err = capfd.readouterr()
        assert err == ""
        return parse_progress(out)

    read()
    return read


CHILDREN = Path(__file__).resolve().parent / "children"


@pytest.fixture
def run_child():
    """Runs a program of children/ in a fresh interpreter that imports this same brevix
    build: run_child("name.py", *args, env=None) passes args on its command line and
    env on top of this process's environment (a value of None removes that variable),
    fails the test unless the program exits cleanly, and returns the finished process
    with its output as text."""
    module_dir = os.path.dirname(os.path.abspath(brevix.__file__))

    def run(program, *args, env=None):
        child_env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                child_env.pop(name, None)
            else:
                child_env[name] = value
        child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, child_env.get("PYTHONPATH")]))
        result = subprocess.run(
            [sys.executable, str(CHILDREN / program), *map(str, args)],
            env=child_env,
            capture_output=True,
            text=True,
            check=False,
            timeout=120,
        )
        assert result.returncode == 0, f"{program} failed:\n{result.stderr}"
        return result

    return run


# Every kernel variant of the build, best first, by the names BREVIX_KERNELS takes.
KERNEL_VARIANTS = ("avx512", "avx2")
_CHOICE = re.compile(r"^brevix: \w+ kernels \((?:BREVIX_KERNELS=\w+; )?this CPU runs ([\w, ]+)\)$")


@functools.cache
def runnable_variants():
    """The variants this CPU runs, as the engine itself reports them on its first use."""
    env = {k: v for k, v in os.environ.items() if k != "BREVIX_KERNELS"}
    env["BREVIX_VERBOSE"] = "1"
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(os.path.abspath(brevix.__file__)), env.get("PYTHONPATH")])
    )
    result = subprocess.run(
        [sys.executable, str(CHILDREN / "kernel_choice.py")],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    match = _CHOICE.match(result.stderr.strip())
    assert match, result.stderr
    return tuple(match.group(1).split(", "))


@pytest.fixture(params=KERNEL_VARIANTS)
def kernel_variant(request):
    """Each kernel variant in turn, as a BREVIX_KERNELS value for run_child; a variant this CPU
    cannot run is skipped with a reason that says so, so the test output names what was not run."""
    if request.param not in runnable_variants():
        pytest.skip(f"{request.param}: not runnable on this CPU")
    return request.param
