"""--setup rooms: a station and the rooms it plays in. Each room is a server
of this program's in DIR/room_K, as a room's machine runs it: its output the
null sink (or virtual card) room_K, and the native protocol on its own
address 127.0.0.(K+1) (with --room-netns, on a port of its own of the
address given, in that network namespace), to peers that present its
cookie only (a PulseAudio room as config/pulseaudio/talvenor-room.pa sets
it up). The station's announcement sink is a combined sink over one tunnel
per room. On PulseAudio it is set up as a station sets it up: the tunnels
of config/pulseaudio/talvenor-station-rooms.pa in its startup script
(DIR/station-rooms.pa, included by the daemon's), each presenting its
room's cookie from a file of the station's (DIR/cookies/room_K, readable by
its user only), and talvenor-offer-sink makes the combined sink over them.
On PipeWire, whose tunnel presents the server's own cookie, every room is
given the station's, and the tunnels and the combined sink are loaded once
it runs.
A room's keeper is owned by the station's: the rooms end with the station.
"""
import contextlib
import os
import pathlib
import shutil

import ownership
import templates
from server import COOKIE, Server, environment, failed, output_of, run_step, wait_until, write_cookie
from setups import Setup

SCRIPT = str(pathlib.Path(__file__).resolve().parents[1] / "sound-server.sh")

# Each tunnel keeps this much queued in its room unless --tunnel-latency
# says otherwise: the shipped station file's figure.
TUNNEL_LATENCY_MS = 20


def address(server: Server, room: int) -> str:
    return server.config.room_address or f"127.0.0.{room + 1}"


def room_dir(server: Server, room: int) -> str:
    return os.path.join(server.dir, f"room_{room}")


def station_cookie(server: Server, room: int) -> str:
    return os.path.join(server.dir, "cookies", f"room_{room}")


def room_cookie(server: Server, room: int) -> str:
    return os.path.join(room_dir(server, room), "home", COOKIE)


def read_port(path: str) -> str:
    with open(path) as file:
        return file.read().strip()


def start_room(server: Server, room: int, owner: str, port: str = "auto") -> None:
    """Starts room ROOM's server, owned by the station's keeper OWNER, on
    PORT: a free one, or the one the station's tunnel names when the room
    starts again."""
    config, directory = server.config, room_dir(server, room)
    step = f"starting room {room} ({directory})"
    argv = [SCRIPT, "start", directory, "--server", config.room_server, "--outputs", f"room_{room}",
            "--tcp", port, "--tcp-address", address(server, room)]
    if config.room_netns:
        argv += ["--netns", config.room_netns]
    if not config.shm:
        argv.append("--without-shm")
    if config.card_latency is not None:
        argv += ["--card-latency", str(config.card_latency)]
        if "--card-period" in config.given:
            argv += ["--card-period", str(config.card_period)]
        # One room's card runs off, as one machine's crystal may.
        if room == config.rooms:
            argv += ["--card-drift", config.card_drift]
    os.makedirs(directory, exist_ok=True)
    if config.server == "pipewire":
        with open(server.cookie, "rb") as file:
            write_cookie(room_cookie(server, room), file.read())
    run_step(server, step, argv, dict(os.environ, **{ownership.OWNER_VARIABLE: owner}))
    try:
        port = read_port(os.path.join(directory, "tcp-port"))
    except OSError:
        raise failed(server, step, "no port recorded") from None
    # Where restart-room finds it, whatever became of the room's directory.
    with open(os.path.join(server.dir, f"room_{room}.port"), "w") as file:
        file.write(port + "\n")
    with open(room_cookie(server, room), "rb") as file:
        write_cookie(station_cookie(server, room), file.read())
    # A room's card is one of the station's stand-in outputs.
    if config.card_latency is not None:
        cards = os.path.join(server.dir, "cards")
        os.makedirs(cards, exist_ok=True)
        for suffix in (".raw", ".times", ".dry"):
            link = os.path.join(cards, f"room_{room}{suffix}")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(os.path.join(directory, "cards", f"room_{room}{suffix}"), link)


def start_rooms(server: Server) -> None:
    owner = ownership.identity(os.getpid())
    for room in range(1, server.config.rooms + 1):
        with open(os.path.join(server.dir, "rooms"), "a") as rooms:
            rooms.write(room_dir(server, room) + "\n")
        start_room(server, room, owner)


# The PulseAudio station's startup lines, in DIR.
STATION_FILE = "station-rooms.pa"


def station_file(server: Server) -> str:
    return os.path.join(server.dir, STATION_FILE)


def tunnel(server: Server, room: int) -> dict:
    """What the station's tunnel to ROOM is filled in with."""
    return dict(room=room, address=address(server, room),
                port=read_port(os.path.join(server.dir, f"room_{room}.port")),
                cookie=station_cookie(server, room), latency=server.config.tunnel_latency or TUNNEL_LATENCY_MS)


def start_rooms_and_station_file(server: Server) -> None:
    """The rooms, then the PulseAudio station's startup lines: a tunnel to
    each room."""
    start_rooms(server)
    with open(station_file(server), "w") as file:
        file.writelines(templates.render("pulseaudio.pa", "station-tunnel", **tunnel(server, room)) + "\n"
                        for room in range(1, server.config.rooms + 1))


def pipewire_modules(server: Server) -> list[str]:
    """A PipeWire station's tunnels, one per room, and its combined sink
    over them."""
    rooms = range(1, server.config.rooms + 1)
    modules = [templates.module("pipewire-pulse.pa", "station-tunnel", **tunnel(server, room)) for room in rooms]
    modules.append(templates.module("pipewire-pulse.pa", "station-combine",
                                    slaves=",".join(f"room_{room}" for room in rooms)))
    return modules


def room_has_stream(server: Server, room: int) -> bool:
    directory = room_dir(server, room)
    env = dict(environment(server), HOME=os.path.join(directory, "home"),
               XDG_RUNTIME_DIR=os.path.realpath(os.path.join(directory, "run")))
    return bool(output_of(["pactl", "list", "short", "sink-inputs"], env).strip())


def wait_for_tunnels(server: Server) -> None:
    """Each room admitted the station's tunnel: its stream is there."""
    for room in range(1, server.config.rooms + 1):
        wait_until(server, f"waiting for room {room} to take the station's tunnel",
                   lambda: room_has_stream(server, room))


def setup(server: Server) -> Setup:
    if server.config.server == "pulseaudio":
        return Setup(sink=server.config.sink, load=station_file(server), before=start_rooms_and_station_file,
                     after=wait_for_tunnels, offer_on="talvenor_rooms")
    return Setup(sink=server.config.sink, modules=pipewire_modules, before=start_rooms, after=wait_for_tunnels,
                 offer_on="talvenor_rooms")


def restart_room(server: Server, room: int) -> None:
    """Starts room ROOM of the station in DIR again as start started it, on
    the same port (after its server was lost, as a room's machine restarts);
    the station's tunnel to it is not loaded again."""
    step = f"restarting room {room}"
    try:
        port = read_port(os.path.join(server.dir, f"room_{room}.port"))
        with open(os.path.join(server.dir, "keeper")) as file:
            owner = file.read().strip()
    except OSError:
        raise failed(server, step, "the station is not running") from None
    start_room(server, room, owner, port)


def remove_station_files(directory: str) -> None:
    shutil.rmtree(os.path.join(directory, "cookies"), ignore_errors=True)
    with contextlib.suppress(FileNotFoundError):
        os.remove(os.path.join(directory, STATION_FILE))
