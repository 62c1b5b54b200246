"""Who owns the processes of a private server: all of it is here.

Each server directory has one keeper, a process of this program that start
forks into a session of its own. The keeper runs start's steps and is the
parent of every process they start. Each of those gets SIGKILL when the
keeper dies (its parent-death signal), and the keeper is a child subreaper,
so that what they leave behind becomes its child too. The keeper ends them
all, newest first, before it ends itself.

While start runs, start gets SIGTERM when its caller dies, and the keeper
gets SIGTERM when start dies: a start that is interrupted, killed or left
by its caller leaves nothing behind. Once start has printed the
environment, the keeper lives on until stop sends it SIGTERM through a pidfd,
after checking that the process is still the one DIR/keeper names (its pid
and start time), or until its owner ends: a room's keeper is owned by its
station's. start and stop of one directory take turns (a lock on DIR).
"""
import contextlib
import ctypes
import dataclasses
import fcntl
import os
import select
import signal
import subprocess
import sys
import time
import traceback

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36

# How long a process has to end after SIGTERM before it gets SIGKILL.
STOP_SECONDS = 10

# The owner of the keeper that start forks, "PID START", set by the one
# that starts it (a station for its rooms); read and removed at start.
OWNER_VARIABLE = "TALVENOR_SOUND_SERVER_OWNER"


def _prctl(option: int, value: int) -> None:
    if _libc.prctl(option, value, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def die_with_parent(sig: int, parent: int) -> None:
    """Has this process get SIG when PARENT, its parent now, ends; ends it at
    once when PARENT has already ended."""
    _prctl(_PR_SET_PDEATHSIG, sig)
    if os.getppid() != parent:
        os._exit(1)


def start_time(pid: int) -> str | None:
    """When process PID started (clock ticks after boot), which tells it
    apart from a later process given the same pid; None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            # The command name, in parentheses, may hold spaces.
            return file.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def identity(pid: int) -> str:
    return f"{pid} {start_time(pid)}"


def open_process(recorded: str) -> int | None:
    """A pidfd of the process named "PID START", if it is still that one."""
    try:
        pid, started = recorded.split()
        pidfd = os.pidfd_open(int(pid))
    except (ValueError, OSError):
        return None
    # Checked once the pidfd holds the process: a pid given to another
    # process since shows another start time.
    if start_time(int(pid)) != started:
        os.close(pidfd)
        return None
    return pidfd


def wait_for_end(pidfd: int, seconds: float) -> bool:
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    return bool(poller.poll(seconds * 1000))


@contextlib.contextmanager
def directory_lock(directory: str):
    """Holds DIRECTORY's lock: a start and a stop of it take turns."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


## The keeper's processes

@dataclasses.dataclass
class Process:
    name: str  # its log is DIR/NAME.log
    step: str  # the step that started it, which its end fails
    popen: subprocess.Popen


def spawn(argv: list[str], env: dict, stdin=subprocess.DEVNULL, **options) -> subprocess.Popen:
    """Starts ARGV as a child of the keeper that dies with it, its standard
    input STDIN (nothing by default). Each in a session of its own: the scheduler shares the processor between sessions
    (autogroups) first, and the servers' processes, sharing one, had each a
    fraction of what they get alone when other sessions keep it busy."""
    keeper = os.getpid()
    return subprocess.Popen(argv, env=env, stdin=stdin, start_new_session=True,
                            preexec_fn=lambda: die_with_parent(signal.SIGKILL, keeper), **options)


def _children() -> list[int]:
    """This process's children, its own and those it took in as subreaper."""
    me = str(os.getpid())
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    fields = file.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[1] == me:
                children.append(int(entry))
    return children


def _reap() -> list[int]:
    """Collects the children that ended; returns those still running."""
    running = []
    for pid in _children():
        try:
            ended, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            continue
        if ended == 0:
            running.append(pid)
    return running


def _terminate(pid: int) -> None:
    os.kill(pid, signal.SIGCONT)  # a frozen process takes no TERM
    os.kill(pid, signal.SIGTERM)


def end_children(processes: list[Process]) -> None:
    """Ends every child of this process: PROCESSES newest first (the
    protocol server before the graph it uses), then any other, SIGKILL for
    those that take longer than STOP_SECONDS. A child that has not been
    collected keeps its pid, so signalling it cannot reach another process."""
    signalled = set()
    for process in reversed(processes):
        if process.popen.poll() is None:
            _terminate(process.popen.pid)
            signalled.add(process.popen.pid)
    # What they leave behind comes to this process; each round takes in
    # what the one before left.
    for _ in range(3):
        for pid in set(_reap()) - signalled:
            _terminate(pid)
            signalled.add(pid)
        deadline = time.monotonic() + STOP_SECONDS
        while (running := _reap()) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in running:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        if not _children():
            return


class Terminated(Exception):
    """The keeper was told to end."""


class Failed(Exception):
    """A step of start failed; the message says which and why."""


def _terminated(signum, frame):
    raise Terminated()


def keep(directory: str, run, teardown, owner: str | None, results: int, go: int, parent: int) -> int:
    """The keeper's life, in the child that start forked: RUN() runs start's
    steps and returns the environment line, which goes to start through
    RESULTS; once start says so on GO, the keeper lets start go and waits
    for its end. TEARDOWN() ends what it started. Returns the exit status."""
    os.setsid()
    die_with_parent(signal.SIGTERM, parent)
    _prctl(_PR_SET_CHILD_SUBREAPER, 1)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _terminated)
    null = os.open(os.devnull, os.O_RDWR)
    log = os.open(os.path.join(directory, "keeper.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(null, 0)
    os.dup2(log, 1)
    os.dup2(log, 2)
    # Nothing of start's: not its lock, not its standard streams.
    for fd in map(int, os.listdir("/proc/self/fd")):
        if fd > 2 and fd not in (results, go):
            with contextlib.suppress(OSError):
                os.close(fd)
    with open(os.path.join(directory, "keeper"), "w") as file:
        file.write(identity(os.getpid()) + "\n")
    status = 1
    try:
        owner_fd = open_process(owner) if owner else None
        if owner and owner_fd is None:
            raise Failed("sound-server.sh: the server that starts this one has ended")
        environment = run()
        os.write(results, f"ready {environment.rstrip()}\n".encode())
        if os.read(go, 3) != b"go\n":
            return 1
        _prctl(_PR_SET_PDEATHSIG, 0)
        os.write(results, b"kept\n")
        os.close(results)
        status = 0
        _idle(owner_fd)
    except Terminated:
        pass
    except Failed as failure:
        with contextlib.suppress(OSError):
            os.write(results, f"failed {failure}\n".encode())
    except Exception:  # noqa: BLE001: a fault of this program's, for start to report
        traceback.print_exc()
        with contextlib.suppress(OSError):
            os.write(results, f"failed sound-server.sh: failed; {directory}/keeper.log says why\n".encode())
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        teardown()
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(directory, "keeper"))
    return status


def _idle(owner_fd: int | None) -> None:
    """Waits for the keeper's end: SIGTERM, or its owner's end. Collects the
    processes that end meanwhile, so that their pids go at once."""
    signal.signal(signal.SIGCHLD, lambda signum, frame: _reap())
    _reap()
    poller = select.poll()
    if owner_fd is not None:
        poller.register(owner_fd, select.POLLIN)
    while not poller.poll():
        pass


def start_keeper(directory: str, run, teardown) -> int:
    """Forks the keeper and waits for its steps: prints the environment line
    and returns 0 once it is kept, or prints its failure and returns 1 once
    it has ended."""
    owner = os.environ.pop(OWNER_VARIABLE, None)
    results_read, results_write = os.pipe()
    go_read, go_write = os.pipe()
    parent = os.getpid()
    keeper = os.fork()
    if keeper == 0:
        status = 1
        try:
            os.close(results_read)
            os.close(go_write)
            status = keep(directory, run, teardown, owner, results_write, go_read, parent)
        finally:
            os._exit(status)
    os.close(results_write)
    os.close(go_read)
    kept = False
    try:
        with os.fdopen(results_read) as results:
            said = results.readline()
            if said.startswith("ready "):
                print(said[len("ready "):], end="", flush=True)
                os.write(go_write, b"go\n")
                kept = results.readline() == "kept\n"
            else:
                said += results.read()
    finally:
        if not kept:
            with contextlib.suppress(ProcessLookupError):
                os.kill(keeper, signal.SIGTERM)
            os.waitpid(keeper, 0)
    if not kept:
        print(said.removeprefix("failed ").rstrip("\n") or "sound-server.sh: the keeper ended",
              file=sys.stderr)
    return 0 if kept else 1


def stop_keeper(directory: str) -> None:
    """Ends DIRECTORY's keeper, if DIR/keeper still names it, and waits for
    its end; SIGKILL after STOP_SECONDS more than its own stop takes, which
    its processes then get as well."""
    try:
        with open(os.path.join(directory, "keeper")) as file:
            recorded = file.read()
    except FileNotFoundError:
        return
    pidfd = open_process(recorded)
    if pidfd is None:
        return
    try:
        with contextlib.suppress(ProcessLookupError):
            signal.pidfd_send_signal(pidfd, signal.SIGCONT)
            signal.pidfd_send_signal(pidfd, signal.SIGTERM)
        if not wait_for_end(pidfd, 4 * STOP_SECONDS):
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            wait_for_end(pidfd, STOP_SECONDS)
    finally:
        os.close(pidfd)
