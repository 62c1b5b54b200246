"""start, restart-room and stop."""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import sys
import tempfile
import time

import cards
import ownership
import pipewire
import pulseaudio
import rooms
import setups
import templates
from options import NETNS_DIR, Config
from server import (RUNTIME_PARENT, RUNTIME_PREFIX, Server, answers, check_running, environment, failed,
                    has_sink, load_module, log_end, printed_environment, run_step, wait_until,
                    write_cookie)

KINDS = {"pulseaudio": pulseaudio.start, "pipewire": pipewire.start}
SETUPS = {None: setups.plain, "single": setups.single, "zones": setups.zones, "rooms": rooms.setup}

# What start leaves in DIR besides the logs, home/ and cards/; stop removes it.
RECORDS = ("keeper", "pids", "pid", "tcp-port", "rooms", "options")
TCP_CANDIDATES = 20
_CLONE_NEWNET = 0x40000000


def make_runtime(server: Server) -> None:
    """The server's runtime folder, short wherever DIR is (a socket's path
    has room for 108 bytes), and DIR/run naming it. Its pulse/ is made here:
    pipewire-pulse 0.3.65 fails to start when a client makes it between
    its own check and its mkdir, as the wait for its answer did."""
    server.runtime = tempfile.mkdtemp(prefix=RUNTIME_PREFIX, dir=RUNTIME_PARENT)
    os.mkdir(os.path.join(server.runtime, "pulse"), 0o700)
    os.symlink(server.runtime, os.path.join(server.dir, "run"))


def remove_runtime(directory: str) -> None:
    link = os.path.join(directory, "run")
    if os.path.islink(link):
        target = os.readlink(link)
        if os.path.dirname(target) == RUNTIME_PARENT and os.path.basename(target).startswith(RUNTIME_PREFIX):
            shutil.rmtree(target, ignore_errors=True)
        os.remove(link)
    elif os.path.isdir(link):
        shutil.rmtree(link)


def serve_tcp(server: Server) -> None:
    """The native protocol on --tcp-address, to peers that present the
    server's cookie (which pipewire-pulse does not check). The server binds
    the port itself: "auto" tries ports from a random one on until the
    server takes one, so that servers started at the same time do not
    collide; the port goes to DIR/tcp-port once a client is let in there."""
    config = server.config
    step = f"opening the TCP listener on {config.tcp_address}"
    if config.tcp_port == "auto":
        first = 20000 + int.from_bytes(os.urandom(2), "little") % 40000
        ports = [str(port) for port in range(first, first + TCP_CANDIDATES)]
    else:
        ports = [config.tcp_port]
    for port in ports:
        try:
            load_module(server, step, templates.module(setups.kind_file(server), "tcp",
                                                       address=config.tcp_address, port=port))
            break
        except ownership.Failed:
            continue
    else:
        raise failed(server, step, f"no port of {ports[0]}..{ports[-1]} taken{log_end(server, 'steps')}")
    wait_until(server, step, lambda: answers(server, f"tcp:{config.tcp_address}:{port}"))
    with open(os.path.join(server.dir, "tcp-port"), "w") as file:
        file.write(port + "\n")


def run_start(server: Server) -> str:
    """start's steps, in the keeper; returns the environment line."""
    config = server.config
    make_runtime(server)
    write_cookie(server.cookie)
    setup = SETUPS[config.setup](server)
    setup.before(server)
    cards.write_alsa_configuration(server, setup.outputs)
    env = environment(server)
    if config.tunnel_cookie and config.server == "pipewire":
        # The cookie PipeWire's tunnel presents.
        env["PULSE_COOKIE"] = config.tunnel_cookie
    KINDS[config.server](server, setup.outputs, setup.load, env)
    for module in setup.modules(server):
        load_module(server, f"loading {module.split()[0]} for the announcement sink", module)
        # A tunnel's sink appears only once its connection is up, a round
        # trip later across a network, and a later line may name it.
        made = re.search(r"\bsink_name=(\S+)", module)
        if made:
            wait_until(server, f"waiting for the sink {made[1]}", lambda: has_sink(server, made[1]))
    setup.after(server)
    if setup.offer_on:
        run_step(server, f"offering the announcement sink on {setup.offer_on} (talvenor-offer-sink)",
            [setups.OFFER, setup.offer_on])
    if setup.sink:
        wait_until(server, f"waiting for the sink {setup.sink}", lambda: has_sink(server, setup.sink))
    if config.tcp_port:
        serve_tcp(server)
    check_running(server)
    return printed_environment(server)


def teardown(server: Server) -> None:
    ownership.end_children(server.processes)
    remove_runtime(server.dir)


def enter_netns(name: str) -> None:
    """Moves this process, and so whatever it starts, into the network
    namespace NAME (Python 3.11 has no os.setns)."""
    fd = os.open(os.path.join(NETNS_DIR, name), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if ctypes.CDLL(None, use_errno=True).setns(fd, _CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
    finally:
        os.close(fd)


def _interrupted(signum, frame):
    raise SystemExit(1)


def start(config: Config) -> int:
    """Starts the server; see main.py."""
    os.makedirs(config.dir, exist_ok=True)
    server = Server(config, os.path.abspath(config.dir))
    with ownership.directory_lock(server.dir):
        # A server left behind in this directory by an interrupted run would
        # answer in place of the new one.
        stop_locked(server.dir)
        os.makedirs(server.home, exist_ok=True)
        for name in ("pids", "steps.log"):
            open(os.path.join(server.dir, name), "w").close()
        if config.setup == "rooms":
            with open(os.path.join(server.dir, "options"), "wb") as file:
                file.write(b"".join(word.encode() + b"\0" for word in [*config.given, "--server", config.server]))
        if ownership.start_keeper(server.dir, lambda: run_start(server), lambda: teardown(server)) != 0:
            stop_locked(server.dir)
            return 1
    return 0


def restart_room(config: Config) -> int:
    server = Server(config, os.path.abspath(config.dir))
    with ownership.directory_lock(server.dir):
        try:
            rooms.restart_room(server, config.restarted_room)
        except ownership.Failed as failure:
            print(failure, file=sys.stderr)
            return 1
    return 0


def copy_logs(directory: str) -> int:
    """Copies the server's logs to TALVENOR_SOUND_SERVER_LOGS, if set."""
    logs = os.environ.get("TALVENOR_SOUND_SERVER_LOGS")
    if not logs or not os.path.exists(os.path.join(directory, "pids")):
        return 0
    status = 0
    for name in sorted(os.listdir(directory)):
        if name.endswith(".log"):
            try:
                shutil.copy(os.path.join(directory, name), os.path.join(logs, f"{time.time_ns()}-{os.getpid()}-{name}"))
            except OSError as error:
                print(f"sound-server.sh: copying {directory}/{name} to {logs}: {error}", file=sys.stderr)
                status = 1
    return status


def stop_locked(directory: str) -> int:
    """Ends the server in DIRECTORY and its rooms, then copies its logs; a
    log that cannot be copied is reported, after everything has ended."""
    ownership.stop_keeper(directory)
    status = 0
    # The rooms after the station, whose tunnels use them.
    try:
        with open(os.path.join(directory, "rooms")) as file:
            room_dirs = file.read().split()
    except FileNotFoundError:
        room_dirs = []
    for room_dir in room_dirs:
        status |= stop(room_dir)
    remove_runtime(directory)
    status |= copy_logs(directory)
    for name in RECORDS:
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(directory, name))
    rooms.remove_station_files(directory)
    return status


def stop(directory: str) -> int:
    if not os.path.isdir(directory):
        return 0
    directory = os.path.abspath(directory)
    with ownership.directory_lock(directory):
        return stop_locked(directory)


def run(config: Config) -> int:
    # Interrupted, start and restart-room end what they started; they end as
    # well when their caller ends first (no one would stop the server).
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    if config.action != "stop":
        ownership.die_with_parent(signal.SIGTERM, os.getppid())
        if config.netns:
            try:
                enter_netns(config.netns)
            except OSError as error:
                print(f"sound-server.sh: entering the network namespace {config.netns}: {error}", file=sys.stderr)
                return 1
    if config.action == "start":
        return start(config)
    if config.action == "restart-room":
        return restart_room(config)
    return stop(config.dir)
