"""Two network namespaces joined by a slow Ethernet link, for the tests and
the benchmark that play across a network on one machine (whose kernel has
no netem): in each namespace a vde_switch with a tap, and between the two
switches a wirefilter that holds every frame, each way, for a delay give or
take a jitter, uniformly and never out of order.

  slow-link.sh start DIR [--delay MS] [--jitter MS]
      makes the namespaces and the link (5 ms each way, give or take 2 ms,
      by default) and prints them, eval-able:
      export NEAR=NAME NEAR_ADDRESS=10.213.0.1 FAR=NAME FAR_ADDRESS=10.213.0.2
      DIR/link holds the same, one NAME=VALUE a line. They are ip netns's
      namespaces (/run/netns/NAME): ip netns exec, nsenter --net= and
      sound-server.sh start --netns reach them.
  slow-link.sh stop DIR
      ends the link's processes and removes its namespaces.

Needs root. The link's processes belong to a keeper as a private server's do
(scripts/sound_server/ownership.py): each gets SIGKILL when the keeper dies,
and a start that fails, is killed or whose caller is ends what it made. Only
the namespaces outlive a keeper killed with SIGKILL: stop removes those that
DIR/namespaces names, as the next start in DIR does first. The switches and
the wirefilter run real-time where granted, so that the machine's load does
not add to the link's delay.
"""
import contextlib
import dataclasses
import os
import pathlib
import re
import secrets
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sound_server"))
import ownership  # noqa: E402
import server  # noqa: E402
from options import NETNS_DIR  # noqa: E402

USAGE = """\
usage: slow-link.sh start DIR [--delay MS] [--jitter MS]
       slow-link.sh stop DIR"""

NEAR_ADDRESS = "10.213.0.1"
FAR_ADDRESS = "10.213.0.2"
# Each namespace's end of the link: a name of its own inside each.
TAP = "link0"
WAIT_SECONDS = 10
# As the private servers' main threads (tests/support/process.h).
REALTIME_PRIORITY = 10
# What start leaves in DIR besides the logs; stop removes it.
RECORDS = ("keeper", "link", "namespaces")


class Usage(Exception):
    """A command line that is not one of the usage's."""


@dataclasses.dataclass
class Link:
    dir: str
    delay: int = 5
    jitter: int = 2
    processes: list[ownership.Process] = dataclasses.field(default_factory=list)
    # The write end of the processes' standard input: the switches and the
    # wirefilter read commands there and end at its end of file.
    hold: int = -1


def parse(argv: list[str]) -> tuple[str, Link]:
    if len(argv) < 2 or argv[0] not in ("start", "stop") or not argv[1]:
        raise Usage()
    action, link, rest = argv[0], Link(os.path.abspath(argv[1])), argv[2:]
    if action == "stop" and rest:
        raise Usage()
    while rest:
        if len(rest) < 2 or rest[0] not in ("--delay", "--jitter") or not re.fullmatch(r"[0-9]{1,4}", rest[1]) \
                or int(rest[1]) > 1000:
            raise Usage()
        setattr(link, rest[0][2:], int(rest[1]))
        rest = rest[2:]
    if link.jitter > link.delay:
        raise Usage()
    return action, link


def failed(step: str, detail: str) -> ownership.Failed:
    return ownership.Failed(f"slow-link.sh: {step} failed: {detail}")


def run(step: str, argv: list[str]) -> None:
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        raise failed(step, f"{argv[0]} took more than {WAIT_SECONDS} s") from None
    if done.returncode != 0:
        raise failed(step, (done.stdout + done.stderr).strip() or f"status {done.returncode}")


def in_netns(name: str, argv: list[str]) -> list[str]:
    return ["nsenter", f"--net={NETNS_DIR}/{name}", "--", *argv]


def log_end(link: Link, name: str) -> str:
    with contextlib.suppress(OSError), open(os.path.join(link.dir, f"{name}.log"), errors="replace") as log:
        return "; its log ends: " + " | ".join(log.read().splitlines()[-3:])
    return ""


def check_running(link: Link) -> None:
    for process in link.processes:
        if process.popen.poll() is not None:
            raise failed(process.step, f"{process.name} ended{log_end(link, process.name)}")


def wait_until(link: Link, step: str, done) -> None:
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        check_running(link)
        if done():
            return
        time.sleep(0.05)
    raise failed(step, f"not done within {WAIT_SECONDS} s")


def spawn(link: Link, step: str, name: str, argv: list[str], stdin: int) -> None:
    with open(os.path.join(link.dir, f"{name}.log"), "w") as log:
        popen = ownership.spawn(argv, dict(os.environ), stdin=stdin, stdout=log, stderr=log)
    link.processes.append(ownership.Process(name, step, popen))
    with contextlib.suppress(PermissionError):
        os.sched_setscheduler(popen.pid, os.SCHED_RR, os.sched_param(REALTIME_PRIORITY))


# Succeeds when a TCP connection to port 9 of the address is refused: the
# SYN crossed the link and the far side's answer came back.
REFUSED = ("import errno, socket, sys; s = socket.socket(); s.settimeout(1); "
           "sys.exit(s.connect_ex((sys.argv[1], 9)) != errno.ECONNREFUSED)")


def run_start(link: Link) -> str:
    """start's steps, in the keeper; returns the environment line."""
    tag = secrets.token_hex(4)
    sides = {"NEAR": (f"talvenor-{tag}-near", NEAR_ADDRESS), "FAR": (f"talvenor-{tag}-far", FAR_ADDRESS)}
    read_end, link.hold = os.pipe()
    for side, (name, address) in sides.items():
        with open(os.path.join(link.dir, "namespaces"), "a") as file:
            file.write(name + "\n")
        run(f"making the namespace {name}", ["ip", "netns", "add", name])
        step = f"starting the switch of {name}"
        spawn(link, step, f"switch-{side.lower()}", in_netns(name, [
            "vde_switch", "--sock", os.path.join(link.dir, f"{side.lower()}.switch"), "--tap", TAP]), read_end)
        wait_until(link, step, lambda: server.succeeds(["ip", "-n", name, "link", "show", TAP], os.environ))
        step = f"giving {name} the address {address}"
        run(step, ["ip", "-n", name, "address", "add", f"{address}/24", "dev", TAP])
        run(step, ["ip", "-n", name, "link", "set", TAP, "up"])
        run(step, ["ip", "-n", name, "link", "set", "lo", "up"])
    delay = f"{link.delay}+{link.jitter}U" if link.jitter else str(link.delay)
    step = "starting the wirefilter between the switches"
    spawn(link, step, "wirefilter", [
        "wirefilter", "--vde-plug", f"{link.dir}/near.switch:{link.dir}/far.switch", "--delay", delay], read_end)
    os.close(read_end)
    near, far = sides["NEAR"][0], sides["FAR"][0]
    wait_until(link, "waiting for the far side to answer across the link",
               lambda: server.succeeds(in_netns(near, ["python3", "-c", REFUSED, FAR_ADDRESS]), os.environ))
    lines = [f"NEAR={near}", f"NEAR_ADDRESS={NEAR_ADDRESS}", f"FAR={far}", f"FAR_ADDRESS={FAR_ADDRESS}"]
    with open(os.path.join(link.dir, "link"), "w") as file:
        file.write("".join(line + "\n" for line in lines))
    return "export " + " ".join(lines) + "\n"


def remove_namespaces(directory: str) -> int:
    """Removes the namespaces DIR/namespaces names; 1 when one stays."""
    try:
        with open(os.path.join(directory, "namespaces")) as file:
            names = file.read().split()
    except FileNotFoundError:
        return 0
    status = 0
    for name in names:
        if os.path.exists(os.path.join(NETNS_DIR, name)) and \
                not server.succeeds(["ip", "netns", "delete", name], os.environ):
            print(f"slow-link.sh: the namespace {name} could not be removed", file=sys.stderr)
            status = 1
    # ip netns mounts its folder on itself as it makes the first namespace;
    # once no namespace is left there, that mount goes too (it fails, and
    # stays, while another's namespace is in it).
    if status == 0 and os.path.isdir(NETNS_DIR) and not os.listdir(NETNS_DIR) and \
            server.succeeds(["mountpoint", "-q", NETNS_DIR], os.environ):
        server.succeeds(["umount", NETNS_DIR], os.environ)
    return status


def teardown(link: Link) -> None:
    ownership.end_children(link.processes)
    if link.hold >= 0:
        os.close(link.hold)
    remove_namespaces(link.dir)


def stop_locked(directory: str) -> int:
    ownership.stop_keeper(directory)
    status = remove_namespaces(directory)
    if status == 0:
        for name in RECORDS:
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(directory, name))
    return status


def start(link: Link) -> int:
    os.makedirs(link.dir, exist_ok=True)
    with ownership.directory_lock(link.dir):
        # What an interrupted run left in this directory goes first.
        if stop_locked(link.dir) != 0:
            return 1
        if ownership.start_keeper(link.dir, lambda: run_start(link), lambda: teardown(link)) != 0:
            stop_locked(link.dir)
            return 1
    return 0


def stop(directory: str) -> int:
    if not os.path.isdir(directory):
        return 0
    with ownership.directory_lock(directory):
        return stop_locked(directory)


def _interrupted(signum, frame):
    raise SystemExit(1)


def main(argv: list[str]) -> int:
    try:
        action, link = parse(argv)
    except Usage:
        print(USAGE, file=sys.stderr)
        return 2
    # Interrupted, start ends what it started; it ends as well when its
    # caller ends first.
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    if action == "stop":
        return stop(link.dir)
    ownership.die_with_parent(signal.SIGTERM, os.getppid())
    return start(link)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
