#!/usr/bin/env python3
"""The comparison table of relayed against direct figures.

  vmtable.py RESULTS.json...   one table over several boots (each results file is one boot)

A row per metric and relay: the median of the relay's round beside the median of the
direct rounds named with it (vm_compare), and their ratio. Over several boots each figure
is the median of the boots' medians and the ratio the median of the boots' ratios, since
one boot's speed drifts and boots differ from each other by more than the relays do.
"""

import json
import statistics
import sys

HEADER = ("Storage throughput in MB/s (10^6 bytes/s), medians; direct = the stick on its own "
          "controller, measured in the rounds around each relay")


def rows(result):
    """[(metric, relay, direct, relayed, ratio, n_direct, n_relayed)] of one boot's results."""
    measures = result["measures"]
    out = []
    for metric in result["metric_order"]:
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


def main(paths):
    results = [json.load(open(p)) for p in paths]
    if not results:
        print("usage: vmtable.py RESULTS.json...", file=sys.stderr)
        return 2
    text = format_rows(combine(results), boots=len(results)) if len(results) > 1 \
        else format_rows(rows(results[0]))
    print(text)
    return 0 if text else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
