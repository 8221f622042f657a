"""Descriptor and thread limits: raised as far as this process may, and the
number of idle connections the hold case can afford under them."""

import os
import resource

from cases import HELD

WANT_FILES = 131072
# The load generator holds one descriptor per held connection in each of its
# two processes (client ends, echo ends). A relay holds two (client and
# destination) and a thread-per-connection relay one task; the Go server
# also holds a pipe pair per direction, so that it meets the descriptor limit
# first, which is part of what the held case shows.
RELAY_FILES = 2
PER_CONN_TASKS = 1
SPARE = 512
STEP = 500  # a step the limits cannot afford gives way to the largest multiple of this that fits


def _raise(kind, want):
    """Soft limit up to the hard one, and the hard one up to want where allowed."""
    hard = resource.getrlimit(kind)[1]
    target = hard
    if hard != resource.RLIM_INFINITY and hard < want:
        try:  # allowed with CAP_SYS_RESOURCE
            resource.setrlimit(kind, (want, want))
            target = want
        except (ValueError, OSError):
            pass
    resource.setrlimit(kind, (target, target))
    return resource.getrlimit(kind)[0]


def _read_int(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return None if text == "max" else int(text)
    except (OSError, ValueError):
        return None


def _cgroup_pids_max():
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            v = _read_int("/sys/fs/cgroup%s/pids.max" % path)
        elif "pids" in controllers.split(","):
            v = _read_int("/sys/fs/cgroup/pids%s/pids.max" % path)
        else:
            continue
        if v is not None:
            return v
    return None


def task_limit():
    """The fewest tasks (threads) any of the kernel-wide limits leave."""
    limits = [_read_int("/proc/sys/kernel/threads-max"), _read_int("/proc/sys/kernel/pid_max"),
              _cgroup_pids_max()]
    if os.getuid() != 0:
        soft = resource.getrlimit(resource.RLIMIT_NPROC)[0]
        limits.append(None if soft == resource.RLIM_INFINITY else soft)
    return min(v for v in limits if v is not None)


state = {"files": 0, "tasks": 0}


def raise_limits():
    state["files"] = _raise(resource.RLIMIT_NOFILE, WANT_FILES)
    _raise(resource.RLIMIT_NPROC, 1 << 20)
    state["tasks"] = task_limit()
    return ["descriptor limit (ulimit -n) of the load generator and the peers: %d; tarvex runs "
            "with ulimit -n and -u of 32768 as the README says, or the hard limit where that is "
            "lower" % state["files"]]


def held_counts(quick):
    """The steps of the held case, and a note for each that the limits cut
    down; the quick run takes the first step only."""
    if quick:
        return list(HELD[:1]), []
    fits = min((state["files"] - SPARE) // RELAY_FILES, state["tasks"] - SPARE)
    counts, notes = [], []
    for n in HELD:
        if n > fits:
            cut = fits // STEP * STEP
            notes.append("held step %d left out: a relay needs %d descriptors for it and the "
                         "limits here allow %d descriptors and %d tasks; the last step is %d"
                         % (n, n * RELAY_FILES + SPARE, state["files"], state["tasks"], cut))
            if counts and cut > counts[-1]:
                counts.append(cut)
            break
        counts.append(n)
    return counts, notes
