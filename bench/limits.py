"""Descriptor and thread limits: raised as far as this process may, and the
number of idle connections the hold case can afford under them."""

import os
import resource

WANT_FILES = 65536
# Each held connection costs the generator two descriptors (its end and the
# echo's end) and a relay two (client and destination); a relay that runs a
# thread per connection also needs one task per connection.
PER_CONN_FILES = 2
PER_CONN_TASKS = 1
SPARE = 512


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


state = {"files": 0}


def raise_limits():
    state["files"] = _raise(resource.RLIMIT_NOFILE, WANT_FILES)
    _raise(resource.RLIMIT_NPROC, 1 << 20)
    return ["descriptor limit (ulimit -n) of the load generator and the peers: %d; tarvex runs "
            "with ulimit -n and -u 16384, as the README says" % state["files"]]


def held_counts(quick):
    counts = [1000]
    if quick:
        return counts
    tasks = task_limit()
    if state["files"] >= 5000 * PER_CONN_FILES + SPARE and tasks >= 5000 * PER_CONN_TASKS + SPARE:
        counts.append(5000)
    return counts
