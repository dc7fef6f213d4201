#!/usr/bin/env python3
"""Where one big file's time goes: reads the --trace files of bench/run's trace@PROFILE
cases (PROFILE-RUN.tsv, and PROFILE-RUN.wall with the run's wall time in ms) and prints, for
each round trip, every run and the medians of its phases in milliseconds.

Columns, each from the start of the program's trace (opened before the list is fetched):
  answer    the file's first answer (its request's time in brackets); none when the file
            went to ranges before asking for it whole (the list showed a far server)
  ranges    the ranges start (the connections in brackets)
  first     the first byte on disk
  last      the last byte on disk
  order     time the writer waited for the next bytes in order, of last - first
  flush     the file's own flush after its last byte
  hash      wait for the checksum after the flush (the hash runs beside the transfer)
  verified  the file is known to be right
  run-flush the flush of the folder before success
  wall      the whole program, list fetch and start-up included
  MB/s      the file's size over last - first
"""
import os
import re
import statistics
import sys


def read_run(path):
    phases = {}
    size = 0
    for line in open(path):
        ms, index, phase, nbytes, value = line.rstrip("\n").split("\t")
        key = (int(index), phase)
        phases.setdefault(key, (float(ms), int(nbytes), int(value)))
        if phase == "begin" and int(index) == 0:
            size = int(value)
    return phases, size


def main(folder):
    runs = {}
    for name in sorted(os.listdir(folder)):
        m = re.match(r"(\w+)-(\d+)\.tsv$", name)
        if m:
            runs.setdefault(m.group(1), []).append(os.path.join(folder, name))
    cols = ["answer", "ranges", "first", "last", "order", "flush", "hash", "verified",
            "run-flush", "wall", "MB/s"]
    print("\n## One big file, phase by phase (ms from the start of the trace)\n")
    print("| round trip | run | " + " | ".join(cols) + " |")
    print("|---|---|" + "---:|" * len(cols))
    for profile in sorted(runs, key=lambda p: int(re.sub(r"\D", "", p) or 0)):
        rows = []
        for path in sorted(runs[profile], key=lambda p: int(re.findall(r"-(\d+)\.tsv", p)[0])):
            ph, size = read_run(path)
            get = lambda phase: ph.get((0, phase))
            answer, first, last = get("answer"), get("first-byte"), get("last-byte")
            ranges, flushed, hashed = get("ranges"), get("flushed"), get("hashed")
            verified, run_flush = get("verified"), ph.get((-1, "run-flushed"))
            wall_path = path[:-4] + ".wall"
            wall = float(open(wall_path).read()) if os.path.exists(wall_path) else None
            if not (first and last and verified and run_flush):
                print("| %s | %s | incomplete trace |" % (profile, os.path.basename(path)))
                continue
            span = max(last[0] - first[0], 1e-3)
            row = {
                "answer": answer[0] if answer else None,
                "answer_req": answer[2] if answer else 0,
                "ranges": ranges[0] if ranges else None,
                "ranges_n": ranges[2] if ranges else 0,
                "first": first[0], "last": last[0], "order": last[2],
                "flush": flushed[2] if flushed else 0,
                "hash": hashed[2] if hashed else 0,
                "verified": verified[0], "run-flush": run_flush[0], "wall": wall,
                "MB/s": size / 1e6 / (span / 1000),
            }
            rows.append(row)
            print("| %s | %s | %s |" % (profile, len(rows), " | ".join(cell(row, c) for c in cols)))
        if rows:
            med = {}
            for c in ["answer", "answer_req", "ranges", "ranges_n", "first", "last", "order",
                      "flush", "hash", "verified", "run-flush", "wall", "MB/s"]:
                vals = [r[c] for r in rows if r[c] is not None]
                med[c] = statistics.median(vals) if vals else None
            print("| %s | **median** | %s |" % (profile, " | ".join(cell(med, c) for c in cols)))


def cell(row, col):
    v = row[col]
    if v is None:
        return "–"
    if col == "answer":
        return "%.0f (%.0f)" % (v, row["answer_req"])
    if col == "ranges":
        return "%.0f (%d)" % (v, row["ranges_n"])
    if col == "MB/s":
        return "%.0f" % v
    return "%.0f" % v


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/qb-bench/results/trace")
