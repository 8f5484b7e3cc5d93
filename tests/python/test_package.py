# The collision_sweep package against the data files and the command line's own output and files.
import ctypes
import fcntl
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import collision_sweep as cs
from conftest import DATA_DIR, PROGRAM, run_program


def lines_of(text: bytes):
    """The columns k, i, j of "count i j" lines, parsed apart from the package."""
    table = np.array([line.split() for line in text.decode().splitlines()], dtype=np.uint64)
    return table.reshape(-1, 3).T


def expect_lines(run, text: bytes):
    k, i, j = lines_of(text)
    assert len(run) == len(k) > 0
    np.testing.assert_array_equal(run.k, k)
    np.testing.assert_array_equal(run.i, i)
    np.testing.assert_array_equal(run.j, j)


# --- The record lines -----------------------------------------------------------------------

def test_default_run_is_the_data_file():
    with open(os.path.join(DATA_DIR, "binary32-100000.txt"), "rb") as f:
        expected = f.read()
    run = cs.sweep()
    assert run.complete and run.limit == 100000 and run.format == "binary32"
    expect_lines(run, expected)
    for array in (run.k, run.i, run.j):
        assert array.dtype == np.uint32


@pytest.mark.parametrize("keywords, arguments", [
    (dict(format="bfloat16", limit=2000), ["--format", "bfloat16", "--limit", "2000"]),
    (dict(format="bfloat16", limit=6000, threads=3), ["--format", "bfloat16", "--limit", "6000"]),
    (dict(format="binary16"), ["--format", "binary16"]),
    (dict(format="binary16", limit=3000, every_pair=True), ["--format", "binary16", "--limit", "3000"]),
    (dict(limit=20000, threads=1, every_pair=True), ["--limit", "20000"]),
    (dict(format="fp8-e4m3"), ["--format", "fp8-e4m3"]),
    (dict(format="e5m6", limit=3000), ["--format", "e5m6", "--limit", "3000"]),
    (dict(format="binary16", limit=1000, rounding="toward-zero"),
     ["--format", "binary16", "--limit", "1000", "--rounding", "toward-zero"]),
    (dict(format="bfloat16", limit=1000, rounding="upward", every_pair=True),
     ["--format", "bfloat16", "--limit", "1000", "--rounding", "upward"]),
])
def test_lines_equal_the_command_line(keywords, arguments, tmp_path):
    expected = run_program(*arguments)
    output = tmp_path / "lines.txt"
    run = cs.sweep(**keywords, output=output)
    expect_lines(run, expected)
    assert output.read_bytes() == expected


def test_bounds_without_lines_give_empty_arrays():
    run = cs.sweep(limit=4162)
    assert len(run) == 0
    assert run.i.shape == run.j.shape == run.k.shape == (0,)
    assert lines_of(run_program("--limit", "4162")).shape == (3, 0)


def test_summary_is_the_command_lines():
    done = subprocess.run([PROGRAM, "--limit", "20000", "--summary"], capture_output=True, timeout=300, check=True)
    told = dict(line.split(": ", 1) for line in done.stderr.decode().splitlines())
    figures = cs.sweep(limit=20000, summary=True).summary
    assert figures["format"] == told["format"] and str(figures["limit"]) == told["limit"]
    assert figures["rounding"] == told["rounding"]
    # Pruned, the pairs visited depend on how the threads met the slices: only N^2 is fixed.
    visited, of = told["pairs visited"].split(" of ")
    assert str(figures["pairs"]) == of and 0 < figures["pairs_visited"] <= figures["pairs"]
    for key in ("reduced fractions", "distinct quotients", "highest count"):
        assert str(figures[key.replace(" ", "_")]) == told[key]
    assert figures["quotient_text"] == told["quotient"]
    assert figures["quotient"].hex() == float.fromhex(told["quotient (hex)"]).hex()
    assert "%d/%d" % figures["first_fraction"] == told["first fraction"]
    assert "%d/%d" % figures["last_fraction"] == told["last fraction"]
    assert cs.sweep(limit=20000).summary is None


# --- The census ------------------------------------------------------------------------------

def census_files(arguments, folder):
    run_program(*arguments, "--histogram", "h.txt", "--profile", "p.txt", cwd=folder)
    return (folder / "h.txt").read_bytes(), (folder / "p.txt").read_bytes()


def columns(text: bytes, converters):
    rows = [line.split("\t") for line in text.decode().splitlines() if not line.startswith("#")]
    return [np.array([convert(row[n]) for row in rows]) for n, convert in enumerate(converters)]


@pytest.mark.parametrize("format, limit", [("binary32", 3000), ("bfloat16", 500), ("binary16", 2000)])
def test_census_arrays_equal_the_command_lines_files(format, limit, tmp_path):
    histogram_bytes, profile_bytes = census_files(["--format", format, "--limit", str(limit)], tmp_path)
    # A value's text reads back to it: binary32's as a float, the narrow formats' as a double.
    value = (lambda text: float(np.float32(text))) if format == "binary32" else float
    k, values = columns(histogram_bytes, [int, int])
    first, last, fractions, stretch_values, highest = columns(profile_bytes, [value, value, int, int, int])

    h = cs.histogram(limit=limit, format=format)
    np.testing.assert_array_equal(h.k, k)
    np.testing.assert_array_equal(h.values, values)
    p = cs.profile(limit=limit, format=format)
    np.testing.assert_array_equal(p.first, first)
    np.testing.assert_array_equal(p.last, last)
    np.testing.assert_array_equal(p.fractions, fractions)
    np.testing.assert_array_equal(p.values, stretch_values)
    np.testing.assert_array_equal(p.highest, highest)

    for no_lines in (False, True):
        run = cs.sweep(limit=limit, format=format, histogram=tmp_path / "h2.txt", profile=tmp_path / "p2.txt",
                       no_lines=no_lines)
        assert (tmp_path / "h2.txt").read_bytes() == histogram_bytes
        assert (tmp_path / "p2.txt").read_bytes() == profile_bytes
        np.testing.assert_array_equal(run.histogram.k, k)
        assert len(run) == 0 if no_lines else len(run) == len(lines_of(run_program("--format", format, "--limit", str(limit)))[0])
    # Visiting every pair gives the same census.
    np.testing.assert_array_equal(cs.histogram(limit=limit, format=format, every_pair=True).values, values)


def answer_of(lines: bytes):
    """What --value printed: the count, and the first and last fraction or None."""
    told = dict(line.split(" ", 1) for line in lines.decode().splitlines())
    pair = lambda text: None if text == "none" else tuple(int(n) for n in text.split())
    return int(told["fractions"].split()[0]), pair(told["first"]), pair(told["last"]), told["value"].split()[0]


@pytest.mark.parametrize("x, keywords, arguments", [
    ("0x1.0000aap+0", {}, ["--value", "0x1.0000aap+0"]),
    # A number that is the value's shortest decimal names it, as a float32 of it does.
    (1.0000101, {}, ["--value", "0x1.0000aap+0"]),
    (np.float32(1.0000101), {}, ["--value", "0x1.0000aap+0"]),
    (1 + 2**-23, {"limit": 2**24}, ["--limit", "16777216", "--value", "0x1.000002p+0"]),
    (1.125, {"format": "fp8-e4m3"}, ["--format", "fp8-e4m3", "--value", "1.125"]),
    (1, {"limit": 1000, "format": "binary16", "rounding": "toward-zero"},
     ["--limit", "1000", "--format", "binary16", "--rounding", "toward-zero", "--value", "1"]),
    (2.0**-100, {}, ["--value", "0x1p-100"]),
])
def test_value_is_the_command_lines_answer(x, keywords, arguments):
    count, first, last, text = answer_of(run_program(*arguments))
    got = cs.value(x, **keywords)
    assert (got.count, got.first, got.last, got.text) == (count, first, last, text)


# --- Errors ----------------------------------------------------------------------------------

held_locks = []  # open, so that their locks last until the test's end


def occupied_checkpoint(folder):
    """A checkpoint whose lock another holder has (flock locks an open file, not a process), as a
    second run on it would find."""
    path = folder / "held.state"
    lock = open(str(path) + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    held_locks.append(lock)
    return path


def not_a_checkpoint(folder):
    path = folder / "bad.state"
    path.write_bytes(b"not a checkpoint\n")
    return path


@pytest.mark.parametrize("keywords, error, message", [
    (dict(limit=0), ValueError, r"^limit 0 is out of range: limit takes an integer from 1 to 16777216"),
    (dict(limit=16777217), ValueError, r"^limit 16777217 is out of range"),
    (dict(limit=-5), ValueError, r"^limit -5 is out of range"),
    (dict(format="binary16", limit=65505), ValueError, r"^limit 65505 is out of range for binary16"),
    (dict(format="binary64"), ValueError, r"^format 'binary64' is not a format: format takes binary32, bfloat16"),
    (dict(rounding="sideways"), ValueError, r"^rounding 'sideways' is not a rounding direction"),
    (dict(format="e9m2"), ValueError, r"^format 'e9m2' is not a format"),
    (dict(threads=0), ValueError, r"^threads 0 is out of range: threads takes an integer from 1 to 1024$"),
    (dict(threads=1025), ValueError, r"^threads 1025 is out of range"),
    (dict(checkpoint_every=10), ValueError, r"^checkpoint_every needs checkpoint FILE$"),
    (dict(checkpoint="{tmp}/c", checkpoint_every=0), ValueError, r"^checkpoint_every 0 is out of range"),
    (dict(output="{tmp}/same", histogram="{tmp}/same"), ValueError, r"name the same file"),
    (dict(output=""), ValueError, r"^output needs a value: output takes a file name"),
    (dict(limit="100"), TypeError, r"^limit takes an integer, not str$"),
    (dict(limit=True), TypeError, r"^limit takes an integer, not a bool$"),
    (dict(limit=1.5), TypeError, r"^limit takes an integer, not float$"),
    (dict(format=32), TypeError, r"^format takes a str"),
    (dict(progress=3), TypeError, r"^progress takes a bool or a callable"),
    (dict(no_lines=True), ValueError, r"^no_lines needs census=True, histogram or profile"),
    (dict(no_lines=True, census=True, every_pair=True), ValueError, r"^no_lines makes no record lines .* takes no every_pair$"),
    (dict(no_lines=True, histogram="{tmp}/h.txt", summary=True), ValueError, r"^no_lines makes no record lines .* takes no summary$"),
    (dict(output="{tmp}/no/such/folder/lines.txt"), FileNotFoundError, r"cannot write {tmp}/no/such/folder/lines.txt"),
    (dict(limit=300, histogram="{tmp}/no/h.txt"), FileNotFoundError, r"cannot write {tmp}/no/h.txt"),
    (dict(limit=300, profile="{tmp}/no/p.txt"), FileNotFoundError, r"cannot write {tmp}/no/p.txt"),
    (dict(checkpoint="{tmp}/no/c.state"), FileNotFoundError, r"cannot write the checkpoint {tmp}/no/c.state"),
    (dict(checkpoint=occupied_checkpoint), BlockingIOError, r"held.state is in use by another run .*give another checkpoint:"),
    (dict(checkpoint=not_a_checkpoint), ValueError, r"bad.state"),
])
def test_errors(keywords, error, message, tmp_path):
    def made(value):
        if callable(value):
            return value(tmp_path)
        return value.format(tmp=tmp_path) if isinstance(value, str) else value
    keywords = {name: made(value) for name, value in keywords.items()}
    with pytest.raises(error, match=message.format(tmp=re.escape(str(tmp_path)))) as raised:
        cs.sweep(**keywords)
    if issubclass(error, OSError):
        named = next(value for value in keywords.values() if isinstance(value, (str, os.PathLike)))
        assert raised.value.filename == str(named)


@pytest.mark.parametrize("x, keywords, error, message", [
    ("abc", {}, ValueError, r"^value abc is not a number"),
    (1.00001001, {}, ValueError, r"^value 1.00001001 is not a binary32 value: it lies between 1.0000099 .* and 1.00001 "),
    (0.0, {}, ValueError, r"^value 0.0 is below the smallest positive binary32 value"),
    (1e40, {}, ValueError, r"^value 1e\+40 is above the largest finite binary32 value"),
    (1.5, {"limit": 0}, ValueError, r"^limit 0 is out of range"),
    (1.5, {"format": "binary8"}, ValueError, r"^format 'binary8' is not a format"),
    (True, {}, TypeError, r"^value takes a number or a str, not bool$"),
    ([1.5], {}, TypeError, r"^value takes a number or a str, not list$"),
])
def test_value_errors(x, keywords, error, message):
    with pytest.raises(error, match=message):
        cs.value(x, **keywords)


def test_out_of_memory_is_a_memory_error_with_the_hint():
    # The factor and record tables of 2^24 numerators (about 500 MB) cannot be had within 200 MB
    # more than the interpreter holds already: the run is refused before it starts, and says the
    # largest limit that fits.
    child = textwrap.dedent("""
        import resource, collision_sweep as cs
        with open("/proc/self/status") as f:
            held = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (held + 200 * 2**20, resource.RLIM_INFINITY))
        try:
            cs.sweep(limit=2**24, threads=1)
        except MemoryError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(r"cannot fit in memory: at limit 16777216 the run holds [0-9]+ record lines, [0-9.]+ MiB for "
                        r"them \(8 bytes a line\) and [0-9.]+ MiB for the factor table, more than the [0-9.]+ MiB this "
                        r"process may use \(the address-space limit \(ulimit -v\)\); the largest limit that fits is "
                        r"[0-9]+\n", done.stdout), done.stdout


# --- Stopping and resuming -------------------------------------------------------------------

def test_keyboard_interrupt_stops_the_run_and_its_checkpoint_resumes_to_the_same_bytes(tmp_path):
    state = tmp_path / "run.state"
    keywords = dict(limit=100000, every_pair=True, threads=2, checkpoint=state)
    timers = []

    def interrupt_once_under_way(share):
        # SIGINT from a thread of its own, as Ctrl-C comes from outside, once a tenth is done.
        if share >= 0.1 and not timers:
            timers.append(threading.Timer(0.0, os.kill, (os.getpid(), signal.SIGINT)))
            timers[0].start()

    with pytest.raises(KeyboardInterrupt) as raised:
        cs.sweep(**keywords, progress=interrupt_once_under_way)
    timers[0].join()
    assert any("state saved in" in note for note in getattr(raised.value, "__notes__", ["state saved in"]))
    assert state.exists() and not os.path.exists(str(state) + ".lock")

    output = tmp_path / "lines.txt"
    resumed = cs.sweep(**keywords, output=output)
    assert resumed.complete and 0 < resumed.slices_resumed < resumed.slices
    with open(os.path.join(DATA_DIR, "binary32-100000.txt"), "rb") as f:
        assert output.read_bytes() == f.read()


def test_an_exception_of_the_progress_callable_stops_the_run():
    class Enough(Exception):
        pass

    def stop_under_way(share):
        if share > 0:
            raise Enough

    with pytest.raises(Enough):
        cs.sweep(limit=100000, every_pair=True, threads=2, progress=stop_under_way)


def test_progress_shares_rise_to_one_and_the_bar_is_shown(capsys):
    shares = []
    cs.sweep(limit=50000, every_pair=True, threads=2, progress=shares.append)
    assert shares == sorted(shares) and shares[-1] == 1.0 and 0.0 <= shares[0]
    cs.sweep(limit=20000, progress=True)
    assert "100.0% done" in capsys.readouterr().err


def test_the_bar_is_tqdms_where_it_is_installed(monkeypatch):
    bars = []

    class recording_bar:
        def __init__(self, total, **keywords):
            self.total, self.n, self.closed = total, 0, False
            bars.append(self)

        def update(self, step):
            self.n += step

        def close(self):
            self.closed = True

    monkeypatch.setitem(sys.modules, "tqdm", type(sys)("tqdm"))
    sys.modules["tqdm"].tqdm = recording_bar
    cs.sweep(limit=50000, every_pair=True, threads=2, progress=True)
    assert len(bars) == 1 and bars[0].n == bars[0].total and bars[0].closed


def test_the_gil_is_released_while_the_sweep_runs():
    # A thread woken by the progress callable's first call needs the GIL to go on and set `ran`.
    # Python's switch interval is made longer than the sweep, so that the callable's own calls
    # never hand the GIL over: only the sweep's release of it between them lets the thread run.
    go, ran = threading.Event(), threading.Event()
    ran_by_the_last_call = []

    def wait_and_run():
        go.wait()
        ran.set()

    def watch(share):
        go.set()
        if share == 1.0:
            ran_by_the_last_call.append(ran.is_set())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    waiting = threading.Thread(target=wait_and_run)
    waiting.start()
    try:
        cs.sweep(limit=50000, every_pair=True, threads=2, progress=watch)
    finally:
        sys.setswitchinterval(interval)
        go.set()
        waiting.join()
    assert ran_by_the_last_call == [True]


# --- No copy ---------------------------------------------------------------------------------

def test_i_and_j_are_views_of_the_runs_table():
    run = cs.sweep(format="bfloat16", limit=6000)
    assert len(run) > 65536  # past one chunk of the table
    tracemalloc.start()
    i, j = run.i, run.j
    _, peak = tracemalloc.get_traced_memory()
    k = run.k
    _, peak_with_k = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    # NumPy tells tracemalloc of every array's data: k's shows, while i and j took none.
    assert peak < 4096 and peak_with_k >= 4 * len(run)
    for array in (i, j):
        assert array.base is run and not array.flags.owndata and not array.flags.writeable
        assert array.strides == (8,)
    # Both in the table's 8-byte entries, (i << 32) | j: side by side, i in the upper half.
    upper = 4 if sys.byteorder == "little" else -4
    assert i.ctypes.data - j.ctypes.data == upper
    assert run.i.ctypes.data == i.ctypes.data
    first_entry = ctypes.cast(min(i.ctypes.data, j.ctypes.data), ctypes.POINTER(ctypes.c_uint64))
    codes = np.ctypeslib.as_array(first_entry, shape=(len(run),))
    np.testing.assert_array_equal(codes >> np.uint64(32), i)
    np.testing.assert_array_equal(codes & np.uint64(0xFFFFFFFF), j)
    del run
    # The arrays keep the run, and its table, alive.
    assert int(i[-1]) > 0 and int(j[-1]) > 0


# --- The formats and the words of --help -----------------------------------------------------

def test_formats_are_the_ieee_parameters():
    # IEEE 754 binary32 and binary16, and bfloat16 (binary32's exponents, 8 significand bits);
    # binary16's largest bound is its largest finite value.
    expected = {("binary32", 24, -126, 2**24), ("bfloat16", 8, -126, 2**24), ("binary16", 11, -14, 65504)}
    got = {(f["name"], f["precision"], f["min_exponent"], f["max_limit"]) for f in cs.formats()}
    assert expected <= got


def test_formats_are_the_command_lines_list():
    listed = [line.split() for line in run_program("--list-formats").decode().splitlines()
              if not line.startswith("#")]
    table = cs.formats()
    assert len(table) == len(listed) > 3
    for row, (name, x, y, precision, smallest, largest, max_limit, default_limit) in zip(table, listed):
        assert (row["name"], row["exponent_bits"], row["fraction_bits"], row["precision"]) == \
            (name, int(x), int(y), int(precision))
        assert "2^%d" % row["min_exponent"] == smallest
        assert row["largest_finite"] == float(largest)
        assert (row["max_limit"], row["default_limit"]) == (int(max_limit), int(default_limit))


def help_descriptions():
    """Each option's description in --help, its lines joined."""
    text = run_program("--help").decode().split("Options:\n")[1].split("\n\n")[0]
    found = {}
    for match in re.finditer(r"^  --([a-z-]+) ?[A-Z]* +(.*(?:\n {20,}.*)*)", text, re.M):
        found[match.group(1)] = " ".join(match.group(2).split())
    return found


def test_docstrings_and_stub_say_what_help_says():
    descriptions = help_descriptions()
    stub = os.path.join(os.path.dirname(cs.__file__), "__init__.pyi")
    with open(stub) as f:
        stub_text = " ".join(f.read().split())
    doc = " ".join(cs.sweep.__doc__.split())
    for option in ("limit", "format", "rounding", "threads", "every-pair", "histogram", "profile", "checkpoint",
                   "checkpoint-every", "no-lines"):
        words = descriptions[option].replace(" (slow: see below)", "").replace("see --list-formats)", "see --list-formats")
        keyword = option.replace("-", "_")
        for text in (doc, stub_text):
            assert f"{keyword}: " in text
            assert words in text, (option, words)
