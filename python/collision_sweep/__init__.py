"""How many distinct fractions does floating-point rounding merge into one value?

The exact parallel sweep of the ``collision_sweep`` program, from Python: every fraction i/j in
lowest terms with 1 <= i, j <= N, rounded to a number format, counted on each value; the record
lines (the first pair at which some value holds k fractions, k = 3, 4, ...) come back as NumPy
arrays over the sweep's own table, and the census of the values as arrays too.

    >>> import collision_sweep as cs
    >>> run = cs.sweep(limit=100000)
    >>> int(run.k[-1]), int(run.i[-1]), int(run.j[-1])
    (1161, 99274, 99273)

The keywords are those of the command line, with the same ranges and defaults; see sweep().
"""

from __future__ import annotations

import operator
import os
import re
import sys
from typing import Callable, NamedTuple, Optional, Union

import numpy as np

from . import _core

__all__ = ["Histogram", "Profile", "Run", "Value", "formats", "histogram", "profile", "sweep", "value"]

Run = _core.Run
_Path = Union[str, bytes, os.PathLike]


class Histogram(NamedTuple):
    """How many values hold each count of fractions: ``values[n]`` values hold exactly ``k[n]``."""

    k: np.ndarray
    values: np.ndarray


class Profile(NamedTuple):
    """The number line in 128 stretches per binade, fl(1/N) to fl(N), ascending and with no gap.

    Stretch n runs from the value ``first[n]`` to ``last[n]``; ``fractions[n]`` fractions land on
    its ``values[n]`` values, and ``highest[n]`` is the highest count of any of them.
    """

    first: np.ndarray
    last: np.ndarray
    fractions: np.ndarray
    values: np.ndarray
    highest: np.ndarray


class Value(NamedTuple):
    """One value's share of the walk at the bound: ``count`` reduced fractions round to ``value``
    (``text`` its shortest decimal), the first and the last of them in walk order ``first`` and
    ``last`` as (i, j), None when it holds none."""

    value: float
    text: str
    count: int
    first: Optional[tuple]
    last: Optional[tuple]


Run.histogram = property(
    lambda run: Histogram(**run._histogram()),
    doc="The histogram of a run that took a census (census=True, histogram= or profile=): a Histogram")
Run.profile = property(
    lambda run: Profile(**run._profile()),
    doc="The profile of a run that took a census (census=True, histogram= or profile=): a Profile")


def _option_words(message: str) -> str:
    """The command line's error line in the keywords' words: --checkpoint-every as checkpoint_every."""
    message = message.replace(" (see --help)", "")
    return re.sub(r"--([a-z][a-z-]*)", lambda m: m.group(1).replace("-", "_"), message)


def _integer(name: str, value) -> str:
    if isinstance(value, bool):
        raise TypeError(f"{name} takes an integer, not a bool")
    try:
        return str(operator.index(value))
    except TypeError:
        raise TypeError(f"{name} takes an integer, not {type(value).__name__}") from None


def _text(name: str, value) -> str:
    if isinstance(value, (bytes, os.PathLike)):
        value = os.fsdecode(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} takes a str, not {type(value).__name__}")
    return value


def _progress_bar() -> Callable[[float], None]:
    """A bar of the share done: tqdm's where it is installed, else one line rewritten on stderr."""
    try:
        from tqdm import tqdm
    except ImportError:
        tqdm = None
    if tqdm is not None:
        bar = tqdm(total=1000, unit="‰", desc="collision_sweep", leave=False)

        def show(share: float) -> None:
            bar.update(int(share * 1000) - bar.n)
            if share >= 1.0:
                bar.close()

        return show

    def show_line(share: float) -> None:
        end = "\n" if share >= 1.0 else ""
        print(f"\rcollision_sweep: {100 * share:.1f}% done", end=end, file=sys.stderr, flush=True)

    return show_line


# __init__.pyi takes this definition, to the docstring's end, as it is (python/CMakeLists.txt).
def sweep(
    limit: Optional[int] = None,
    format: str = "binary32",
    rounding: str = "nearest-even",
    threads: Optional[int] = None,
    every_pair: bool = False,
    summary: bool = False,
    census: bool = False,
    no_lines: bool = False,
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

    limit: The bound N: an integer from 1 to 16777216, at most the format's largest finite
        value; default 100000 for binary32 (each format's: see --list-formats, or formats()).
    format: binary32 (default), bfloat16, binary16, tf32, fp8-e4m3, fp8-e5m2, fp6-e3m2,
        fp6-e2m3, fp4-e2m1, or eXmY: X exponent bits (2 to 8), Y fraction bits (1 to 23),
        IEEE-style (see --list-formats, or formats()).
    rounding: How a quotient is rounded: nearest-even (default), nearest-away, toward-zero or
        upward; downward is toward-zero, every quotient being positive.
    threads: Threads: 1 to 1024; default the CPUs this process may use.
    every_pair: Visit every pair instead of pruning (same lines; slower).
    summary: The figures of the whole run in run.summary (a dict): pairs visited, reduced
        fractions, distinct quotients, highest count, its value and first and last fraction,
        wall time. Without it (or every_pair) run.summary is None.
    census: Take the census of the values, in run.histogram and run.profile: counted apart from
        the walk, exactly (about 1 CPU-second at N = 10^5, 50 at 10^6, 6 CPU-minutes at 2^24),
        or with every_pair from visiting every pair.
    no_lines: Make no record lines: only the census of --histogram and --profile, counted apart
        (here of histogram=, profile= or census=True).
    output: FILE (a path). Write the record lines to FILE too, the command line's bytes,
        replacing FILE only when the run succeeds.
    histogram: FILE. Write to FILE how many values hold each count of fractions (a census).
    profile: FILE. Write to FILE the fractions, values and highest count of each of 128
        stretches per binade (a census).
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
    arguments = []
    if limit is not None:
        arguments.append("--limit=" + _integer("limit", limit))
    arguments.append("--format=" + _text("format", format))
    arguments.append("--rounding=" + _text("rounding", rounding))
    if threads is not None:
        arguments.append("--threads=" + _integer("threads", threads))
    if every_pair:
        arguments.append("--every-pair")
    if summary:
        arguments.append("--summary")
    for name, path in (("output", output), ("histogram", histogram), ("profile", profile),
                       ("checkpoint", checkpoint)):
        if path is not None:
            arguments.append(f"--{name}=" + _text(name, path))
    if checkpoint_every is not None:
        arguments.append("--checkpoint-every=" + _integer("checkpoint_every", checkpoint_every))
    if progress is True:
        on_progress = _progress_bar()
    elif progress is False or progress is None:
        on_progress = None
    elif callable(progress):
        on_progress = progress
    else:
        raise TypeError(f"progress takes a bool or a callable, not {type(progress).__name__}")
    census_alone = False
    if no_lines:
        if histogram is not None or profile is not None:
            arguments.append("--no-lines")
        elif not census:
            raise ValueError("no_lines needs census=True, histogram or profile: it makes only their census")
        else:
            # The command line's --no-lines needs a census file; without one the run is told directly.
            census_alone = True
            for name, given in (("output", output), ("every_pair", every_pair), ("summary", summary),
                                ("checkpoint", checkpoint)):
                if given:
                    raise ValueError("no_lines makes no record lines and keeps no checkpoint (the census is "
                                     f"counted again when stopped), so it takes no {name}")
    try:
        return _core.sweep(arguments, bool(census), census_alone, on_progress)
    except OSError as error:
        raise OSError(error.errno, _option_words(error.strerror), error.filename) from None
    except (ValueError, MemoryError) as error:
        raise type(error)(_option_words(str(error))) from None


def _census(limit, keywords) -> Run:
    """A run that takes the census: without record lines unless a keyword needs them."""
    lines_wanted = any(keywords.get(name) for name in ("output", "every_pair", "summary", "checkpoint"))
    keywords.setdefault("no_lines", not lines_wanted)
    return sweep(limit, census=True, **keywords)


def histogram(limit: Optional[int] = None, **keywords) -> Histogram:
    """How many values hold each count: arrays k and values (uint64), k ascending.

    Counted apart from the walk, with no record lines made; takes sweep()'s keywords.
    """
    return _census(limit, keywords).histogram


def profile(limit: Optional[int] = None, **keywords) -> Profile:
    """The number line in 128 stretches per binade: arrays first, last (the stretch's first and
    last value, float64), fractions, values and highest (uint64).

    Counted apart from the walk, with no record lines made; takes sweep()'s keywords.
    """
    return _census(limit, keywords).profile


def value(x: Union[float, str], limit: Optional[int] = None, format: str = "binary32",
          rounding: str = "nearest-even") -> Value:
    """The fractions on one value at the bound, counted apart from the walk in milliseconds: how
    many, and the first and the last in walk order.

    x: a value of the format: a number that is one, or that is its shortest decimal as the
        program prints it (1.0000101 for binary32's 0x1.0000aap+0), or a text as --value takes
        it, decimal or hexadecimal ("0x1.0000aap+0"), naming the value exactly. A number between
        two values is a ValueError that names both.
    limit, format, rounding: as in sweep().
    """
    arguments = []
    if limit is not None:
        arguments.append("--limit=" + _integer("limit", limit))
    arguments += ["--format=" + _text("format", format), "--rounding=" + _text("rounding", rounding)]
    if isinstance(x, str):
        text, number = x, None
    elif isinstance(x, (int, float, np.floating, np.integer)) and not isinstance(x, bool):
        text, number = repr(float(x)), float(x)
    else:
        raise TypeError(f"value takes a number or a str, not {type(x).__name__}")
    try:
        return Value(**_core.value(arguments, text, number))
    except ValueError as error:
        raise ValueError(_option_words(str(error))) from None


def formats() -> list:
    """Every format, as --list-formats lists them, the named ones first: for each a dict of its
    name (as format= takes it), exponent_bits (X of eXmY), fraction_bits (Y), precision
    (significand bits, the leading one included: Y + 1), min_exponent (the smallest normal value
    is 2^min_exponent), max_exponent (the largest finite value lies in the binade of
    2^max_exponent), largest_finite, infinities (whether it encodes them), max_limit (the
    largest bound N) and default_limit (the bound of a run that names none)."""
    return _core.formats()
