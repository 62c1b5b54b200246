"""The command line: what start, restart-room and stop are told.

Every value is checked against a pattern of what it may be before anything
uses it; numbers are digits only, read with int().
"""
import dataclasses
import os
import re
import sys

USAGE = """\
usage: sound-server.sh start DIR [--server pulseaudio|pipewire] [--without-sink]
         [--setup single|zones] [--outputs NAME[,NAME...]] [--load FILE]
         [--without-shm] [--exit-idle-time SECONDS|config] [--tcp PORT|auto [--tcp-address ADDRESS]]
         [--netns NAME] [--tunnel SERVER SINK [--tunnel-latency MS] [--tunnel-cookie FILE]]
         [--card-latency MS [--card-drift PPM] [--card-period MS]]
         [--setup rooms --rooms N [--room-server pulseaudio|pipewire] [--tunnel-latency MS]
          [--room-netns NAME ADDRESS]]
       sound-server.sh restart-room DIR K
       sound-server.sh stop DIR"""

SERVERS = ("pulseaudio", "pipewire")
ANNOUNCEMENT_SINK = "talvenor_announcement"


class Usage(Exception):
    """A command line that is not one of the usage's."""


@dataclasses.dataclass
class Config:
    action: str
    dir: str
    server: str = "pulseaudio"
    # The announcement sink's name; None with --without-sink.
    sink: str | None = ANNOUNCEMENT_SINK
    setup: str | None = None
    outputs: list[str] = dataclasses.field(default_factory=list)
    load: str | None = None
    shm: bool = True
    # A PulseAudio daemon's exit-idle-time: seconds, -1 (never), or None to
    # leave it to its daemon.conf.
    exit_idle_time: int | None = -1
    tcp_port: str | None = None  # "auto" or a port
    tcp_address: str = "127.0.0.1"
    # A network namespace of ip netns's to run in, and the one of the rooms
    # with the address they all listen on.
    netns: str | None = None
    room_netns: str | None = None
    room_address: str | None = None
    tunnel_server: str | None = None
    tunnel_sink: str | None = None
    tunnel_latency: int | None = None
    tunnel_cookie: str | None = None
    rooms: int | None = None
    room_server: str | None = None
    card_latency: int | None = None
    card_drift: str = "0"
    card_period: int = 25
    # The options as given, which restart-room takes up again.
    given: list[str] = dataclasses.field(default_factory=list)
    restarted_room: int | None = None


def number(text: str, low: int, high: int) -> int:
    if not re.fullmatch(r"[0-9]{1,9}", text) or not low <= int(text) <= high:
        raise Usage()
    return int(text)


def choice(text: str, choices) -> str:
    if text not in choices:
        raise Usage()
    return text


# Each option: how many values it takes and what it sets from them.
def _set(name, convert):
    return lambda config, text: setattr(config, name, convert(text))


# A value that goes into a module's arguments as one word.
def _word(text):
    if not re.fullmatch(r"[A-Za-z0-9_.,:/@+-]+", text):
        raise Usage()
    return text


def _tunnel(config, server, sink):
    config.tunnel_server, config.tunnel_sink = _word(server), _word(sink)


def _ipv4(text):
    if not re.fullmatch(r"[0-9]{1,3}(\.[0-9]{1,3}){3}", text) or any(int(part) > 255 for part in text.split(".")):
        raise Usage()
    return text


def loopback(address: str) -> bool:
    return address.startswith("127.")


# A name under NETNS_DIR, where ip netns keeps its namespaces.
NETNS_DIR = "/run/netns"


def _netns(text):
    if not re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}", text):
        raise Usage()
    return text


def _room_netns(config, name, address):
    config.room_netns, config.room_address = _netns(name), _ipv4(address)


def _names(text):
    names = text.split(",")
    if not all(re.fullmatch(r"[A-Za-z0-9_.-]+", name) for name in names):
        raise Usage()
    return names


def _drift(text):
    if not re.fullmatch(r"-?[0-9]{1,9}(\.[0-9]{1,9})?", text):
        raise Usage()
    return text


OPTIONS = {
    "--without-sink": (0, lambda config: setattr(config, "sink", None)),
    "--without-shm": (0, lambda config: setattr(config, "shm", False)),
    "--server": (1, _set("server", lambda text: choice(text, SERVERS))),
    "--setup": (1, _set("setup", lambda text: choice(text, ("single", "zones", "rooms")))),
    "--outputs": (1, _set("outputs", _names)),
    "--load": (1, _set("load", os.path.abspath)),
    "--tcp": (1, _set("tcp_port", lambda text: text if text == "auto" else str(number(text, 1, 65535)))),
    "--tcp-address": (1, _set("tcp_address", _ipv4)),
    "--netns": (1, _set("netns", _netns)),
    "--tunnel": (2, _tunnel),
    "--tunnel-latency": (1, _set("tunnel_latency", lambda text: number(text, 1, 60000))),
    "--tunnel-cookie": (1, _set("tunnel_cookie", lambda text: _word(os.path.abspath(text)))),
    # Rooms' addresses run from 127.0.0.2 up.
    "--rooms": (1, _set("rooms", lambda text: number(text, 1, 253))),
    "--room-server": (1, _set("room_server", lambda text: choice(text, SERVERS))),
    "--room-netns": (2, _room_netns),
    "--card-latency": (1, _set("card_latency", lambda text: number(text, 0, 60000))),
    "--card-drift": (1, _set("card_drift", _drift)),
    "--card-period": (1, _set("card_period", lambda text: number(text, 1, 50))),
    "--exit-idle-time": (1, _set("exit_idle_time", lambda text: None if text == "config" else number(text, 0, 86400))),
}


def parse_options(config: Config, arguments: list[str]) -> Config:
    config.given = list(arguments)
    config.server = os.environ.get("TALVENOR_SOUND_SERVER") or config.server
    while arguments:
        if arguments[0] not in OPTIONS:
            raise Usage()
        count, apply = OPTIONS[arguments[0]]
        if len(arguments) <= count:
            raise Usage()
        apply(config, *arguments[1:count + 1])
        arguments = arguments[count + 1:]
    choice(config.server, SERVERS)
    config.room_server = config.room_server or config.server
    check(config)
    return config


def check(config: Config) -> None:
    """The options that do not go together."""
    if (config.setup == "rooms") != (config.rooms is not None):
        raise Usage()
    if config.tunnel_latency is not None and config.tunnel_server is None and config.setup != "rooms":
        raise Usage()
    if config.tunnel_cookie is not None and (config.tunnel_server is None or not os.path.isfile(config.tunnel_cookie)):
        raise Usage()
    if config.setup == "rooms" and (config.tunnel_server or not config.sink or config.outputs or config.load):
        raise Usage()
    if config.load is not None and not os.path.isfile(config.load):
        raise Usage()
    # Beyond the loopback addresses only inside a namespace of the caller's,
    # which nothing of the machine's network reaches but its links.
    if not loopback(config.tcp_address) and config.netns is None:
        raise Usage()
    if config.room_netns is not None and (config.setup != "rooms" or loopback(config.room_address)):
        raise Usage()
    for name in (config.netns, config.room_netns):
        if name is not None and not os.path.exists(os.path.join(NETNS_DIR, name)):
            raise Usage()
    # A PulseAudio daemon's cards only: PipeWire's follow its graph.
    cards_server = config.room_server if config.setup == "rooms" else config.server
    if "--card-period" in config.given and (config.card_latency is None or cards_server != "pulseaudio"):
        raise Usage()
    # A PulseAudio daemon's setting, of the server itself (not its rooms').
    if "--exit-idle-time" in config.given and (config.server != "pulseaudio" or config.setup == "rooms"):
        raise Usage()
    # A tunnel is an announcement sink of this program's; it cannot be had
    # together with one from a file, or without one.
    if config.tunnel_server is not None and (config.load is not None or not config.sink):
        raise Usage()


def parse(argv: list[str]) -> Config:
    if len(argv) < 2 or not argv[1]:
        raise Usage()
    action, directory, rest = argv[0], argv[1], argv[2:]
    if action == "stop" and not rest:
        return Config(action, directory)
    if action == "start":
        return parse_options(Config(action, directory), rest)
    if action == "restart-room" and len(rest) == 1:
        # The station's room as it was started: by the station's options.
        room = number(rest[0], 1, 253)
        try:
            with open(os.path.join(directory, "options"), "rb") as file:
                given = [word.decode() for word in file.read().split(b"\0")[:-1]]
        except OSError:
            raise Usage() from None
        config = parse_options(Config(action, directory), given)
        if config.setup != "rooms" or room > config.rooms:
            raise Usage()
        config.restarted_room = room
        return config
    raise Usage()


def usage() -> int:
    print(USAGE, file=sys.stderr)
    return 2
