#!/usr/bin/env bash
# Times collision_sweep_mpi against collision_sweep on the same cores, every row of a case in
# each run, interleaved: one rank with every core, three ranks with a third each, and one rank per
# core, all sharing the machine's memory as ranks of one machine do; then three ranks with a table
# each (COLLISION_SWEEP_MPI_SHARE_MEMORY=0), as ranks on three machines have them, whose rounds
# carry every change. Every program writes its lines with --output, so that mpirun's slow
# forwarding of standard output (timed apart, for the record) is out of every row. Prints min,
# median, the ratio of medians to the plain program as timed, and less mpirun's and MPI's own
# start-up and end: each run less its own (from the launch to MPI_Init's return at its last rank,
# and rank 0's MPI_Finalize, as the program's clock shows them; then mpirun's exit, the median of
# `collision_sweep_mpi --version` runs at the same rank count, timed in every run of the case
# between its rows), the median of those over the plain program's median. The whole start-up of
# such --version runs is shown beside the one timed in the runs: subtracted from the rows, its
# medians moved the ratios from bench to bench by more than the rows differ by. The timed runs
# write their lines into a pipe that this script reads, and their CRC-32 and length are compared
# with those of an untimed run of the plain program per case, which writes a file. Lines written
# to a file (over a gigabyte in bfloat16) are the same work in every row, and their noise was
# larger than what the rows differ by: on a shared disk from its writeback, and in /dev/shm from
# the pages of memory (in a virtual machine, pages left free for a few seconds are given back to
# the host, and the first write to each costs again: the same gigabyte took 0.5 or 2.7 s).
# Then what the team saw: rounds, rounds per second, bytes into rank 0 per round, bytes sent by
# all ranks per run, table entries received per owner of a table (in copies of the table), slices
# per deal,
# and rank 0's planning.
# Every run's lines are compared with the plain program's, by their CRC-32 and length (the
# tests compare the bytes).
#
# Usage: bench/mpi_scaling.sh [--runs N] [--cpus LIST] [--with-2-24] [--only CASE] [--against DIR]
#   --runs N      runs of each row (default 5)
#   --cpus LIST   the cores for every row, as taskset takes them (default: this shell's own)
#   --with-2-24   also binary32 at N = 2^24 (long: run it once the pruning makes it short)
#   --only CASE   one case alone, "FORMAT LIMIT" (say "bfloat16 150000")
#   --against DIR another build (say of an earlier commit) whose collision_sweep_mpi runs every
#                 MPI row as well, interleaved with this build's in the same runs
# Environment: BUILD_DIR, a Release build to use as it is (default: build-bench, configured and
# built here). Markdown on stdout, progress on stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=5
cpus=$(taskset -pc $$ | sed 's/.*: //')
cases=("binary32 1000000" "binary32 4000000" "bfloat16 150000")
against=
while [[ $# -gt 0 ]]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --with-2-24) cases+=("binary32 16777216"); shift ;;
    --only) cases=("$2"); shift 2 ;;
    --against) against=$2; shift 2 ;;
    *) echo "mpi_scaling.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

build=${BUILD_DIR:-build-bench}
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
  cmake --build "$build" -j "$(nproc)" --target collision_sweep collision_sweep_mpi >&2
fi
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
exec python3 - "$build" "$cpus" "$runs" "$against" "${cases[@]}" <<'PY'
import atexit, fcntl, io, os, re, shutil, statistics, subprocess, sys, tempfile, threading, time, zlib

build, cpus, runs, against, cases = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
sweep = f"{build}/apps/collision_sweep"
sweep_mpi = f"{build}/mpi/collision_sweep_mpi"
cores = 0
for part in cpus.split(","):
    low, _, high = part.partition("-")
    cores += int(high or low) - int(low) + 1
third = max(1, cores // 3)
layouts = [(1, cores), (3, third), (cores, 1)]
pinned = ["taskset", "-c", cpus]

def mpirun(ranks, arguments, program=sweep_mpi):
    return pinned + ["mpirun", "-q", "--oversubscribe", "--bind-to", "none", "-np", str(ranks), program] + arguments

def timed(command, environment=None):
    """Wall seconds, standard output, standard error, and the wall clock at the launch."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        launched = time.time()
        began = time.perf_counter()
        subprocess.run(command, stdout=out, stderr=err, check=True, env=environment)
        seconds = time.perf_counter() - began
        out.seek(0)
        err.seek(0)
        return seconds, out.read(), err.read().decode(), launched

def lines_sum(read):
    """The CRC-32 and the length of the bytes that read(buffer) puts in buffer, until it gives 0."""
    crc, length = 0, 0
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    while (got := read(buffer)) > 0:
        crc = zlib.crc32(view[:got], crc)
        length += got
    return crc, length

def timed_lines(command, environment=None):
    """As timed, the program writing its lines into lines_pipe: returns, in place of stdout, their
    CRC-32 and length, as a thread here reads them."""
    summed = []
    def read_pipe():
        descriptor = os.open(lines_pipe, os.O_RDONLY)
        try:
            # A pipe of 1 MiB, not 64 KiB: the program and this thread take turns far less often.
            fcntl.fcntl(descriptor, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
        except OSError:
            pass
        with os.fdopen(descriptor, "rb", buffering=0) as pipe:
            summed.append(lines_sum(pipe.readinto))
    reader = threading.Thread(target=read_pipe)
    reader.start()
    try:
        seconds, out, err, launched = timed(command + ["--output", lines_pipe], environment)
    finally:
        # A program that never opened the pipe leaves the reader waiting for a writer: one comes and goes.
        try:
            os.close(os.open(lines_pipe, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        reader.join()
    if out:
        sys.exit(f"mpi_scaling.sh: {command[0]} printed on standard output with --output")
    return seconds, summed[0], err, launched

def mpi_clock(err):
    """The wall clock when MPI_Init returned at the last rank, and when MPI_Finalize began and
    ended at rank 0."""
    found = re.search(r"mpi clock: last init ended at ([0-9.]+), finalize began at ([0-9.]+), "
                      r"finalize ended at ([0-9.]+)", err)
    if not found:
        sys.exit("mpi_scaling.sh: collision_sweep_mpi did not print its clock")
    return tuple(float(g) for g in found.groups())

def field(line, name):
    found = re.search(re.escape(name) + r" ([0-9.]+)", line)
    return float(found.group(1)) if found else 0.0

figures_env = dict(os.environ, COLLISION_SWEEP_MPI_FIGURES="1")
own_tables_env = dict(figures_env, COLLISION_SWEEP_MPI_SHARE_MEMORY="0")
in_memory = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
lines_dir = tempfile.mkdtemp(dir=in_memory)
lines_path = os.path.join(lines_dir, "lines.txt")
lines_pipe = os.path.join(lines_dir, "lines.pipe")
os.mkfifo(lines_pipe)
# Gone however the script ends, short of being killed: in /dev/shm the lines hold memory.
atexit.register(shutil.rmtree, lines_dir, True)

uname = os.uname()
model = ""
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        model = line.split(":", 1)[1].strip()
        break
commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
print(f"Machine: {os.cpu_count()} hardware threads ({model}); every row on cores {cpus} ({cores} cores); "
      f"{runs} runs each, interleaved; commit {commit}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
      f"lines written to a pipe, a reference file in {in_memory or 'a temporary directory'}")
print()
print("| case | program | ranks × threads | min s | median s | ratio | less start-up "
      "| rounds | rounds/s | bytes/round (rank 0 in) | bytes/run (all ranks out) | copies of the table into an owner "
      "| slices/deal | planning s |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for case in cases:
    number_format, limit = case.split()
    arguments = ["--format", number_format, "--limit", limit]
    rows = [("collision_sweep", f"1 × {cores}", pinned + [sweep] + arguments + ["--threads", str(cores)], 0, None)]
    for ranks, threads in layouts:
        rows.append(("collision_sweep_mpi", f"{ranks} × {threads}", mpirun(ranks, arguments + ["--threads", str(threads)]),
                     ranks, figures_env))
    rows.append(("collision_sweep_mpi, a table each", f"3 × {third}",
                 mpirun(3, arguments + ["--threads", str(third)]), 3, own_tables_env))
    if against:
        other = f"{against}/mpi/collision_sweep_mpi"
        for ranks, threads in layouts:
            rows.append((f"{against}: collision_sweep_mpi", f"{ranks} × {threads}",
                         mpirun(ranks, arguments + ["--threads", str(threads)], other), ranks, figures_env))
        rows.append((f"{against}: collision_sweep_mpi, a table each", f"3 × {third}",
                     mpirun(3, arguments + ["--threads", str(third)], other), 3, own_tables_env))
    times = [[] for _ in rows]
    figures = [[] for _ in rows]
    # mpirun's own start-up and MPI's, per rank count: the same program doing nothing, timed in
    # every run, so that it follows the machine's speed as the rows do; and of it, the time from
    # MPI_Finalize's end at rank 0 to mpirun's exit, which a run's own clock cannot show.
    startup_times = {ranks: [] for ranks, _ in layouts}
    exit_times = {ranks: [] for ranks, _ in layouts}
    # Per row, each run's launch to MPI_Init's end at its last rank, plus rank 0's MPI_Finalize.
    startup_in_run = [[] for _ in rows]
    # The lines, from an untimed run of the plain program that writes them to a file.
    subprocess.run(rows[0][2] + ["--output", lines_path], check=True)
    with open(lines_path, "rb") as lines:
        expected = lines.read()
    expected_sum = lines_sum(io.BytesIO(expected).readinto)
    os.remove(lines_path)
    highest = int(expected.rsplit(maxsplit=3)[-3]) if expected else 1
    for run in range(runs):
        for ranks, _ in layouts:
            seconds, _, err, launched = timed(mpirun(ranks, ["--version"]), figures_env)
            startup_times[ranks].append(seconds)
            exit_times[ranks].append(launched + seconds - mpi_clock(err)[2])
        # Each run starts from another row, so that no row always follows the same one.
        for n in range(len(rows)):
            index = (n + run) % len(rows)
            name, shape, command, ranks, environment = rows[index]
            print(f"{case}, run {run + 1}: {name} {shape}", file=sys.stderr)
            seconds, out, err, launched = timed_lines(command, environment)
            if ranks:
                init_ended, finalize_began, finalize_ended = mpi_clock(err)
                startup_in_run[index].append(init_ended - launched + finalize_ended - finalize_began)
            if out != expected_sum:
                sys.exit(f"mpi_scaling.sh: {name} {shape} printed other lines for {case}")
            times[index].append(seconds)
            lines = [l for l in err.splitlines() if l.startswith("team figures:")]
            if lines:
                lead = next(l for l in lines if l.startswith("team figures: rank 0 "))
                owners = [l for l in lines if "shares table no" in l or l.startswith("team figures: rank 0 ")]
                received = max(field(l, "entries received") for l in owners) if len(owners) > 1 else 0
                figures[index].append((field(lead, "rounds"), field(lead, "rounds per second"),
                                       field(lead, "bytes received per round"),
                                       sum(field(l, "bytes sent per run") for l in lines),
                                       received / highest,
                                       field(lead, "slices per message"), field(lead, "planning")))
    base = statistics.median(times[0])
    startup = {ranks: statistics.median(t) for ranks, t in startup_times.items()}
    mpirun_exit = {ranks: statistics.median(t) for ranks, t in exit_times.items()}
    # mpirun's forwarding of the lines, had rank 0 printed them: timed apart, for the record.
    with tempfile.NamedTemporaryFile() as lines_file:
        lines_file.write(expected)
        lines_file.flush()
        # Once: at large bounds it takes longer than every row of the case.
        forwarding = max(0.0, timed(pinned + ["mpirun", "-q", "-np", "1", "cat", lines_file.name])[0] - startup[1])
    in_run = {}
    for (name, shape, _, ranks, _), t, f, s in zip(rows, times, figures, startup_in_run):
        median = statistics.median(t)
        cells = [case, name, shape, f"{min(t):.3f}", f"{median:.3f}", f"{median / base:.3f}"]
        if ranks:
            # Each run less its own start-up, then the median of those.
            in_run.setdefault(ranks, []).extend(x + mpirun_exit[ranks] for x in s)
            less = [seconds - x - mpirun_exit[ranks] for seconds, x in zip(t, s)]
            cells.append(f"{statistics.median(less) / base:.3f}")
            med = [statistics.median(x[k] for x in f) for k in range(7)]
            cells += [f"{med[0]:.0f}", f"{med[1]:.0f}", f"{med[2]:.0f}", f"{med[3]:.0f}", f"{med[4]:.2f}",
                      f"{med[5]:.1f}", f"{med[6]:.3f}"]
        else:
            cells += [""] * 8
        print("| " + " | ".join(cells) + " |")
    print(f"| {case} | start-up, median s: mpirun with collision_sweep_mpi --version; timed in the runs | "
          + ", ".join(f"-np {r}: {startup[r]:.3f}; {statistics.median(in_run[r]):.3f}" for r, _ in layouts)
          + " | | | | | | | | | | | |")
    if expected:
        print(f"| {case} | table, output | highest count {highest}: {8 * highest} bytes; {len(expected)} bytes "
              f"of lines, which mpirun would forward from standard output in {forwarding:.3f} s "
              f"| | | | | | | | | | | |")
    sys.stdout.flush()
PY
