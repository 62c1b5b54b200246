"""A private server being started, and the steps' common means: running a
command for a step, starting a process of the server, waiting for the
server's answer, failing a step."""
import dataclasses
import os
import secrets
import shlex
import subprocess
import time

import ownership
from options import Config

# Where the runtime folders go: a socket's path has room for 108 bytes, which
# a server directory deep in a build tree can take up by itself.
RUNTIME_PARENT = "/tmp"
RUNTIME_PREFIX = "talvenor-"

# The client library's cookie, under a server's home.
COOKIE = ".config/pulse/cookie"

# What the servers and their clients here do not take from the caller's
# environment: the server or cookie of another, and folders outside the
# server's home.
FOREIGN = ("PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PIPEWIRE_REMOTE",
           "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_STATE_HOME", "XDG_DATA_HOME",
           "XDG_CACHE_HOME", ownership.OWNER_VARIABLE)

WAIT_SECONDS = 10


@dataclasses.dataclass
class Server:
    config: Config
    dir: str
    # The short runtime folder, which DIR/run names.
    runtime: str = ""
    processes: list[ownership.Process] = dataclasses.field(default_factory=list)

    @property
    def home(self) -> str:
        return os.path.join(self.dir, "home")

    @property
    def cookie(self) -> str:
        return os.path.join(self.home, COOKIE)


def failed(server: Server, step: str, detail: str) -> ownership.Failed:
    return ownership.Failed(f"sound-server.sh: {server.config.server}: {step} failed (logs in {server.dir}): {detail}")


def log_end(server: Server, name: str) -> str:
    """The last lines of DIR/NAME.log, indented, to quote in a failure."""
    path = os.path.join(server.dir, f"{name}.log")
    try:
        with open(path, errors="replace") as file:
            lines = file.read().splitlines()[-5:]
    except FileNotFoundError:
        lines = []
    if not lines:
        return f" (its log {path} is empty)"
    return f"; {path} ends:" + "".join(f"\n    {line}" for line in lines)


def environment(server: Server, **extra: str) -> dict:
    """The environment of the server's processes and of its clients here."""
    env = {name: value for name, value in os.environ.items() if name not in FOREIGN}
    env.update(HOME=server.home, XDG_RUNTIME_DIR=server.runtime,
               XDG_CONFIG_HOME=os.path.join(server.home, ".config"), **extra)
    return env


def printed_environment(server: Server) -> str:
    return f"export XDG_RUNTIME_DIR={shlex.quote(server.runtime)} HOME={shlex.quote(server.home)}\n"


def write_cookie(path: str, cookie: bytes | None = None) -> None:
    """A cookie file PATH readable by its owner only: COOKIE, or new random
    bytes when there is none yet (a server started again keeps its cookie)."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if cookie is None and os.path.exists(path):
        return
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as file:
        file.write(cookie if cookie is not None else secrets.token_bytes(256))
    os.chmod(path, 0o600)


def run_step(server: Server, step: str, argv: list[str], env: dict | None = None) -> None:
    """Runs ARGV for STEP, with its output in DIR/steps.log."""
    with open(os.path.join(server.dir, "steps.log"), "a") as log:
        log.write("+ " + shlex.join(argv) + "\n")
        log.flush()
        status = subprocess.run(argv, env=env or environment(server), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT).returncode
    if status != 0:
        raise failed(server, step, f"status {status}{log_end(server, 'steps')}")


def succeeds(argv: list[str], env: dict) -> bool:
    """Whether ARGV succeeds within a few seconds; a server that does not
    answer makes a client wait."""
    try:
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def output_of(argv: list[str], env: dict) -> str:
    try:
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=5).stdout
    except subprocess.TimeoutExpired:
        return ""


def spawn(server: Server, step: str, name: str, argv: list[str], env: dict,
          stdout=None) -> ownership.Process:
    """Starts a process of the server, with its output in DIR/NAME.log (its
    standard output in STDOUT if given), and notes it in DIR/pids."""
    with open(os.path.join(server.dir, f"{name}.log"), "w") as log:
        popen = ownership.spawn(argv, env, stdout=stdout or log, stderr=log)
    process = ownership.Process(name, step, popen)
    server.processes.append(process)
    with open(os.path.join(server.dir, "pids"), "a") as pids:
        pids.write(f"{popen.pid}\n")
    return process


def record_protocol_server(server: Server, process: ownership.Process) -> None:
    with open(os.path.join(server.dir, "pid"), "w") as file:
        file.write(f"{process.popen.pid}\n")


def check_running(server: Server) -> None:
    """Fails the step that started a process of the server that has ended."""
    for process in server.processes:
        if process.popen.poll() is not None:
            raise failed(server, process.step, f"{process.name} ended{log_end(server, process.name)}")


def wait_until(server: Server, step: str, answered) -> None:
    """Waits up to WAIT_SECONDS for ANSWERED() while every process of the
    server runs."""
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        check_running(server)
        if answered():
            return
        time.sleep(0.1)
    raise failed(server, step, f"no answer within {WAIT_SECONDS} s")


def answers(server: Server, address: str | None = None) -> bool:
    """Whether the server answers a client: through its socket, or at
    ADDRESS with its cookie."""
    argv = ["pactl", *(["--server", address] if address else []), "info"]
    return succeeds(argv, environment(server, PULSE_COOKIE=server.cookie))


def has_sink(server: Server, name: str) -> bool:
    sinks = output_of(["pactl", "list", "short", "sinks"], environment(server))
    return name in (line.split("\t")[1] for line in sinks.splitlines() if "\t" in line)


def load_module(server: Server, step: str, module: str) -> None:
    """Loads MODULE (the module and its arguments) with pactl, which joins
    its arguments as they are, quoted values and all."""
    name, _, arguments = module.partition(" ")
    run_step(server, step, ["pactl", "load-module", name, arguments])
