"""Timing of one command: wall time from start to exit, CPU time, the peak resident memory of the command
and every child it waited for, and the peak of the whole process tree, with an untimed setup before each run.

The command runs under /usr/bin/time, which reports its child's figures: Linux carries the peak RSS of a
process across fork and exec, so a command started straight from this (larger) Python process would report
Python's own peak instead of its own. That peak (wait4's ru_maxrss) is the largest of the command and all
the children it waited for, so for zolta-bench it is unsquashfs's whenever that is larger than ours; zolta-bench
therefore prints its own figures (getrusage of itself and of its children) as a line
"rusage self-maxrss-kib N children-maxrss-kib M" on standard error, kept here beside the outside figure.

The memory of the whole tree (a command and every process it starts, at the same moment) is what a machine
must hold while it runs: a tool that runs beside ours counts, which neither ru_maxrss shows. This machine has
no cgroup v2 memory controller (and a cgroup's figure would count the page cache of every byte written), so
`TreeMemory` follows the tree through /proc: every few milliseconds the sum of the resident sizes of its
processes, and for each process its own high-water mark (VmHWM) as last read. For each two samples in a row,
the sum of the marks of every process seen in either bounds the tree's peak between them from above (a
process that lived only between two samples is not seen); the largest of these is the figure reported.
Beside it, the largest sum at one sample of the memory that is not a file's pages: what a process holds
beyond the files it maps, such as an update's patch base and the file it writes through a mapping, whose pages
are the page cache's as much as any file written with write() (RssAnon + RssShmem). A child forked to start a
program shares every page of its parent's until it starts it, and is not counted until then: counted, the
installer's two forks to relaunch the client once showed an installer of 27 MiB as three of 89 together.
(Proportional figures, Pss from smaps_rollup, would say the same, but reading them every 5 ms cost the
sampler a third of a core, taken from the runs it measures.)"""

import os
import re
import statistics
import subprocess
import tempfile
import threading
import time


def _status_kib(pid):
    """The memory figures (KiB) of /proc/PID/status, by name; empty when the process is gone."""
    figures = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name.startswith(("Vm", "Rss")):
                    figures[name] = int(value.split()[0])
    except (OSError, ValueError, IndexError):
        return {}
    return figures


PF_FORKNOEXEC = 0x40  # the kernel's process flag: forked, and no program started since


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the program's name (the state first); None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def _children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
    except OSError:
        pass
    return found


class TreeMemory:
    """Samples the process tree below `root` (not `root` itself: /usr/bin/time) until stopped. `peak_kib`: the
    largest sum of resident sizes seen at one sample; `bound_kib`: the largest sum, over two samples in a row,
    of the high-water marks of the processes seen in either, which no gap between the two can exceed."""

    def __init__(self, root, interval=0.005):
        self.root = root
        self.interval = interval
        self.peak_kib = 0
        self.anonymous_peak_kib = 0
        self.marks = {}  # (pid, start time) -> VmHWM KiB
        self.seen = []  # the processes of each sample
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _sample(self):
        total = anonymous = 0
        seen = set()
        pending = _children(self.root)
        while pending:
            pid = pending.pop()
            pending += _children(pid)
            figures, stat = _status_kib(pid), _stat_fields(pid)
            if "VmRSS" not in figures or "VmHWM" not in figures or stat is None or len(stat) < 20:
                continue
            flags, started = int(stat[6]), stat[19]
            hwm = figures["VmHWM"]
            total += figures["VmRSS"]
            # A child forked to start a program shares every page of its parent's until it does: once.
            if not flags & PF_FORKNOEXEC:
                anonymous += figures.get("RssAnon", 0) + figures.get("RssShmem", 0)
            key = (pid, started)
            self.marks[key] = max(self.marks.get(key, 0), hwm)
            seen.add(key)
        self.peak_kib = max(self.peak_kib, total)
        self.anonymous_peak_kib = max(self.anonymous_peak_kib, anonymous)
        self.seen.append(seen)

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()

    @property
    def bound_kib(self):
        pairs = zip(self.seen, self.seen[1:] + [set()])
        return max([self.peak_kib] + [sum(self.marks[key] for key in a | b) for a, b in pairs])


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
        self.tree_peak_kib = []
        self.tree_anonymous_kib = []
        self.outputs = []
        self.error = None

    def run_once(self):
        if self.error:
            return
        if self.setup:
            self.setup()
        with tempfile.NamedTemporaryFile("r") as figures:
            started = time.perf_counter()
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", figures.name, *self.command],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
            tree = TreeMemory(process.pid)
            stdout, stderr = process.communicate()
            elapsed = time.perf_counter() - started
            tree.stop()
            reported = figures.read().split()
        error_text = stderr.decode(errors="replace").strip()
        if process.returncode != 0:
            self.error = f"exit {process.returncode}: {error_text[-300:]}"
            return
        if self.check:
            problem = self.check()
            if problem:
                self.error = problem
                return
        self.seconds.append(elapsed)
        self.outputs.append(stdout.decode(errors="replace"))
        self.tree_peak_kib.append(tree.bound_kib)
        self.tree_anonymous_kib.append(tree.anonymous_peak_kib)
        self.peak_kib.append(int(reported[-3]))
        self.cpu_seconds.append(float(reported[-2]) + float(reported[-1]))
        own = re.search(r"^rusage self-maxrss-kib (\d+) children-maxrss-kib (\d+)$", error_text, re.M)
        if own:
            self.self_peak_kib.append(int(own.group(1)))
            self.children_peak_kib.append(int(own.group(2)))

    def stretch_runs(self):
        """The seconds of each "stretch NAME SECONDS" line the command printed, run by run."""
        found = {}
        for output in self.outputs:
            for line in output.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[0] == "stretch":
                    found.setdefault(parts[1], []).append(float(parts[2]))
        return found

    def stretches(self):
        """Median seconds of each stretch."""
        return {name: statistics.median(values) for name, values in self.stretch_runs().items()}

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

    @property
    def tree_peak_mib(self):
        return max(self.tree_peak_kib) / 1024

    def summary(self):
        if not self.ok:
            return {"label": self.label, "error": self.error or "no run"}
        summary = {"label": self.label, "runs": [round(s, 4) for s in self.seconds], "min": self.minimum,
                   "median": self.median, "peak_mib": self.peak_mib, "tree_peak_mib": self.tree_peak_mib,
                   "tree_anonymous_mib": max(self.tree_anonymous_kib) / 1024,
                   "cpu_min": min(self.cpu_seconds), "cpu_median": statistics.median(self.cpu_seconds),
                   "stretches": self.stretches(), "stretch_runs": self.stretch_runs()}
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
                f"peak {item.peak_mib:.1f} MiB, process tree {item.tree_peak_mib:.1f} MiB")
        else:
            log(f"  {item.label}: FAILED {item.error}")
    return items
