"""Virtual sound cards (tests/virtual_card) as a server's outputs
(--card-latency): each card's converter takes 48 kHz from the buffer the
server sets up and lets each frame out the card's latency later, which it
counts in the delay it reports. What left card NAME is in DIR/cards/NAME.raw
(48 kHz s16le stereo); DIR/cards/NAME.times has a line "FRAME MONOTONIC_NS"
at least every 10 ms of it, DIR/cards/NAME.dry one where the card ran dry."""
import os
import pathlib

import templates
from server import Server, failed

ROOT = pathlib.Path(__file__).resolve().parents[2]


def plugin() -> str:
    return os.environ.get("TALVENOR_VIRTUAL_CARD") or \
        str(ROOT / "build/tests/virtual_card/libasound_module_pcm_virtual_card.so")


def in_use(server: Server, outputs: list[str]) -> bool:
    return server.config.card_latency is not None and bool(outputs)


def write_alsa_configuration(server: Server, outputs: list[str]) -> None:
    """The cards in the home's ALSA configuration, each with files emptied
    for this start. Every card but the first runs off by --card-drift, as a
    second card's crystal does; a server's only card runs off by itself,
    against the machine's clock."""
    asoundrc = os.path.join(server.home, ".asoundrc")
    if os.path.exists(asoundrc):
        os.remove(asoundrc)
    if not in_use(server, outputs):
        return
    if not os.path.isfile(plugin()):
        raise failed(server, "setting up the virtual cards", f"no plugin at {plugin()}")
    cards = os.path.join(server.dir, "cards")
    os.makedirs(cards, exist_ok=True)
    lines = [templates.render("asoundrc", "plugin", plugin=plugin())]
    for index, output in enumerate(outputs):
        base = os.path.join(cards, output)
        for suffix in (".raw", ".times", ".dry"):
            open(base + suffix, "w").close()
        drift = server.config.card_drift if index > 0 or len(outputs) == 1 else "0"
        lines.append(templates.render("asoundrc", "card", name=output, file=base,
                                      latency=server.config.card_latency, drift=drift))
    with open(asoundrc, "w") as file:
        file.write("\n".join(lines) + "\n")


def pipewire_nodes(server: Server, outputs: list[str]) -> str:
    """PipeWire's configuration of a sink node per card."""
    nodes = [templates.render("pipewire.conf", "card", name=output,
                              latency_ns=server.config.card_latency * 1000000) for output in outputs]
    return templates.render("pipewire.conf", "cards", cards="\n".join(nodes)) + "\n"
