"""The setups: what outputs stand in for the machine's, what file is loaded
as a user would load it, and which announcement sink this program adds.
Each is a function that returns a Setup; rooms.setup is the station's.

Without --setup the announcement sink is a null sink of this program's
(--tunnel: a tunnel to another server's sink), unless --outputs adds
stand-in outputs, the first the default one, and leaves the announcement
sink to the file --load names. --setup single and zones load the shipped
files of config/ for the server's kind (or of TALVENOR_CONFIG_DIR, a build
tree's config/, as installed) on their stand-in outputs."""
import dataclasses
import os
import pathlib
from typing import Callable

import templates
from server import Server

ROOT = pathlib.Path(__file__).resolve().parents[2]
OFFER = str(ROOT / "station" / "talvenor-offer-sink")


def _nothing(server: Server) -> None:
    pass


@dataclasses.dataclass
class Setup:
    # Null sinks (virtual cards with --card-latency) standing in for the
    # machine's outputs, the first the default one.
    outputs: list[str] = dataclasses.field(default_factory=list)
    # A file of the server's kind that the server loads as a user's.
    load: str | None = None
    # The announcement sink to wait for; None when there is to be none.
    sink: str | None = None
    # The announcement sink of this program's: the modules that make it,
    # loaded once the server answers.
    modules: Callable[[Server], list[str]] = lambda server: []
    # Steps before the server starts, and once its modules are loaded.
    before: Callable[[Server], None] = _nothing
    after: Callable[[Server], None] = _nothing
    # The combined sink on which talvenor-offer-sink offers the announcement
    # sink, as a station's start does.
    offer_on: str | None = None


def kind_file(server: Server) -> str:
    """The template file of modules that the server's kind loads."""
    return "pulseaudio.pa" if server.config.server == "pulseaudio" else "pipewire-pulse.pa"


def shipped(server: Server, name: str) -> str:
    config = os.environ.get("TALVENOR_CONFIG_DIR") or str(ROOT / "config")
    extension = "pa" if server.config.server == "pulseaudio" else "conf"
    return os.path.join(config, server.config.server, f"{name}.{extension}")


def own_sink(server: Server) -> list[str]:
    """A null sink, or with --tunnel a tunnel in the clip format: on
    PulseAudio module-tunnel-sink-new, whose latency follows what its
    streams ask for, or with --tunnel-latency module-tunnel-sink, which
    keeps that latency; PipeWire's tunnel keeps its own latency unless
    told one. The tunnel presents --tunnel-cookie, else this server's
    cookie."""
    config = server.config
    if config.tunnel_server is None:
        return [templates.module(kind_file(server), "null-sink", name=config.sink)]
    section = "tunnel" if config.tunnel_latency is None else "tunnel-fixed-latency"
    return [templates.module(kind_file(server), section, name=config.sink, server=config.tunnel_server,
                             sink=config.tunnel_sink, latency=config.tunnel_latency,
                             cookie=config.tunnel_cookie or server.cookie)]


def plain(server: Server) -> Setup:
    config = server.config
    if config.load is None and not config.outputs and config.sink:
        return Setup(sink=config.sink, modules=own_sink)
    return Setup(outputs=config.outputs, load=config.load, sink=config.sink if config.load else None)


def single(server: Server) -> Setup:
    """talvenor-announcement on "speakers" (and "speakers_2", not the
    default)."""
    return Setup(outputs=["speakers", "speakers_2"], load=shipped(server, "talvenor-announcement"),
                 sink=server.config.sink)


def zones(server: Server) -> Setup:
    """talvenor-announcement-zones on "platform_1" and "platform_2"."""
    return Setup(outputs=["platform_1", "platform_2"], load=shipped(server, "talvenor-announcement-zones"),
                 sink=server.config.sink, offer_on="talvenor_zones")
