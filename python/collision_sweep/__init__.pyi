# Type hints of the collision_sweep package: each parameter's meaning, range and default, as --help says them.
from os import PathLike
from typing import Callable, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, PathLike[str], PathLike[bytes]]

class Histogram(NamedTuple):
    """How many values hold each count of fractions: values[n] values hold exactly k[n]."""
    k: npt.NDArray[np.uint64]
    values: npt.NDArray[np.uint64]

class Profile(NamedTuple):
    """The number line in 128 stretches per binade, fl(1/N) to fl(N), ascending and with no gap."""
    first: npt.NDArray[np.float64]      # the stretch's first value
    last: npt.NDArray[np.float64]       # its last value
    fractions: npt.NDArray[np.uint64]   # the fractions that land on it
    values: npt.NDArray[np.uint64]      # the values of it that hold a fraction
    highest: npt.NDArray[np.uint64]     # the highest count of any of its values

class Run:
    """A finished or stopped sweep: its record lines, figures and census."""
    @property
    def i(self) -> npt.NDArray[np.uint32]:
        """The numerators of the record lines: a read-only uint32 view of the sweep's table."""
    @property
    def j(self) -> npt.NDArray[np.uint32]:
        """The denominators of the record lines: a read-only uint32 view of the sweep's table."""
    @property
    def k(self) -> Union[npt.NDArray[np.uint32], npt.NDArray[np.uint64]]:
        """The counts of the record lines, 3, 4, 5, ...: uint32 (uint64 past 2^32), made on demand."""
    @property
    def summary(self) -> Optional[dict]:
        """The figures of the whole run as --summary gives them: format, limit, pairs_visited,
        pairs (N^2), reduced_fractions, distinct_quotients, highest_count, quotient (its value),
        quotient_text (its shortest decimal), first_fraction and last_fraction ((i, j) tuples),
        wall_time (seconds). None unless summary=True, every_pair=True or a census was asked for."""
    @property
    def histogram(self) -> Histogram:
        """The histogram of a run that took a census (census=True, histogram= or profile=)."""
    @property
    def profile(self) -> Profile:
        """The profile of a run that took a census (census=True, histogram= or profile=)."""
    @property
    def complete(self) -> bool:
        """False when the run was stopped before every slice was swept."""
    @property
    def slices(self) -> int:
        """The slices of the key space in the run's plan."""
    @property
    def slices_finished(self) -> int:
        """Of them, those swept to the end, in this run or before a resume."""
    @property
    def slices_resumed(self) -> int:
        """Of them, those the checkpoint file marked finished when the run started."""
    @property
    def seconds(self) -> float:
        """Time spent sweeping, summed over the runs a checkpoint file has seen."""
    @property
    def limit(self) -> int:
        """The bound N."""
    @property
    def format(self) -> str:
        """The format's name."""
    def __len__(self) -> int:
        """The record lines."""

def sweep(
    limit: Optional[int] = None,
    format: str = "binary32",
    threads: Optional[int] = None,
    every_pair: bool = False,
    summary: bool = False,
    census: bool = False,
    output: Optional[_Path] = None,
    histogram: Optional[_Path] = None,
    profile: Optional[_Path] = None,
    checkpoint: Optional[_Path] = None,
    checkpoint_every: Optional[int] = None,
    progress: Union[bool, Callable[[float], None]] = False,
) -> Run:
    """Runs the sweep and returns its Run: the record lines as arrays run.k, run.i, run.j.

    Line n says that i[n]/j[n] is the first pair, in walk order (i ascending, then j
    ascending), at which some value holds k[n] fractions; k[n] = n + 3, since counts 1 and 2 are
    never recorded. i and j are read-only uint32 views of the sweep's table (no copy); k is
    made on demand.

    Parameters, as the command line's options:

    limit: The bound N: an integer from 1 to 16777216 (65504 for binary16); default 100000, or
        65504 for binary16.
    format: binary32 (default), bfloat16 or binary16. bfloat16 has 8 significand bits and
        binary32's exponents; binary16 11 significand bits, exponents -14 to 15, and subnormals.
    threads: Threads: 1 to 1024; default the CPUs this process may use.
    every_pair: Visit every pair instead of pruning (same lines; slower).
    summary: The figures of the whole run in run.summary (a dict): pairs visited, reduced
        fractions, distinct quotients, highest count, its value and first and last fraction,
        wall time. Without it (and without every_pair or a census) run.summary is None.
    census: Take the census of the values, in run.histogram and run.profile; visits every
        pair (slow: N^2 pairs at about 0.7 ns of CPU each).
    output: FILE (a path). Write the record lines to FILE too, the command line's bytes,
        replacing FILE only when the run succeeds.
    histogram: FILE. Write to FILE how many values hold each count of fractions; visits every
        pair (slow, as census).
    profile: FILE. Write to FILE the fractions, values and highest count of each of 128
        stretches per binade; visits every pair (slow, as census).
    checkpoint: FILE. Keep the state of the run in FILE, and resume from FILE when it exists.
        Ctrl-C (KeyboardInterrupt) saves it before the run stops, and the same call resumes it.
    checkpoint_every: Seconds between writes of the checkpoint file: 1 to 86400; default 60.
    progress: True shows the share done as a bar (tqdm where installed, else one updating line
        on standard error); a callable is called with the share done, a float in [0, 1], about
        twenty times a second, and last with 1.0. An exception it raises stops the run.

    Raises ValueError for a bad option or a checkpoint file that cannot be resumed (the command
    line's words), OSError naming the file that cannot be written (BlockingIOError when another
    run holds the checkpoint), MemoryError saying what the run needs and what to try, and
    KeyboardInterrupt when Ctrl-C stops the run (within a fraction of a second), after the
    checkpoint is saved. The GIL is released while the sweep runs.
    """

def histogram(limit: Optional[int] = None, **keywords) -> Histogram:
    """How many values hold each count; visits every pair; takes sweep()'s keywords."""

def profile(limit: Optional[int] = None, **keywords) -> Profile:
    """The number line in 128 stretches per binade; visits every pair; takes sweep()'s keywords."""

def formats() -> list[dict]:
    """The number formats: name, precision, min_exponent and max_limit of each."""
