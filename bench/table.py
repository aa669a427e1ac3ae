#!/usr/bin/env python3
"""Turns Google Benchmark's JSON report into the table of rows with their goals.

Usage: table.py RAW_JSON TABLE_JSON
Prints the table and writes it to TABLE_JSON. A row whose benchmarks did not run (or
were skipped with an error) is listed as not measured; the exit status is 0 either way,
since a missed goal is a finding to report, not a failed run.
"""
import json
import re
import sys

# label, kind, measured, baseline (or None), goal, comparison; one row per line.
# measured and baseline name a benchmark run, optionally followed by "#counter" for one
# of its counters (counters of times are in milliseconds). Kinds:
#   "time"       the measured median in milliseconds   "us"      the same in microseconds
#   "ratio"      measured / baseline times             "added-us" measured - baseline, us
#   "throughput" measured / baseline bytes per second  "percent" the "cpu_percent" counter
#                (its baseline, when named, is only shown beside it: the cost of a floor)
#   "mib"        the "pss_mib" counter                   "count"   a counter as it is (its
#                baseline, when named, is only shown beside it)
ROWS = [
    ("proxy relay throughput, 1 connection / loopback", "throughput", "BM_Throughput/relayed:1/connections:1", "BM_Throughput/relayed:0/connections:1", 0.7, ">="),
    ("proxy relay throughput, 64 connections / loopback", "throughput", "BM_Throughput/relayed:1/connections:64", "BM_Throughput/relayed:0/connections:64", 0.7, ">="),
    ("proxy relay throughput, 128 connections (the cap) / loopback", "throughput", "BM_Throughput/relayed:1/connections:128", "BM_Throughput/relayed:0/connections:128", 0.7, ">="),
    ("proxy relay added round trip, 1 byte (us)", "added-us", "BM_RoundTripPaired#relayed_ms", "BM_RoundTripPaired#direct_ms", 30.0, "<="),
    ("proxy relay short connection (connect, 1 byte, close) / loopback", "ratio", "BM_ConnectionChurn/relayed:1", "BM_ConnectionChurn/relayed:0", None, None),
    ("proxy relay SOCKS5 connection set-up, 1000-rule policy / no policy", "ratio", "BM_SocksSetup/policy:1", "BM_SocksSetup/policy:0", 1.2, "<="),
    ("proxy relay round trip, 1000-rule policy: added (us)", "added-us", "BM_PolicyRoundTripPaired#policy_ms", "BM_PolicyRoundTripPaired#plain_ms", 5.0, "<="),
    ("proxy relay throughput, 1000-rule policy / no policy", "throughput", "BM_PolicyThroughput/policy:1", "BM_PolicyThroughput/policy:0", 0.9, ">="),
    ("DevTools relay throughput / raw pipe copy", "throughput", "BM_DevToolsThroughput/relayed:1", "BM_DevToolsThroughput/relayed:0", 1.0, ">="),
    ("cdp-write line to its reply (us)", "us", "BM_CdpWriteRoundTrip", None, 80.0, "<="),
    ("burst of 100000 pipelined status requests: all answered in order (ms)", "time", "BM_PipelinedStatusBurst/requests:100000", None, None, None),
    ("launch to first DevTools answer / direct spawn", "ratio", "BM_LaunchToDevToolsAnswer/launched:1", "BM_LaunchToDevToolsAnswer/launched:0", 1.03, "<="),
    ("launch to first DevTools answer, namespaces / cgroup alone", "ratio", "BM_LaunchConfinement/namespaces:1", "BM_LaunchConfinement/namespaces:0", 1.03, "<="),
    ("suspended spawn: added by the browser's namespaces (us)", "added-us", "BM_SpawnSuspendedAndResume/namespaces:1", "BM_SpawnSuspendedAndResume/namespaces:0", 3000.0, "<="),
    ("suspended spawn: added by the filesystem view (us)", "added-us", "BM_SpawnSuspendedAndResume/namespaces:2", "BM_SpawnSuspendedAndResume/namespaces:1", None, None),
    ("root agent CPU, idle Chromium (% of a core)", "percent", "BM_IdleAgentCpu/root:1/pages:0", "BM_IdleAgentCpu/root:1/pages:0#wake_floor_percent", 0.5, "<="),
    ("root agent CPU, idle Chromium with 60 pages on distinct sites (% of a core)", "percent", "BM_IdleAgentCpu/root:1/pages:59", "BM_IdleAgentCpu/root:1/pages:59#wake_floor_percent", 1.3, "<="),
    ("root agent CPU, idle Chromium: 60 pages / 1 page", "ratio", "BM_IdleAgentCpu/root:1/pages:59#cpu_percent", "BM_IdleAgentCpu/root:1/pages:0#cpu_percent", 1.3, "<="),
    ("watch agent CPU, idle Chromium (% of a core)", "percent", "BM_IdleAgentCpu/root:0/pages:0", "BM_IdleAgentCpu/root:0/pages:0#wake_floor_percent", 0.2, "<="),
    ("20 sessions, idle fake browsers: all agents' CPU (% of a core)", "percent", "BM_TwentySessions", "BM_TwentySessions#wake_floor_percent", 5.0, "<="),
    ("20 sessions: client start to ready, p99 (ms)", "time", "BM_TwentySessions#ready_p99_ms", None, 250.0, "<="),
    ("SIGKILL of root agent to client's stopped line (ms)", "time", "BM_RootKillToStoppedLine", None, 10.0, "<="),
    ("SIGKILL of root agent to Chromium gone / cgroup.kill", "ratio", "BM_SessionEndToChromiumGone/killRoot:1", "BM_SessionEndToChromiumGone/killRoot:1#cgroup_kill_ms", 1.2, "<="),
    ("stop to Chromium gone / cgroup.kill", "ratio", "BM_SessionEndToChromiumGone/killRoot:0", "BM_SessionEndToChromiumGone/killRoot:0#cgroup_kill_ms", 1.1, "<="),
    ("client start to ready (ms) / plain process start", "time", "BM_SessionStartToReady", "BM_SessionStartToReady#spawn_ms", 15.0, "<="),
    ("client start to ready / plain process start", "ratio", "BM_SessionStartToReady", "BM_SessionStartToReady#spawn_ms", None, None),
    ("client + root + watch memory, Chromium attached (Pss)", "mib", "BM_AgentMemory", None, 12.0, "<="),
    ("ownership sample, 13 members: CPU (% of a core) beside the floor", "percent", "BM_SampleTurn/members:13", "BM_SampleTurn/members:13#floor_cpu_percent", 1.0, "<="),
    ("ownership sample, 72 members: CPU (% of a core) beside the floor", "percent", "BM_SampleTurn/members:72", "BM_SampleTurn/members:72#floor_cpu_percent", 1.3, "<="),
    ("ownership sample, 200 members: CPU (% of a core) beside the floor", "percent", "BM_SampleTurn/members:200", "BM_SampleTurn/members:200#floor_cpu_percent", None, None),
    ("ownership sample, 13 members: calls per turn (goal 10 + 1 per member)", "count", "BM_SampleTurn/members:13#calls_per_turn", "BM_SampleTurn/members:13#floor_calls_per_turn", 23.0, "<="),
    ("ownership sample, 72 members: calls per turn (goal 10 + 1 per member)", "count", "BM_SampleTurn/members:72#calls_per_turn", "BM_SampleTurn/members:72#floor_calls_per_turn", 82.0, "<="),
    ("ownership sample, 200 members: calls per turn (goal 10 + 1 per member)", "count", "BM_SampleTurn/members:200#calls_per_turn", "BM_SampleTurn/members:200#floor_calls_per_turn", 210.0, "<="),
    ("ownership sample, 72 members: opens per turn", "count", "BM_SampleTurn/members:72#opens_per_turn", None, 0.0, "<="),
    ("ownership sample, 13 members: CPU / the floor", "ratio", "BM_SampleTurn/members:13#cpu_percent", "BM_SampleTurn/members:13#floor_cpu_percent", 1.5, "<="),
    ("ownership sample, 72 members: CPU / the floor", "ratio", "BM_SampleTurn/members:72#cpu_percent", "BM_SampleTurn/members:72#floor_cpu_percent", 1.5, "<="),
    ("ownership sample, 200 members: CPU / the floor", "ratio", "BM_SampleTurn/members:200#cpu_percent", "BM_SampleTurn/members:200#floor_cpu_percent", 1.5, "<="),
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


DEFAULT_COUNTER = {"throughput": "bytes_per_second", "percent": "cpu_percent", "mib": "pss_mib"}


def value(found, reference, kind):
    """The number a reference names: a counter, or the run's median time in ms."""
    name, _, counter = reference.partition("#")
    run = found.get(name)
    if run is None:
        return None
    counter = counter or DEFAULT_COUNTER.get(kind)
    if counter:
        return run.get(counter)
    return run["real_time"] * TO_MS[run.get("time_unit", "ns")]


def row(found, label, kind, measured, baseline, goal, comparison):
    entry = {"row": label, "measured": None, "baseline": None, "value": None,
             "goal": goal, "comparison": comparison, "met": None}
    entry["measured"] = value(found, measured, kind)
    entry["baseline"] = value(found, baseline, kind) if baseline else None
    if entry["measured"] is None or (baseline and not entry["baseline"]):
        return entry
    if kind in ("ratio", "throughput"):
        entry["value"] = entry["measured"] / entry["baseline"]
    elif kind == "added-us":
        entry["value"] = entry["measured"] - entry["baseline"]
    else:
        entry["value"] = entry["measured"]
    if goal is not None:
        # Goals of microsecond rows are written in microseconds; values are milliseconds.
        comparable = entry["value"] * 1e3 if kind in ("us", "added-us") else entry["value"]
        met = comparable <= goal if comparison == "<=" else comparable >= goal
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
    if kind == "mib":
        return "%.2f MiB" % number
    if kind == "count":
        return "%.1f" % number
    if kind in ("us", "added-us"):
        return "%.1f us" % (number * 1e3)
    return ("%.0f ms" if abs(number) >= 100 else "%.3g ms") % number


def shownValue(number, kind):
    if number is None:
        return "-"
    if kind in ("ratio", "throughput"):
        return "%.3gx" % number
    if kind == "added-us":
        return "%+.1f us" % (number * 1e3)
    return shown(number, kind)


def shownGoal(entry, kind):
    goal = entry["goal"]
    if goal is None:
        return "-"
    if kind in ("ratio", "throughput"):
        text = "%gx" % goal
    elif kind == "added-us":
        text = "%+g us" % goal
    elif kind == "us":
        text = "%g us" % goal
    elif kind == "percent":
        text = "%g %%" % goal
    elif kind == "mib":
        text = "%g MiB" % goal
    elif kind == "count":
        text = "%g" % goal
    else:
        text = "%g ms" % goal
    return "%s %s" % (entry["comparison"], text)


def main():
    raw, out = sys.argv[1], sys.argv[2]
    with open(raw) as source:
        report = json.load(source)
    found = measurements(report)
    table = [row(found, *definition) for definition in ROWS]
    header = ("row", "Cordwell", "baseline", "value", "goal", "result")
    lines = []
    for entry, definition in zip(table, ROWS):
        kind = definition[1]
        if entry["value"] is None:
            result = "not measured"
        else:
            result = {True: "met", False: "MISSED", None: "-"}[entry["met"]]
        lines.append((entry["row"], shown(entry["measured"], kind), shown(entry["baseline"], kind),
                      shownValue(entry["value"], kind), shownGoal(entry, kind), result))
    widths = [max(len(line[column]) for line in lines + [header]) for column in range(6)]
    for line in [header] + lines:
        print("  ".join([line[0].ljust(widths[0])] +
                        [text.rjust(width) for text, width in zip(line[1:5], widths[1:5])] +
                        [line[5]]))
    print("(each baseline is measured in the same run, alternating with the row's own "
          "measurement; compare ratios across runs, not absolute times)")
    with open(out, "w") as sink:
        json.dump({"context": report.get("context", {}), "rows": table}, sink,
                  indent=2)
        sink.write("\n")


if __name__ == "__main__":
    main()
