"""Timing of one command: wall time from start to exit, CPU time, and the peak resident memory of the command
and every child it waited for, with an untimed setup before each run.

The command runs under /usr/bin/time, which reports its child's figures: Linux carries the peak RSS of a
process across fork and exec, so a command started straight from this (larger) Python process would report
Python's own peak instead of its own. That peak (wait4's ru_maxrss) is the largest of the command and all
the children it waited for, so for zolta-bench it is unsquashfs's whenever that is larger than ours; zolta-bench
therefore prints its own figures (getrusage of itself and of its children) as a line
"rusage self-maxrss-kib N children-maxrss-kib M" on standard error, kept here beside the outside figure."""

import os
import re
import statistics
import subprocess
import tempfile
import time


class Measured:
    """One program run to time. `setup` and `check` run untimed before and after each run."""

    def __init__(self, label, command, setup=None, check=None, env=None):
        self.label = label
        self.command = command
        self.setup = setup
        self.check = check
        self.env = env
        self.seconds = []
        self.peak_kib = []
        self.cpu_seconds = []
        self.self_peak_kib = []
        self.children_peak_kib = []
        self.outputs = []
        self.error = None

    def run_once(self):
        if self.error:
            return
        if self.setup:
            self.setup()
        with tempfile.NamedTemporaryFile("r") as figures:
            started = time.perf_counter()
            process = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", figures.name, *self.command],
                                     capture_output=True, env=self.env)
            elapsed = time.perf_counter() - started
            reported = figures.read().split()
        error_text = process.stderr.decode(errors="replace").strip()
        if process.returncode != 0:
            self.error = f"exit {process.returncode}: {error_text[-300:]}"
            return
        if self.check:
            problem = self.check()
            if problem:
                self.error = problem
                return
        self.seconds.append(elapsed)
        self.outputs.append(process.stdout.decode(errors="replace"))
        self.peak_kib.append(int(reported[-3]))
        self.cpu_seconds.append(float(reported[-2]) + float(reported[-1]))
        own = re.search(r"^rusage self-maxrss-kib (\d+) children-maxrss-kib (\d+)$", error_text, re.M)
        if own:
            self.self_peak_kib.append(int(own.group(1)))
            self.children_peak_kib.append(int(own.group(2)))

    def stretches(self):
        """Median seconds of each "stretch NAME SECONDS" line the command printed."""
        found = {}
        for output in self.outputs:
            for line in output.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[0] == "stretch":
                    found.setdefault(parts[1], []).append(float(parts[2]))
        return {name: statistics.median(values) for name, values in found.items()}

    @property
    def ok(self):
        return not self.error and bool(self.seconds)

    @property
    def minimum(self):
        return min(self.seconds)

    @property
    def median(self):
        return statistics.median(self.seconds)

    @property
    def peak_mib(self):
        return max(self.peak_kib) / 1024

    def summary(self):
        if not self.ok:
            return {"label": self.label, "error": self.error or "no run"}
        summary = {"label": self.label, "runs": [round(s, 4) for s in self.seconds], "min": self.minimum,
                   "median": self.median, "peak_mib": self.peak_mib,
                   "cpu_min": min(self.cpu_seconds), "cpu_median": statistics.median(self.cpu_seconds),
                   "stretches": self.stretches()}
        if self.self_peak_kib:  # the largest of every run: a target on memory holds for each run
            summary["self_peak_mib"] = max(self.self_peak_kib) / 1024
            summary["children_peak_mib"] = max(self.children_peak_kib) / 1024
        return summary


def measure_together(items, runs, log):
    """Runs every item `runs` times, interleaved and in a rotating order, so that a change of the machine's
    load during the run falls on all of them alike."""
    for r in range(runs):
        order = items[r % len(items):] + items[:r % len(items)]
        for item in order:
            item.run_once()
    for item in items:
        if item.ok:
            log(f"  {item.label}: min {item.minimum:.3f} s, median {item.median:.3f} s, "
                f"peak {item.peak_mib:.1f} MiB")
        else:
            log(f"  {item.label}: FAILED {item.error}")
    return items
