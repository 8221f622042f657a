"""The cases of a run: how many streams and sessions in flight, and how the
cases of the port forwarders are named beside those of the SOCKS servers."""

STREAMS = (1, 8, 32, 64, 256)      # parallel CONNECT streams
CONCURRENCY = (1, 32, 256)         # short sessions in flight
LOGIN_CONCURRENCY = (1, 32)        # the same with user name and password
HELD = (1000, 5000, 10000)         # idle relayed connections, as limits allow
MAP_STREAMS = (1, 8, 64)           # port forwarders
MAP_CONCURRENCY = (1, 32)
MAP_PREFIX = "map-"


def case_name(suite, base):
    return base if suite == "socks" else MAP_PREFIX + base


def base_case(name):
    """The SOCKS case a forwarder case matches: direct is measured once for both."""
    return name[len(MAP_PREFIX):] if name.startswith(MAP_PREFIX) else name
