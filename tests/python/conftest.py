# What the Python package's tests share: the command-line program and the data files, as CTest names them.
import os
import subprocess

import pytest

PROGRAM = os.path.abspath(os.environ.get("COLLISION_SWEEP_PROGRAM", "build/apps/collision_sweep"))
DATA_DIR = os.environ.get("COLLISION_TEST_DATA_DIR", "tests/data")


def run_program(*arguments, cwd=None):
    """Runs collision_sweep with these arguments; returns its standard output as bytes."""
    done = subprocess.run([PROGRAM, *arguments], capture_output=True, cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


@pytest.fixture
def data_dir():
    return DATA_DIR
