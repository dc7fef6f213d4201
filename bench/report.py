#!/usr/bin/env python3
"""Prints bench/run's tables from its results folder: python3 bench/report.py RESULTS WORK."""
import json
import math
import os
import statistics
import sys

res, work = sys.argv[1], sys.argv[2]


def median_of(path):
    with open(path) as f:
        return statistics.median(json.load(f)["results"][0]["times"])


def peak_rss_mib(path):
    try:
        with open(path) as f:
            values = [int(line) for line in f.read().split() if line.isdigit()]
        return max(values) / 1024 if values else math.nan
    except OSError:
        return math.nan


def load(name):
    return median_of(os.path.join(res, name + ".json")), peak_rss_mib(os.path.join(res, name + ".rss"))


def have(names):
    return all(os.path.exists(os.path.join(res, n + ".json")) for n in names)


# Cases on loopback, no delay: one table, as before.
groups = [
    ("1 GiB fresh download", "big", ["pieces", "curl", "curlsync", "wget", "aria2"], "curl"),
    ("2,000 x 64 KiB fresh download", "small", ["curl", "wget", "aria2"], "curl"),
    ("verify 1 GiB already complete", "verify", ["pieces", "md5sum"], "md5sum"),
    ("resume 1 GiB after half cut", "resume", ["curl", "wget", "aria2"], "curl"),
    ("1 GiB with 16 bytes changed", "repair", ["plain", "zsync", "meta4", "md5sum"], "md5sum"),
    ("1 GiB to a release with 5 % of its pieces changed", "update", ["zsync", "meta4", "md5sum"], "md5sum"),
    ("1 GiB cut to 60 %, 16 bytes changed", "cut", ["plain", "zsync", "meta4", "md5sum"], "md5sum"),
    ("verify game mix already complete", "verify-game", ["md5sum"], "md5sum"),
    ("30 small files from python3 -m http.server", "smallhost", ["jobs1"], "jobs1"),
]
# A group is shown when ours and its reference were measured; other peers where they were.
present = [g for g in groups if have([g[1] + "-qb", g[1] + "-" + g[3]])]
if present:
    print("| case | tool | median s | vs %s | peak RSS MiB |" % "reference")
    print("|---|---|---:|---:|---:|")
    names = {"curlsync": "curl + sync", "jobs1": "quellbridger-cli --jobs 1",
             "pieces": "quellbridger-cli, list with 1 MiB pieces",
             "plain": "quellbridger-cli, plain list (fetched again)",
             "zsync": "zsync, 64 KiB blocks", "meta4": "aria2c -V, metalink of the 1 MiB pieces"}
    for title, key, peers, ref in present:
        rows = [("quellbridger-cli", load(key + "-qb"))]
        if have([key + "-qbb"]):
            rows.append(("quellbridger-cli B", load(key + "-qbb")))
        rows += [(names.get(p, p), load(key + "-" + p)) for p in peers if have([key + "-" + p])]
        reft = load(key + "-" + ref)[0]
        for tool, (t, rss) in rows:
            print("| %s | %s | %.2f | %.2fx %s | %.1f |" % (title, tool, t, t / reft, ref, rss))
    print()

for text in ("versions.txt", "proxycheck.txt", "ceiling.txt"):
    path = os.path.join(res, text)
    if os.path.exists(path):
        with open(path) as f:
            print(f.read().rstrip())
        print()

# Round trips through the proxy.
rtt_dir = os.path.join(res, "rtt")
ceiling = {}
try:
    with open(os.path.join(res, "ceiling.env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            ceiling[key] = float(value)
except OSError:
    pass

try:
    with open(os.path.join(res, "big-mib.txt")) as f:
        big_mib = int(f.read().strip())
except (OSError, ValueError):
    big_mib = 1024
corpora = [
    ("small", "2,000 x 64 KiB"),
    ("game", "game mix (300 files, 1 KiB to 64 MiB, 400 MiB)"),
    ("big", "one %s file" % ("1 GiB" if big_mib == 1024 else "%d MiB" % big_mib)),
]
profiles = [
    ("0", "0 ms", 0.0, None),
    ("20", "20 ms", 0.020, None),
    ("60", "60 ms", 0.060, None),
    ("60cap", "60 ms, 20 MB/s a connection, 100 MB/s in all", 0.060, 100e6),
    ("60tls", "60 ms, https (HTTP/2 offered)", 0.060, None),
]
try:
    with open(os.path.join(res, "jobs.txt")) as f:
        jobs = f.read().strip()
except OSError:
    jobs = "N"
tools = [
    ("qb", "quellbridger-cli"),
    ("qb-b", "quellbridger-cli B"),
    ("curl-k", "curl -K (one connection)"),
    ("curl-par", "curl --parallel --parallel-max %s" % jobs),
    ("aria2-j", "aria2c -j%s" % jobs),
    ("aria2-x8", "aria2c -x8 -s8"),
    ("aria2-x16", "aria2c -x16 -s16"),
    ("curl-par-sync", "curl --parallel-max %s, then sync" % jobs),
    ("aria2-j-sync", "aria2c -j%s, then sync" % jobs),
    ("aria2-x8-sync", "aria2c -x8 -s8, then sync"),
    ("aria2-x16-sync", "aria2c -x16 -s16, then sync"),
    ("curl-par-verify", "curl --parallel-max %s, sync, md5sum" % jobs),
    ("aria2-j-verify", "aria2c -j%s, sync, md5sum" % jobs),
    ("aria2-x8-verify", "aria2c -x8 -s8, sync, md5sum"),
    ("aria2-x16-verify", "aria2c -x16 -s16, sync, md5sum"),
]
# The peers as they are, which leave the data in the page cache, and the same peers followed
# by sync, which put it on disk before they end, as quellbridger-cli does before it reports
# success. curl -K has no sync variant: it is one connection, not a like-for-like peer.
peers_plain = ("curl-k", "curl-par", "aria2-j", "aria2-x8", "aria2-x16")
peers_sync = ("curl-par-sync", "aria2-j-sync", "aria2-x8-sync", "aria2-x16-sync")
# And followed by md5sum over what they wrote: the whole job, fetched, on disk and checked.
peers_verify = ("curl-par-verify", "aria2-j-verify", "aria2-x8-verify", "aria2-x16-verify")
short = {"curl-k": "curl -K", "curl-par": "curl --parallel", "aria2-j": "aria2c -j%s" % jobs,
         "aria2-x8": "aria2c -x8", "aria2-x16": "aria2c -x16",
         "curl-par-sync": "curl --parallel + sync", "aria2-j-sync": "aria2c -j%s + sync" % jobs,
         "aria2-x8-sync": "aria2c -x8 + sync", "aria2-x16-sync": "aria2c -x16 + sync",
         "curl-par-verify": "curl --parallel + sync + md5sum",
         "aria2-j-verify": "aria2c -j%s + sync + md5sum" % jobs,
         "aria2-x8-verify": "aria2c -x8 + sync + md5sum",
         "aria2-x16-verify": "aria2c -x16 + sync + md5sum"}


def cell_time(case, tool):
    """Median seconds, None when not measured, or the string 'failed'."""
    base = os.path.join(rtt_dir, case, tool)
    if os.path.exists(base + ".failed"):
        return "failed"
    if os.path.exists(base + ".ok") and os.path.exists(base + ".json"):
        return median_of(base + ".json")
    return None


def floor_seconds(corpus, rtt, cap):
    # Bytes over the bandwidth plus three round trips (handshake, list, first request). The
    # bandwidth is the total cap, or else what the proxy itself carries on this machine.
    try:
        with open(os.path.join(work, corpus + "-size.txt")) as f:
            size = float(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return None
    bandwidth = cap
    if bandwidth is None:
        best = max(ceiling.get("proxy1", 0), ceiling.get("proxy8", 0))
        if best <= 0:
            return None
        bandwidth = best * 1e6
    return size / bandwidth + 3 * rtt


def best_of(times, among):
    found = [(v, t) for t, v in times.items() if t in among and isinstance(v, float)]
    return min(found) if found else (None, None)


def ratio(a, b):
    return "%.2fx" % (a / b) if isinstance(a, float) and b else "–"


rows = []
for corpus, corpus_title in corpora:
    for key, rtt_title, rtt, cap in profiles:
        case = corpus + "@" + key
        if not os.path.isdir(os.path.join(rtt_dir, case)):
            continue
        times = {t: cell_time(case, t) for t, _ in tools}
        if all(v is None for v in times.values()):
            continue
        rows.append((corpus_title, rtt_title, case, times, floor_seconds(corpus, rtt, cap)))

if rows:
    shown = [(t, title) for t, title in tools if any(r[3][t] is not None for r in rows)]
    print("Through bench/delay_proxy. Each cell: median s (x the best peer without sync, x the")
    print("physical floor). Peers at %s transfers at once, as quellbridger-cli." % jobs)
    print()
    print("| corpus | round trip | floor s | " + " | ".join(title for _, title in shown)
          + " | best peer | ours / best peer | best peer + sync | ours / best peer + sync"
          + " | best peer + sync + md5sum | ours / it | ours / floor | ours peak RSS MiB |")
    print("|---|---|---:|" + "---:|" * len(shown) + "---|---:|---|---:|---|---:|---:|---:|")
    for corpus_title, rtt_title, case, times, floor in rows:
        best, best_name = best_of(times, peers_plain)
        best_sync, best_sync_name = best_of(times, peers_sync)
        best_verify, best_verify_name = best_of(times, peers_verify)
        cells = []
        for tool, _ in shown:
            v = times[tool]
            if v is None:
                cells.append("–")
            elif v == "failed":
                cells.append("failed")
            else:
                cells.append("%.2f (%s, %s)" % (v, ratio(v, best), ratio(v, floor)))
        ours = times["qb"]
        rss = peak_rss_mib(os.path.join(rtt_dir, case, "qb.rss")) if isinstance(ours, float) else math.nan
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            corpus_title, rtt_title, "%.2f" % floor if floor else "–", " | ".join(cells),
            short.get(best_name, "–"), ratio(ours, best),
            short.get(best_sync_name, "–"), ratio(ours, best_sync),
            short.get(best_verify_name, "–"), ratio(ours, best_verify),
            ratio(ours, floor), "–" if math.isnan(rss) else "%.1f" % rss))
    print()

# quellbridger-cli against a second build of it (QB_CLI_B), where both were measured.
pairs = []
for title, key in (("1 GiB fresh download, loopback", "big"), ("2,000 x 64 KiB fresh download, loopback", "small")):
    if have([key + "-qb", key + "-qbb"]):
        pairs.append((title, load(key + "-qb"), load(key + "-qbb"),
                      len(json.load(open(os.path.join(res, key + "-qb.json")))["results"][0]["times"])))
for corpus_title, rtt_title, case, times, floor in rows:
    a, b = times["qb"], times["qb-b"]
    if isinstance(a, float) and isinstance(b, float):
        d = os.path.join(rtt_dir, case)
        pairs.append(("%s, %s" % (corpus_title, rtt_title),
                      (a, peak_rss_mib(os.path.join(d, "qb.rss"))),
                      (b, peak_rss_mib(os.path.join(d, "qb-b.rss"))),
                      len(json.load(open(os.path.join(d, "qb.json")))["results"][0]["times"])))
if pairs:
    print("quellbridger-cli (A) against quellbridger-cli B, runs taken in turns; median s.")
    print()
    print("| case | runs | A s | B s | A / B | A peak RSS MiB | B peak RSS MiB |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for title, (a, ra), (b, rb), n in pairs:
        print("| %s | %d | %.2f | %.2f | %.2fx | %.1f | %.1f |" % (title, n, a, b, a / b, ra, rb))
    print()

# Mirrors: the good address alone against the same with a second, bad one.
mirror_rows = []
for kind, tool, title in (("mirror-down", "qb-down", "with a mirror nothing listens on"),
                          ("mirror-wrong", "qb-wrong", "with a mirror serving wrong bytes")):
    for key, rtt_title in (("0", "0 ms"), ("20", "20 ms")):
        d = os.path.join(rtt_dir, kind + "@" + key)
        if not os.path.isdir(d):
            continue
        one, two = cell_time(kind + "@" + key, "qb-one"), cell_time(kind + "@" + key, tool)
        runs = []
        for t in ("qb-one", tool):
            try:
                with open(os.path.join(d, t + ".json")) as f:
                    runs.append(" ".join("%.2f" % x for x in sorted(json.load(f)["results"][0]["times"])))
            except OSError:
                runs.append("–")
        mirror_rows.append((kind + "@" + key, title, rtt_title, one, two, runs))
if mirror_rows:
    path = os.path.join(res, "mirrors.txt")
    if os.path.exists(path):
        with open(path) as f:
            print(f.read().rstrip())
        print()
    print("The game mix through bench/delay_proxy; every run exited 0 and left every file with the")
    print("list's MD5, or the cell reads failed.")
    print()
    print("| case | round trip | good mirror alone, s | %s | ratio | runs alone | runs with two |" % "two mirrors, s")
    print("|---|---|---:|---:|---:|---|---|")
    for case, title, rtt_title, one, two, runs in mirror_rows:
        fmt = lambda v: "%.2f" % v if isinstance(v, float) else (v or "–")
        print("| %s (%s) | %s | %s | %s | %s | %s | %s |" % (
            case, title, rtt_title, fmt(one), fmt(two), ratio(two, one), runs[0], runs[1]))
