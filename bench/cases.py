"""The cases of a run: how many streams and sessions in flight, and how the
cases of the port forwarders are named beside those of the SOCKS servers."""

STREAMS = (1, 8, 32, 64, 256)      # parallel CONNECT streams
CONCURRENCY = (1, 32, 256)         # short sessions in flight
LOGIN_CONCURRENCY = (1, 32)        # the same with user name and password
HELD = (1000, 10000, 100000)       # idle relayed connections, as limits allow
MAP_STREAMS = (1, 8, 64)           # port forwarders
MAP_CONCURRENCY = (1, 32)
MAP_PREFIX = "map-"
# The forwarders held at every step (the others at the first only): haproxy's
# event loop against TcpMap with and without parked relays.
MAP_HOLD_ALL = ("haproxy", "tarvex", "tarvex-park")
# tarvex on its other relay paths, 8 streams each way: copying through the
# client's buffer (a handler module sees every chunk) and logging every chunk
# (log level 10).
OTHER_PATHS = (("copy", "copy path"), ("log10", "log level 10"))
OTHER_STREAMS = 8
# The same over ::1 (the servers listen there, the destinations too): one
# stream up and short sessions, beside their IPv4 rows.
IPV6_STREAMS = 1
IPV6_CONCURRENCY = 32
IPV6_PREFIX = "v6-"
# Cases counted with perf stat on the server: context switches, system calls
# and CPU time per session or per MB (SOCKS servers only).
COUNTED = (("sess", 1), ("up", 1), ("down", 1), ("up", 64), ("down", 64))


def counted_case(kind, n):
    return "count-%s%d" % (kind, n)


def case_name(suite, base):
    return base if suite == "socks" else MAP_PREFIX + base


def base_case(name):
    """The SOCKS case a forwarder or other-path case matches: direct is
    measured once for all of them."""
    for prefix in [MAP_PREFIX] + ["%s-" % p for p, _ in OTHER_PATHS]:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name
