#!/usr/bin/env python3
"""Picks the few inputs of a fuzz run that a corpus should keep.

libFuzzer's merge keeps every input with a new feature, hundreds after a
long run. This reads the control file of such a merge and picks greedily:
each time the input that adds the most coverage edges to what the corpus
and the earlier picks reach, the smaller one on a tie, until K are picked
or none adds an edge.

  cp -r tests/fuzz/corpus/config /tmp/seeds
  build-fuzz/tests/fuzz/fuzz_config -merge=1 -merge_control_file=/tmp/ctl /tmp/seeds RUN_DIR
  tests/fuzz/pick_inputs.py /tmp/ctl 30 /tmp/picked
  build-fuzz/tests/fuzz/fuzz_config -merge=1 tests/fuzz/corpus/config /tmp/picked
"""
import os
import shutil
import sys


def main(control, count, dest):
    lines = open(control).read().split("\n")
    total, first = int(lines[0]), int(lines[1])
    files = lines[2:2 + total]
    edges, sizes = {}, {}
    for line in lines[2 + total:]:
        words = line.split()
        if not words:
            continue
        if words[0] == "STARTED":
            sizes[int(words[1])] = int(words[2])
        elif words[0] == "COV":
            edges[int(words[1])] = set(map(int, words[2:]))
    reached = set().union(*(edges.get(i, set()) for i in range(first)))
    candidates = {i: edges.get(i, set()) for i in range(first, total)}
    os.makedirs(dest, exist_ok=True)
    picked = 0
    while picked < count and candidates:
        best = max(candidates, key=lambda i: (len(candidates[i] - reached), -sizes.get(i, 0)))
        gain = len(candidates[best] - reached)
        if gain == 0:
            break
        reached |= candidates.pop(best)
        shutil.copy(files[best], dest)
        picked += 1
        print(f"{os.path.basename(files[best])}: {gain} new edges, {sizes.get(best, 0)} bytes")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
