"""A PulseAudio daemon: its script (templates/pulseaudio.pa) with the
stand-in outputs, then the file --load names, included last as the
machine's own script would include it after its sound cards."""
import math
import os

import cards
import templates
from server import Server, answers, failed, record_protocol_server, spawn, wait_until


def script(server: Server, outputs: list[str], load: str | None) -> str:
    section = "card-sink" if cards.in_use(server, outputs) else "null-sink"
    lines = [templates.render("pulseaudio.pa", "daemon")]
    lines += [templates.render("pulseaudio.pa", section, name=output) for output in outputs]
    if outputs:
        lines.append(templates.render("pulseaudio.pa", "default-sink", name=outputs[0]))
    if load:
        lines.append(templates.render("pulseaudio.pa", "include", file=load))
    return "\n".join(lines) + "\n"


def start(server: Server, outputs: list[str], load: str | None, env: dict) -> None:
    path = os.path.join(server.dir, "server.pa")
    with open(path, "w") as file:
        file.write(script(server, outputs, load))
    if cards.in_use(server, outputs):
        period = server.config.card_period
        # The user's daemon.conf, read in place of the machine's.
        settings = os.path.join(server.home, ".config", "pulse")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "daemon.conf"), "w") as file:
            file.write(templates.render("pulseaudio.pa", "card-periods", fragments=math.ceil(100 / period),
                                        period=period) + "\n")
    step = f"starting the PulseAudio daemon with {path} (its modules and default sink)"
    # No configuration of the machine's: only the script's modules, the
    # cards' periods, and the daemon's defaults otherwise; it stays up while
    # idle unless --exit-idle-time leaves that to a daemon.conf or says how
    # long.
    argv = ["pulseaudio", "-n", "-F", path, "--daemonize=no", "--use-pid-file=no", "--log-target=stderr"]
    if server.config.exit_idle_time is not None:
        argv.append(f"--exit-idle-time={server.config.exit_idle_time}")
    if not server.config.shm:
        argv.append("--disable-shm=yes")
    record_protocol_server(server, spawn(server, step, "server", argv, env))
    wait_until(server, step, lambda: answers(server))
    # The daemon runs its whole script before it answers, and goes on when a
    # line fails (a module, the default sink); only its log tells. A user
    # that may not run real-time asks rtkit over the system bus for each
    # thread, and runs them at normal priority where there is none.
    with open(os.path.join(server.dir, "server.log"), errors="replace") as log:
        errors = [line for line in log.read().splitlines()
                  if line.startswith("E: ") and "Failed to connect to system bus" not in line]
    if errors:
        raise failed(server, step, "the daemon logged:" + "".join(f"\n    {line}" for line in errors))
