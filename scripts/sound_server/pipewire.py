"""PipeWire with its session manager (WirePlumber) and its PulseAudio
server (pipewire-pulse), on a private session bus. A file --load names goes
to its pipewire.conf.d, where PipeWire reads it at start, as a user's
would."""
import os
import select
import shutil
import subprocess

import cards
import templates
from server import (Server, WAIT_SECONDS, answers, failed, has_sink, load_module, log_end, output_of,
                    record_protocol_server, run_step, spawn, succeeds, wait_until)


def start_session_bus(server: Server, env: dict) -> str:
    """A private session bus, which keeps the machine's desktop, if any, out
    of the session manager's way; returns its address once it listens."""
    step = "starting the session bus (dbus-daemon)"
    bus = spawn(server, step, "session-bus",
                ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                 f"--address=unix:path={server.runtime}/bus"], env, stdout=subprocess.PIPE)
    with bus.popen.stdout as printed:
        ready, _, _ = select.select([printed], [], [], WAIT_SECONDS)
        address = printed.readline().decode().strip() if ready else ""
    if not address:
        raise failed(server, step, f"dbus-daemon told no address{log_end(server, 'session-bus')}")
    return address


def configure(server: Server, load: str | None, outputs: list[str]) -> None:
    """What PipeWire and WirePlumber read at start, in the home: a user's
    fragment goes where PipeWire reads it; one that an earlier start in
    this directory left there would be read as well."""
    config = os.path.join(server.home, ".config")
    for name in ("pipewire", "wireplumber"):
        shutil.rmtree(os.path.join(config, name), ignore_errors=True)
    # The session manager's own settings for a private server, which also
    # let it run where systemd does not (a chroot, a container).
    shutil.copytree(templates.DIRECTORY / "wireplumber", os.path.join(config, "wireplumber"))
    fragments = os.path.join(config, "pipewire", "pipewire.conf.d")
    os.makedirs(fragments)
    if load:
        shutil.copy(load, fragments)
    if cards.in_use(server, outputs):
        with open(os.path.join(fragments, "00-virtual-cards.conf"), "w") as file:
            file.write(cards.pipewire_nodes(server, outputs))


def session_manager_connected(server: Server, env: dict) -> bool:
    """WirePlumber's client on the server: pipewire-pulse lists every client
    of the graph."""
    return 'application.process.binary = "wireplumber"' in output_of(["pactl", "list", "clients"], env)


def start(server: Server, outputs: list[str], load: str | None, env: dict) -> None:
    env = dict(env, DBUS_SESSION_BUS_ADDRESS=start_session_bus(server, env))
    configure(server, load, outputs)
    step = f"starting PipeWire{f' with {load}' if load else ''}"
    spawn(server, step, "pipewire", ["pipewire"], env)
    wait_until(server, step, lambda: succeeds(["pw-cli", "info", "0"], env))
    manager = "starting the session manager (WirePlumber)"
    spawn(server, manager, "wireplumber", ["wireplumber"], env)
    step = "starting pipewire-pulse"
    record_protocol_server(server, spawn(server, step, "pipewire-pulse", ["pipewire-pulse"], env))
    wait_until(server, step, lambda: answers(server))
    # Streams stay unlinked until the session manager has joined the graph.
    wait_until(server, manager, lambda: session_manager_connected(server, env))
    for output in outputs:
        if cards.in_use(server, outputs):
            wait_until(server, f"waiting for the virtual card {output}", lambda: has_sink(server, output))
        else:
            load_module(server, f"loading module-null-sink for the output {output}",
                        templates.module("pipewire-pulse.pa", "null-sink", name=output))
    if outputs:
        run_step(server, f"setting the default sink to {outputs[0]}", ["pactl", "set-default-sink", outputs[0]])
