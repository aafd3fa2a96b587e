#!/usr/bin/env python3
"""One update through the product's hand-off, as a user's running client starts it, for the bench to time:

  handoff.py INSTALLER HOME [STATUS]

HOME holds Applications/ZoltaNext.app, the installed client (its executable the sample client). It is started
as the user would have it running; it writes the permit, starts INSTALLER (bin/ beside
share/zolta-installer/payload.json, which says what to fetch) and quits once answered. The installer, its
window offscreen, waits for it to go, updates by download, relaunches the client and quits. This returns
once the installer has quit and the relaunched client has been stopped: exit 0 when the client exited 0 and
the installer exited STATUS (0 unless given: a new version that fails its probation makes it exit otherwise), 1
otherwise. Prints, from the installer's support log, the seconds from its start to the
hand-off's authorization, from there to the installed application (the update itself: what was fetched,
its checks and the swap) and from there to its exit (relaunch), as lines "stretch NAME SECONDS"; when the new
version failed its probation, also from its opening to the previous version's relaunch confirmed.

This process adopts the orphans of the tree (a child subreaper), so that the installer, started by the client,
is waited for here and counted in the process tree's memory."""

import ctypes
import datetime
import glob
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def wait_exit(pid, limit, given_up=None):
    """The exit code of `pid`, None when it has not exited within `limit` seconds or once `given_up()` (asked
    every 0.2 s) says it will not."""
    deadline = time.monotonic() + limit
    polls = 0
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        polls += 1
        if given_up and polls % 100 == 0 and given_up():
            return None
        time.sleep(0.002)
    return None


def held_by_another_client(home):
    """The installer saw a client running after the hand-off's own client quit, and asks the user to quit it."""
    return any(message.startswith("start: the client is running") for _, message in support_log(home))


def support_log(home):
    """The installer's support log below HOME: (moment, message) of every line, in order."""
    lines = []
    for path in glob.glob(os.path.join(home, ".local", "state", "*", "installer.log")):
        for line in open(path, encoding="utf-8", errors="replace"):
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) < 3:
                continue
            try:
                moment = datetime.datetime.fromisoformat(parts[0].replace("Z", "+00:00"))
            except ValueError:
                continue
            lines.append((moment, parts[2]))
    return sorted(lines, key=lambda entry: entry[0])


# The steps of an update, each the first line of the support log that starts with its text, from the hand-off's
# authorization (the old client has quit) to the installer's exit.
STEPS = (("hand-off authorized", "hand-off: authorized"),
         ("update by what changed chosen", "start: update by what changed"),
         ("index read, fetch planned", "tree update: index read"),
         ("installed files copied", "tree update: "),
         ("files fetched and written", "tree update: "),
         ("more files fetched one by one", "tree update: "),
         ("assembled", "tree update: assembled"),
         ("verification started", "install: assembled tree"),
         ("swap: new application in place", "swap: new application in place"),
         ("installed (verified, swapped)", "state: installed at"),
         ("relaunch: client opened", "relaunch: opening"),
         ("relaunch: client confirmed", "relaunch: client"),
         ("exit", "exit: status"))
STEP_TAILS = {"installed files copied": "files copied from the installed application",
              "files fetched and written": "files fetched and written",
              "more files fetched one by one": "more files to fetch one by one"}


def timeline(home):
    """The update's steps from the support log: [(step, seconds since the authorization, the line)], in the
    order they happened; steps the log does not hold (the image was fetched, nothing was left) are absent."""
    lines = support_log(home)
    start = next((moment for moment, message in lines if message.startswith("hand-off: authorized")), None)
    if start is None:
        return []
    found = []
    for step, text in STEPS:
        tail = STEP_TAILS.get(step)
        for moment, message in lines:
            if moment >= start and message.startswith(text) and (tail is None or tail in message):
                found.append((step, (moment - start).total_seconds(), message))
                break
    return sorted(found, key=lambda entry: entry[1])


def stretches(home):
    """The installer's own timeline, from the time stamps of its support log."""
    moments = {}
    marks = (("start", "start: "), ("authorized", "hand-off: authorized"), ("installed", "state: installed at "),
             ("exit", "exit: status "))
    for moment, message in support_log(home):
        for name, text in marks:
            if message.startswith(text) and name not in moments:
                moments[name] = moment
    names = [name for name, _ in marks]
    for before, after in zip(names, names[1:]):
        if before in moments and after in moments:
            print(f"stretch {before}-{after} {(moments[after] - moments[before]).total_seconds():.3f}")
    rolled_back(support_log(home))


def rolled_back(lines):
    """After a failed probation: from the new version's opening (a crash at start follows it) to the relaunch
    of the previous version confirmed."""
    if not any(message.startswith("probation: the new version failed") for _, message in lines):
        return
    opened = next((moment for moment, message in lines if message.startswith("relaunch: opening")), None)
    back = [moment for moment, message in lines
            if message.startswith("relaunch: client") and message.endswith("confirmed; quitting")]
    if opened is not None and back:
        print(f"stretch opened-rolled-back {(back[-1] - opened).total_seconds():.3f}")


def main():
    installer, home = sys.argv[1], sys.argv[2]
    expected_status = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("handoff.py: cannot adopt the installer (prctl)")
    app = os.path.join(home, "Applications", "ZoltaNext.app")
    old_record, new_record = os.path.join(home, "old.record"), os.path.join(home, "new.record")
    permits = os.path.join(home, "permits")
    os.makedirs(permits, exist_ok=True)
    environment = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
    environment.update({"HOME": home, "QT_QPA_PLATFORM": "offscreen", "SAMPLE_CLIENT_RECORD": new_record})
    client = subprocess.Popen([os.path.join(app, "Contents", "MacOS", "ZoltaNext"), "--record", old_record,
                               "--hand-off-to", installer, "--permit-parent", permits], env=environment)
    if client.wait(60) != 0:
        sys.exit(f"handoff.py: the client exited {client.returncode}")
    started = dict(line.split("=", 1) for line in open(old_record + ".handoff").read().split())
    installer_pid = int(started["installer"])
    installed = wait_exit(installer_pid, 600, lambda: held_by_another_client(home))
    if installed is None:  # it stays open with a message a user would read: nobody will
        os.kill(installer_pid, signal.SIGKILL)
        wait_exit(installer_pid, 10)
        if held_by_another_client(home):
            sys.exit("handoff.py: the installer found another copy of the client running (this user's, with "
                     "the same identifier: another build's tests or demo on this machine) and waits for it to quit")
    if installed != expected_status:
        sys.exit(f"handoff.py: the installer exited {installed}, not {expected_status}")
    # The relaunched client records its pid when it starts; the installer quit after it saw it run. It must
    # be stopped: a client left running would keep the next run's installer waiting for it to quit.
    relaunched = None
    deadline = time.monotonic() + 10
    while relaunched is None and time.monotonic() < deadline:
        if os.path.exists(new_record):
            relaunched = next((int(line.split("=", 1)[1]) for line in open(new_record)
                               if line.startswith("pid=") and line.strip() != "pid="), None)
        time.sleep(0.002)
    if relaunched is None:
        sys.exit("handoff.py: the client was not relaunched")
    os.kill(relaunched, signal.SIGTERM)
    wait_exit(relaunched, 10)
    stretches(home)


if __name__ == "__main__":
    main()
