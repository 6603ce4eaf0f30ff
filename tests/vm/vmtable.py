#!/usr/bin/env python3
"""The comparison table of relayed against direct figures.

  vmtable.py RESULTS.json...   one table over several boots (each results file is one boot)

A row per metric and relay: the median of the relay's round beside the median of the
direct rounds named with it (vm_compare), and their ratio. Over several boots each figure
is the median of the boots' medians and the ratio the median of the boots' ratios, since
one boot's speed drifts and boots differ from each other by more than the relays do.

When a boot measured both relays (rounds usbip and orvex), a second table puts them side
by side per metric: Orvex/USB/IP and Orvex/direct. Figures that are not throughput (names
ending in _s or _per_MB: attach times, CPU per MB) go to a third table, per round.
"""

import json
import statistics
import sys

HEADER = ("Storage throughput in MB/s (10^6 bytes/s), medians; direct = the stick on its own "
          "controller, measured in the rounds around each relay")


BASE, OURS = "usbip", "orvex"


def is_throughput(metric):
    return not (metric.endswith("_s") or metric.endswith("_per_MB"))


def rows(result):
    """[(metric, relay, direct, relayed, ratio, n_direct, n_relayed)] of one boot's results."""
    measures = result["measures"]
    out = []
    for metric in filter(is_throughput, result["metric_order"]):
        for cmp in result["compares"]:
            relayed = measures.get(cmp["relay"], {}).get(metric, [])
            direct = [v for d in cmp["direct"] for v in measures.get(d, {}).get(metric, [])]
            if relayed and direct:
                d, r = statistics.median(direct), statistics.median(relayed)
                out.append((metric, cmp["relay"], d, r, r / d if d else float("nan"),
                            len(direct), len(relayed)))
    return out


def format_rows(table, boots=1):
    if not table:
        return ""
    last = "runs" if boots == 1 else "ratio range (boots)"
    lines = [HEADER if boots == 1 else f"{HEADER}; over {boots} boots",
             f"{'metric':<22} {'relay':<8} {'direct':>8} {'relayed':>8} {'ratio':>6}  {last}"]
    for metric, relay, d, r, ratio, nd, nr in table:
        n = f"{nd}/{nr}" if boots == 1 else f"{nd[0]:.3f}-{nd[1]:.3f} ({nr})"
        lines.append(f"{metric:<22} {relay:<8} {d:>8.1f} {r:>8.1f} {ratio:>6.3f}  {n}")
    return "\n".join(lines)


def combine(results):
    """One row per (metric, relay) over several boots; the last two fields are the range of
    the boots' ratios and the number of boots."""
    per_key = {}
    order = []
    for res in results:
        for metric, relay, d, r, ratio, _, _ in rows(res):
            key = (metric, relay)
            if key not in per_key:
                per_key[key] = []
                order.append(key)
            per_key[key].append((d, r, ratio))
    table = []
    for key in order:
        vals = per_key[key]
        table.append((*key, statistics.median(v[0] for v in vals),
                      statistics.median(v[1] for v in vals),
                      statistics.median(v[2] for v in vals),
                      (min(v[2] for v in vals), max(v[2] for v in vals)), len(vals)))
    return table


def _median_of(result, rnd, metric):
    vals = result["measures"].get(rnd, {}).get(metric, [])
    return statistics.median(vals) if vals else None


def _ratio(a, b):
    return a / b if a is not None and b else None


def three_way(result):
    """{metric: (direct, usbip, orvex)} of one boot that measured both relays; the direct
    figure is the median of every direct round either relay was compared with."""
    compares = {c["relay"]: c["direct"] for c in result["compares"]}
    if BASE not in compares or OURS not in compares:
        return {}
    directs = sorted(set(compares[BASE]) | set(compares[OURS]))
    out = {}
    for metric in filter(is_throughput, result["metric_order"]):
        direct = [v for d in directs for v in result["measures"].get(d, {}).get(metric, [])]
        base, ours = _median_of(result, BASE, metric), _median_of(result, OURS, metric)
        if direct and base is not None and ours is not None:
            out[metric] = (statistics.median(direct), base, ours)
    return out


def _fmt(v, width, digits):
    return f"{v:>{width}.{digits}f}" if v is not None else f"{'-':>{width}}"


def format_three_way(results):
    """Orvex beside USB/IP and direct per metric; over several boots the figures and ratios
    are medians of the boots' and the last column the range of Orvex/USB/IP."""
    per_boot = [t for t in map(three_way, results) if t]
    if not per_boot:
        return ""
    order = [m for m in per_boot[0]]
    for t in per_boot[1:]:
        order += [m for m in t if m not in order]
    n = len(per_boot)
    lines = [f"Orvex beside USB/IP and direct, MB/s, medians" + (f" over {n} boots" if n > 1 else ""),
             f"{'metric':<22} {'direct':>8} {'usbip':>8} {'orvex':>8} {'usbip/d':>8} "
             f"{'orvex/d':>8} {'orvex/usbip':>11}" + ("  orvex/usbip range" if n > 1 else "")]
    for metric in order:
        vals = [t[metric] for t in per_boot if metric in t]
        med = lambda xs: statistics.median(xs)  # noqa: E731
        d, b, o = (med(v[i] for v in vals) for i in range(3))
        ob = [v[2] / v[1] for v in vals if v[1]]
        line = (f"{metric:<22} {d:>8.1f} {b:>8.1f} {o:>8.1f} "
                f"{_fmt(med(v[1] / v[0] for v in vals), 8, 3)} {_fmt(med(v[2] / v[0] for v in vals), 8, 3)} "
                f"{_fmt(med(ob) if ob else None, 11, 3)}")
        if n > 1 and ob:
            line += f"  {min(ob):.3f}-{max(ob):.3f} ({len(vals)})"
        lines.append(line)
    return "\n".join(lines)


def format_other(results):
    """The figures that are not throughput, per round: medians (of the boots' medians)."""
    metrics, rounds = [], []
    for res in results:
        for metric in res["metric_order"]:
            if is_throughput(metric):
                continue
            if metric not in metrics:
                metrics.append(metric)
            for rnd, figs in res["measures"].items():
                if metric in figs and rnd not in rounds:
                    rounds.append(rnd)
    if not metrics:
        return ""
    rounds.sort(key=lambda r: (r != "direct", r != BASE, r != OURS, r))
    both = BASE in rounds and OURS in rounds
    lines = ["Other figures, medians" + (f" over {len(results)} boots" if len(results) > 1 else "")
             + " (_s: seconds; _per_MB: CPU milliseconds per 10^6 bytes moved)",
             f"{'metric':<24}" + "".join(f" {r:>9}" for r in rounds) + (f" {'orvex/usbip':>11}" if both else "")]
    for metric in metrics:
        meds = {}
        for rnd in rounds:
            per = [m for m in (_median_of(res, rnd, metric) for res in results) if m is not None]
            meds[rnd] = statistics.median(per) if per else None
        line = f"{metric:<24}" + "".join(f" {_fmt(meds[r], 9, 2)}" for r in rounds)
        if both:
            line += f" {_fmt(_ratio(meds[OURS], meds[BASE]), 11, 3)}"
        lines.append(line)
    return "\n".join(lines)


def report(results):
    """Every table of one or several boots, blank-line separated."""
    first = format_rows(combine(results), boots=len(results)) if len(results) > 1 \
        else format_rows(rows(results[0]))
    return "\n\n".join(t for t in (first, format_three_way(results), format_other(results)) if t)


def main(paths):
    results = [json.load(open(p)) for p in paths]
    if not results:
        print("usage: vmtable.py RESULTS.json...", file=sys.stderr)
        return 2
    text = report(results)
    print(text)
    return 0 if text else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
