"""The worked example of docs/python.md: the record curve of binary32 beside the narrow formats,
and the profile along the number line, drawn with matplotlib from collision_sweep's arrays.

    PYTHONPATH=build/python python3 docs/python_example.py docs/pictures
"""

import sys

import matplotlib

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt
import numpy as np

import collision_sweep as cs

out = sys.argv[1] if len(sys.argv) > 1 else "."

# 1. The record curve: line n says that i[n]/j[n] is the first pair at which some value holds
#    k[n] fractions. A pruned sweep to 10^6 takes well under a second; the arrays are views of
#    the sweep's own table.
run = cs.sweep(limit=10**6)
fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
left.loglog(run.i, run.k, lw=0.8)
left.set(title=f"binary32, N = {run.limit:,}: {len(run):,} record lines",
         xlabel="numerator i of the record pair", ylabel="record count k")

# The same bound in every format, small enough for bfloat16 (whose lines are many).
for name, limit in (("binary32", 20000), ("binary16", 20000), ("bfloat16", 20000)):
    lines = cs.sweep(limit=limit, format=name)
    right.loglog(lines.i, lines.k, ".", ms=1.5, label=f"{name}: {len(lines):,} lines")
right.set(title="N = 20,000 in each format", xlabel="numerator i", ylabel="record count k")
right.legend(markerscale=6)
fig.tight_layout()
fig.savefig(f"{out}/python-record-curve.png", dpi=100)

# 2. The profile: 128 stretches per binade from 1/N to N, each with the fractions on it, the
#    values holding them and its highest count, counted apart from the walk (no record lines are
#    made for it), in about a CPU-second each here.
fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), sharex=True)
for name, limit in (("binary32", 30000), ("binary16", 65504)):
    p = cs.profile(limit=limit, format=name)
    h = cs.histogram(limit=limit, format=name)
    middle = np.sqrt(p.first * p.last)
    # NumPy on the histogram: the share of the values that hold more than one fraction.
    merged = h.values[h.k > 1].sum() / h.values.sum()
    label = f"{name}, N = {limit:,}: {100 * merged:.1f}% of the values hold more than one fraction"
    top.loglog(middle, p.highest, lw=0.8, label=label)
    held = p.values > 0
    bottom.loglog(middle[held], p.fractions[held] / p.values[held], lw=0.8)
top.set(title="highest count in each stretch of the number line", ylabel="highest count")
top.legend(loc="lower center")
bottom.set(title="fractions per value held, in each stretch", xlabel="value i/j", ylabel="fractions per value")
fig.tight_layout()
fig.savefig(f"{out}/python-profile.png", dpi=100)
print(f"wrote {out}/python-record-curve.png and {out}/python-profile.png")
