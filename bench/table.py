#!/usr/bin/env python3
"""Turns Google Benchmark's JSON report into the table of rows with targets.

Usage: table.py RAW_JSON TABLE_JSON
Prints the table and writes it to TABLE_JSON. A row whose benchmarks did not run (or
were skipped with an error) is listed as not measured; the exit status is 0 either way,
since a missed target is a finding to report, not a failed run.
"""
import json
import re
import sys

# label, kind, measured benchmark, baseline benchmark (ratios only), target, comparison.
# "time": the measured median in milliseconds; "ratio": measured / baseline times;
# "throughput": measured / baseline bytes per second.
ROWS = [
    ("session start: client start to ready (ms)", "time",
     "BM_SessionStartToReady", None, 50.0, "<="),
    ("launch to first DevTools answer / direct spawn", "ratio",
     "BM_LaunchToDevToolsAnswer/launched:1", "BM_LaunchToDevToolsAnswer/launched:0", 1.05, "<="),
    ("proxy relay throughput, 1 connection / loopback", "throughput",
     "BM_Throughput/relayed:1/connections:1", "BM_Throughput/relayed:0/connections:1", 0.6, ">="),
    ("proxy relay throughput, 64 connections / loopback", "throughput",
     "BM_Throughput/relayed:1/connections:64", "BM_Throughput/relayed:0/connections:64", 0.5, ">="),
    ("DevTools relay throughput / raw pipe copy", "throughput",
     "BM_DevToolsThroughput/relayed:1", "BM_DevToolsThroughput/relayed:0", 0.8, ">="),
    ("cdp-write round trip (ms)", "time", "BM_CdpWriteRoundTrip", None, 1.0, "<="),
    ("root agent CPU, idle Chromium (% of a core)", "percent",
     "BM_IdleAgentCpu/root:1", None, 1.0, "<="),
    ("watch agent CPU, idle Chromium (% of a core)", "percent",
     "BM_IdleAgentCpu/root:0", None, None, None),
    ("stop to Chromium gone / cgroup.kill", "ratio",
     "BM_SessionEndToChromiumGone/killRoot:0", "BM_CgroupKillOfChromium", 1.3, "<="),
    ("SIGKILL of root agent to Chromium gone / cgroup.kill", "ratio",
     "BM_SessionEndToChromiumGone/killRoot:1", "BM_CgroupKillOfChromium", 2.0, "<="),
    ("SIGKILL of root agent to the client's stopped line (ms)", "time", "BM_RootKillToStoppedLine", None, 10.0, "<="),
]

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
# Parts of a run name that only describe how it was run.
RUN_DETAILS = re.compile(r"/(iterations:\d+|repeats:\d+|min_time:[^/]+|manual_time|real_time)")


def measurements(report):
    """Benchmark name (without run details) -> its median run, or its only run."""
    found = {}
    for run in report.get("benchmarks", []):
        if run.get("error_occurred"):
            continue
        name = RUN_DETAILS.sub("", run.get("run_name", run["name"]))
        aggregate = run.get("aggregate_name")
        if aggregate == "median" or (aggregate is None and name not in found):
            found[name] = run
    return found


def value(run, kind):
    if kind == "throughput":
        return run.get("bytes_per_second")
    if kind == "percent":
        return run.get("cpu_percent")
    return run["real_time"] * TO_MS[run.get("time_unit", "ns")]


def row(found, label, kind, measured, baseline, target, comparison):
    entry = {"row": label, "measured": None, "baseline": None, "value": None,
             "target": target, "comparison": comparison, "met": None}
    run = found.get(measured)
    base = found.get(baseline) if baseline else None
    if run is None or (baseline and base is None):
        return entry
    entry["measured"] = value(run, kind)
    if base is not None:
        entry["baseline"] = value(base, kind)
        if not entry["measured"] or not entry["baseline"]:
            return entry
        entry["value"] = entry["measured"] / entry["baseline"]
    else:
        entry["value"] = entry["measured"]
    if target is not None and entry["value"] is not None:
        met = entry["value"] <= target if comparison == "<=" else entry["value"] >= target
        entry["met"] = met
    return entry


def shown(number, kind):
    """A measurement as the table shows it."""
    if number is None:
        return "-"
    if kind == "throughput":
        return "%.0f MiB/s" % (number / (1 << 20))
    if kind == "percent":
        return "%.2f %%" % number
    return "%.3g ms" % number


def shownValue(number, kind):
    if number is None:
        return "-"
    if kind in ("ratio", "throughput"):
        return "%.3gx" % number
    return shown(number, kind)


def main():
    raw, out = sys.argv[1], sys.argv[2]
    with open(raw) as source:
        report = json.load(source)
    found = measurements(report)
    table = [row(found, *definition) for definition in ROWS]
    width = max(len(entry["row"]) for entry in table)
    print("%-*s  %14s  %14s  %10s  %8s  %s" % (width, "row", "measured", "baseline", "value",
                                            "target", "result"))
    for entry, definition in zip(table, ROWS):
        kind = definition[1]
        target = "-" if entry["target"] is None else "%s %g" % (entry["comparison"], entry["target"])
        if entry["value"] is None:
            result = "not measured"
        else:
            result = {True: "met", False: "MISSED", None: "-"}[entry["met"]]
        print("%-*s  %14s  %14s  %10s  %8s  %s" % (
            width, entry["row"], shown(entry["measured"], kind), shown(entry["baseline"], kind),
            shownValue(entry["value"], kind), target, result))
    with open(out, "w") as sink:
        json.dump({"context": report.get("context", {}), "rows": table}, sink,
                  indent=2)
        sink.write("\n")


if __name__ == "__main__":
    main()
