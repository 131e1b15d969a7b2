#!/usr/bin/env python3
"""Prints the table of ratios from one run of the benchmarks.

    report.py RESULTS_DIR

RESULTS_DIR holds zelk_bench.json and zelk_bench_internal.json (Google
Benchmark's JSON output, with repetitions; the median of each benchmark is
used), file_pipe.json and file_pipe_empty.json (one line each from
file_pipe), workers.json (bench/workers: N threads against N processes) and,
when valgrind was at hand, callgrind.json (instructions of one round trip).
Every ratio compares ours with a baseline measured in the same run, and is
oriented so that above 1 means ours is faster (or, for memory, reports the
difference in KiB). Beside each ratio, its spread: the lowest, median and
highest of the ratios of the repetitions taken pairwise (repetition i of ours
against repetition i of the baseline, which ran interleaved with it); a wide
spread says the machine was too noisy to decide. Exits 1 when a benchmark is
missing or reported an error, so that a broken harness cannot print a partial
table that looks complete. Standard library only.
"""
import json
import math
import os
import statistics
import sys


# Real times (ns) of every repetition of each benchmark, in repetition order.
repetitions = {}


def load_benchmarks(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    errors = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        # Prefer the median of the repetitions; fall back to a single run.
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        else:
            repetitions.setdefault(name, []).append(ns(b))
            if name not in runs:
                runs[name] = b
    return runs, errors


def spread(ratios):
    """lowest / median / highest of a list of ratios, as text."""
    if not ratios:
        return ""
    r = sorted(ratios)
    return f"{fmt_ratio(r[0])} / {fmt_ratio(statistics.median(r))} / {fmt_ratio(r[-1])}"


def pair_spread(ours_name, base_name, scale=1.0):
    """Spread of baseline/ours over repetitions taken pairwise."""
    o, b = repetitions.get(ours_name, []), repetitions.get(base_name, [])
    return spread([scale * bb / oo for oo, bb in zip(o, b) if oo > 0])


# Bytes of the large value in the codec benchmarks (bench_support.h kValueLen).
bench_value_len = 1000000


def ns(b):
    """Real time of one iteration in nanoseconds."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt_ratio(r):
    """Two decimals, rounded down, so that a ratio shown at a goal's value meets it."""
    return f"{math.floor(r * 100) / 100:.2f}"


def human_rate(bytes_per_second):
    return f"{bytes_per_second / 1e6:,.0f} MB/s"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    d = sys.argv[1]
    runs, errors = {}, {}
    for name in ("zelk_bench.json", "zelk_bench_internal.json"):
        r, e = load_benchmarks(os.path.join(d, name))
        runs.update(r)
        errors.update(e)

    rows = []  # (measure, ours, baseline, ratio, goal, met)
    missing = []

    def get(name):
        if name in runs:
            return runs[name]
        missing.append(name + (f" ({errors[name]})" if name in errors else ""))
        return None

    def throughput_row(measure, ours_name, base_name, base_label, goal=None, extra=""):
        o, b = get(ours_name), get(base_name)
        if o is None or b is None:
            rows.append((measure, "n/a", base_label, "n/a", "", goal[0] if goal else "", "n/a"))
            return
        ratio = ns(b) / ns(o)
        ours_txt = human_rate(o["bytes_per_second"]) if "bytes_per_second" in o else f"{ns(o):,.0f} ns"
        if "cycles_per_byte" in o and extra == "cpb":
            ours_txt += f", {o['cycles_per_byte']:.1f} c/B"
        base_txt = base_label + ": "
        base_txt += human_rate(b["bytes_per_second"]) if "bytes_per_second" in b else f"{ns(b):,.0f} ns"
        if "cycles_per_byte" in b and extra == "cpb":
            base_txt += f", {b['cycles_per_byte']:.1f} c/B"
        met = ""
        if goal:
            met = "yes" if ratio >= goal[1] else "NO"
        rows.append((measure, ours_txt, base_txt, fmt_ratio(ratio), pair_spread(ours_name, base_name),
                     goal[0] if goal else "", met))

    # Codec, plain.
    throughput_row("plain encode, 1,000,000-byte value", "Encode_Plain", "Baseline_BounceCopy",
                   "4 KiB bounce copy", (">= 0.95", 0.95))
    throughput_row("  the same vs that copy with the value 17 bytes in, as on the wire", "Encode_Plain",
                   "Baseline_BounceCopyShifted", "shifted bounce copy")
    # Decode of that value fed as a transport hands it over. One-byte chunks
    # have a goal in MB/s (one StreamInEx call per byte); the others against
    # a single memcpy of the value.
    o, b = get("Decode_Plain/chunk:1"), get("Baseline_Memcpy")
    if o is None or b is None:
        rows.append(("decode, 1-byte chunks", "n/a", "memcpy", "n/a", "", ">= 150 MB/s", "n/a"))
    else:
        rate = o["bytes_per_second"]
        rows.append(("decode, 1-byte chunks", f"{human_rate(rate)}, {ns(o) / bench_value_len:.1f} ns/call",
                     "memcpy: " + human_rate(b["bytes_per_second"]), fmt_ratio(ns(b) / ns(o)),
                     pair_spread("Decode_Plain/chunk:1", "Baseline_Memcpy"), ">= 150 MB/s",
                     "yes" if rate >= 150e6 else "NO"))
    for c, goal in ((64, 0.30), (1460, 0.75), (4096, 0.90)):
        throughput_row(f"decode, {c}-byte chunks", f"Decode_Plain/chunk:{c}", "Baseline_Memcpy", "memcpy",
                       (f">= {goal:.2f}", goal))
    throughput_row("decode, 65536-byte chunks", "Decode_Plain/chunk:65536", "Baseline_Memcpy", "memcpy")
    throughput_row("chunked decode vs msgpack unpacker (4096)", "Decode_Plain/chunk:4096",
                   "Peer_Msgpack_StreamUnpack/chunk:4096", "msgpack unpacker", ("> 1", 1.0))

    # The worked example.
    throughput_row("example decode, object kept, vs msgpack-c unpack", "Decode_Example", "Peer_Msgpack_Unpack",
                   "msgpack-c")
    throughput_row("example decode, object kept, vs protobuf parse (message kept)", "Decode_Example",
                   "Peer_Protobuf_Parse", "protobuf")
    throughput_row("example round trip, fresh objects (AllocParser per message), vs msgpack-c fresh",
                   "Example_RoundTrip", "Peer_Msgpack_RoundTrip", "msgpack-c", (">= 1.50", 1.5))
    throughput_row("example round trip vs protobuf", "Example_RoundTrip", "Peer_Protobuf_RoundTrip",
                   "protobuf", ("> 1", 1.0))
    throughput_row("example round trip, objects kept, vs msgpack-c (buffer kept)", "Example_RoundTripReused",
                   "Peer_Msgpack_RoundTripReused", "msgpack-c", (">= 2.00", 2.0))
    throughput_row("example round trip, objects kept, vs protobuf (messages kept)", "Example_RoundTripReused",
                   "Peer_Protobuf_RoundTripReused", "protobuf", (">= 1.50", 1.5))

    # Cipher.
    for body in (1024, 65536, 1000000):
        throughput_row(f"enciphered encode, {body:,}-byte body", f"Cipher_Encode/body:{body}",
                       f"Baseline_TeaChainEncipher/body:{body}", "chained TEA-16 loop", (">= 0.95", 0.95), "cpb")
    for body in (1024, 65536, 1000000):
        throughput_row(f"enciphered decode, {body:,}-byte body", f"Cipher_Decode/body:{body}",
                       f"Baseline_TeaChainDecipher/body:{body}", "chained TEA-16 loop", (">= 0.95", 0.95), "cpb")

    # Pools: ns per pair as one thread sees it (reported time x threads).
    def per_thread_ns(name, threads):
        b = get(f"{name}/real_time/threads:{threads}")
        return None if b is None else ns(b) * threads

    pool_pairs = [("AllocParser+FreeParser", "Pool_AllocParser", "Baseline_MallocParserSize", 2.0),
                  ("parser-pool block alone", "Pool_ParserBlock", "Baseline_MallocParserSize", 1.0),
                  ("AllocMemory+FreeMemory, 16 B", "Pool_AllocMemory/size:16", "Baseline_Malloc/size:16", 2.0),
                  ("AllocMemory+FreeMemory, 4096 B", "Pool_AllocMemory/size:4096", "Baseline_Malloc/size:4096", 1.0)]
    controls = set()
    for label, ours_name, base_name, goal_ratio in pool_pairs:
        per = {}
        for t in (1, 8):
            o, b = per_thread_ns(ours_name, t), per_thread_ns(base_name, t)
            per[t] = o
            goal = (f">= {goal_ratio:.2f}", goal_ratio)
            if o is None or b is None:
                rows.append((f"{label}, {t} thread(s)", "n/a", "malloc+free", "n/a", "", goal[0], "n/a"))
                continue
            ratio = b / o
            rows.append((f"{label}, {t} thread(s)", f"{o:,.1f} ns/pair/thread",
                         f"malloc+free: {b:,.1f} ns", fmt_ratio(ratio),
                         pair_spread(f"{ours_name}/real_time/threads:{t}", f"{base_name}/real_time/threads:{t}"),
                         goal[0], "yes" if ratio >= goal[1] else "NO"))
        if per.get(1) is not None and per.get(8) is not None:
            ratio = per[1] / per[8]
            rows.append((f"{label}, 8 threads vs 1", f"{per[8]:,.1f} ns/pair/thread",
                         f"1 thread: {per[1]:,.1f} ns", fmt_ratio(ratio), "", ">= 1.00",
                         "yes" if ratio >= 1.0 else "NO"))
            # The same figure for malloc + free: what eight threads cost on
            # this machine (shared cores, other load) to an allocator that
            # needs no lock either.
            m1, m8 = per_thread_ns(base_name, 1), per_thread_ns(base_name, 8)
            if m1 is not None and m8 is not None and base_name not in controls:
                controls.add(base_name)
                rows.append((f"  control: malloc+free of that size, 8 threads vs 1", f"{m8:,.1f} ns/pair/thread",
                             f"1 thread: {m1:,.1f} ns", fmt_ratio(m1 / m8), "", "", ""))

    # What the spare large blocks buy: a 1,000,000-byte block taken, written
    # and given back, with the spares and without.
    throughput_row("1,000,000-byte block taken, written, given back, spare blocks kept",
                   "Pool_LargeBlock/spare:1/real_time", "Pool_LargeBlock/spare:0/real_time",
                   "no spare blocks (fresh pages each time)")

    # The worked example on sixteen threads at once, each with its own
    # objects, against one thread alone: the time of one trip as one thread
    # sees it; malloc + free on as many threads is the control.
    for label, name in (("example round trip, fresh objects", "Threads_ExampleRoundTrip"),
                        ("example round trip, objects kept", "Threads_ExampleRoundTripReused"),
                        ("  control: malloc+free of 64 B", "Threads_BaselineMalloc")):
        one, many = per_thread_ns(name, 1), per_thread_ns(name, 16)
        control = name == "Threads_BaselineMalloc"
        if one is None or many is None:
            rows.append((f"{label}, 16 threads vs 1", "n/a", "1 thread", "n/a", "", "", "n/a"))
            continue
        ratio = one / many
        # No goal: it mixes the machine's own slowdown at 16 threads with
        # ours; the rows of threads against processes below separate them.
        rows.append((f"{label}, 16 threads vs 1", f"{many:,.1f} ns/trip/thread", f"1 thread: {one:,.1f} ns",
                     fmt_ratio(ratio), "", "", ""))

    # N threads of one process against N processes, started together by
    # bench/workers: the time for all of them, processes / threads.
    try:
        with open(os.path.join(d, "workers.json")) as f:
            wk = json.load(f)
        if not wk.get("ok", False):
            missing.append("workers (a trip failed)")
        labels = {"kept": "example round trip, objects kept", "fresh": "example round trip, fresh objects",
                  "control": "  control: malloc, memcpy, arithmetic"}
        for run in wk["runs"]:
            ratios = [p / t for p, t in zip(run["processes"], run["threads"]) if t > 0]
            med = statistics.median(ratios)
            per_trip = statistics.median(run["threads"]) / wk["trips"] * 1e9
            per_proc = statistics.median(run["processes"]) / wk["trips"] * 1e9
            control = run["work"] == "control"
            rows.append((f"{labels[run['work']]}, {run['workers']} threads vs {run['workers']} processes",
                         f"{per_trip:,.0f} ns/trip/thread", f"processes: {per_proc:,.0f} ns", fmt_ratio(med),
                         spread(ratios), "" if control else ">= 0.95",
                         "" if control else ("yes" if med >= 0.95 else "NO")))
    except (OSError, ValueError, KeyError, statistics.StatisticsError) as e:
        missing.append(f"workers results ({e})")

    # Instructions of one kept round trip, counted by callgrind (no noise).
    try:
        with open(os.path.join(d, "callgrind.json")) as f:
            cg = json.load(f)
        rows.append(("example round trip, objects kept, instructions (callgrind)", f"{cg['kept']:,.0f}",
                     "", "", "", "<= 700", "yes" if cg["kept"] <= 700 else "NO"))
        if "kept_library" in cg:
            rows.append(("  of them inside the library (the rest: the benchmark's calls and checks)",
                         f"{cg['kept_library']:,.0f}", "", "", "", "", ""))
        rows.append(("example round trip, fresh objects, instructions (callgrind)", f"{cg['fresh']:,.0f}",
                     "", "", "", "", ""))
        if "fresh_library" in cg:
            rows.append(("  of them inside the library", f"{cg['fresh_library']:,.0f}", "", "", "", "", ""))
    except OSError:
        pass  # no valgrind on this machine
    except (ValueError, KeyError) as e:
        missing.append(f"callgrind results ({e})")

    # The file through a pipe.
    try:
        with open(os.path.join(d, "file_pipe.json")) as f:
            fp = json.loads(f.read())
        with open(os.path.join(d, "file_pipe_empty.json")) as f:
            fe = json.loads(f.read())
        mib = fp["size"] / (1 << 20)
        ratio = fp["cat_seconds"] / fp["ours_seconds"]
        rows.append((f"file of {mib:,.0f} MiB through a pipe", f"{fp['ours_MBps']:,.0f} MB/s",
                     f"cat: {fp['cat_MBps']:,.0f} MB/s", fmt_ratio(ratio), "", ">= 0.80", "yes" if ratio >= 0.8 else "NO"))
        ratio = fp["cat_seconds"] / fp["gathered_seconds"]
        rows.append(("the same, pieces gathered into 64 KiB writes", f"{fp['gathered_MBps']:,.0f} MB/s",
                     f"cat: {fp['cat_MBps']:,.0f} MB/s", fmt_ratio(ratio), "", "", ""))
        if "zelk_send_seconds" in fp:
            ratio = fp["cat_socket_seconds"] / fp["zelk_send_seconds"]
            rows.append((f"zelk send of that file over loopback TCP", f"{fp['zelk_send_MBps']:,.0f} MB/s",
                         f"cat into the socket: {fp['cat_socket_MBps']:,.0f} MB/s", fmt_ratio(ratio), "", ">= 0.90",
                         "yes" if ratio >= 0.9 else "NO"))
        for side, key in (("receiver", "receiver_peak_kib"), ("sender", "sender_peak_kib")):
            diff = fp[key] - fe[key]
            rows.append((f"file transfer, {side} peak memory", f"{fp[key]:,} KiB",
                         f"empty run: {fe[key]:,} KiB", f"{diff:+,} KiB", "", "<= +1,024 KiB",
                         "yes" if diff <= 1024 else "NO"))
    except (OSError, ValueError, KeyError, ZeroDivisionError) as e:
        missing.append(f"file_pipe results ({e})")
        rows.append(("file through a pipe", "n/a", "cat", "n/a", "", ">= 0.80", "n/a"))

    # Echo round trips over loopback, where echo_bench ran (asio found).
    if os.path.exists(os.path.join(d, "echo_bench.json")):
        r, e = load_benchmarks(os.path.join(d, "echo_bench.json"))
        runs.update(r)
        errors.update(e)
        for c in (1, 64):
            o, b = get(f"BM_EchoZelkListen/{c}/real_time"), get(f"BM_EchoPlainAsio/{c}/real_time")
            if o is None or b is None:
                continue
            ratio = o["items_per_second"] / b["items_per_second"]
            rows.append((f"zelk listen --echo, {c} connection(s), batches of 100", f"{o['items_per_second']:,.0f} msg/s",
                         f"plain asio echo: {b['items_per_second']:,.0f} msg/s", fmt_ratio(ratio), "", ">= 0.70",
                         "yes" if ratio >= 0.7 else "NO"))
        o, b = get("BM_EchoZelkListenThreads4/64/real_time"), get("BM_EchoZelkListen/64/real_time")
        if o is not None and b is not None:
            ratio = o["items_per_second"] / b["items_per_second"]
            rows.append(("zelk listen --echo --threads 4, 64 connections", f"{o['items_per_second']:,.0f} msg/s",
                         f"1 thread: {b['items_per_second']:,.0f} msg/s", fmt_ratio(ratio), "", ">= 3.00",
                         "yes" if ratio >= 3 else "NO"))

    header = ("measure", "ours", "baseline (same run)", "ratio", "low / median / high", "goal", "met")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(r):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()
    print("ratio: baseline time / our time (above 1: ours faster); memory: our peak minus the empty run's;")
    print("threads vs processes: the processes' time / the threads' (1: the threads share nothing that costs).")
    if missing:
        print("missing or failed: " + "; ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
