"""Private PulseAudio-protocol sound servers for the tests, the demo and the
benchmark: a PulseAudio daemon, or PipeWire with its PulseAudio server and
session manager on a private session bus. scripts/sound-server.sh runs this.

  sound-server.sh start DIR [options]
      starts a server and prints the environment that reaches it
      (eval-able): export XDG_RUNTIME_DIR=... HOME=... The server comes from
      --server, else from TALVENOR_SOUND_SERVER, else pulseaudio. Its
      announcement sink is a null sink, unless the setup says otherwise
      (setups.py): --without-sink, --outputs, --load, --tunnel (with
      --tunnel-latency, --tunnel-cookie), --setup single|zones, and
      --setup rooms --rooms N [--room-server KIND], a station whose sink
      plays in N rooms (rooms.py). --card-latency MS makes the stand-in
      outputs virtual sound cards, --card-drift PPM runs them off
      (cards.py), --card-period MS sets the period a PulseAudio daemon
      drives them in (its default 25 ms). --without-shm has a PulseAudio
      daemon take audio over its socket only; --exit-idle-time SECONDS has
      it end that long after its last client left (config: as its
      daemon.conf says), where it otherwise stays up. --tcp PORT|auto
      also serves the native protocol on 127.0.0.1 (or --tcp-address), to
      peers that present the server's cookie, HOME/.config/pulse/cookie of
      the printed HOME (pipewire-pulse checks none, so there the address
      alone keeps others out); the port goes to DIR/tcp-port. --netns NAME
      runs the server in that network namespace of ip netns's, where
      --tcp-address may be an address beyond loopback; --room-netns NAME
      ADDRESS puts a station's rooms in one, all on ADDRESS there (each on
      its own port), as across a network (scripts/slow-link.sh makes such
      namespaces). The server's socket and files stay where they are.
  sound-server.sh restart-room DIR K
      starts room K of the station in DIR again, on the same port.
  sound-server.sh stop DIR
      stops the server in DIR, and its rooms; with TALVENOR_SOUND_SERVER_LOGS
      set to a directory, then copies the server's logs there.

DIR holds the server's home, logs and records: DIR/run names its runtime
folder, which is short (/tmp/talvenor-*) wherever DIR is; DIR/pid is the
process that speaks the protocol, DIR/pids every process of the server, in
start order; DIR/keeper the process that owns them (ownership.py). When a
step of start fails, start says which on standard error, ends everything
it started and exits with status 1; a wrong command line exits with 2.

Why Python and not bash: start is a row of steps that each may fail, and
a failure must end what was started. An exception carries that from any
depth, where bash's set -e is off inside conditions, || chains and command
substitutions, which is where the bash script's faults were. And the
process ownership needs what bash does not have: pidfds, prctl (a
parent-death signal, a child subreaper) and waiting for a child with a
limit. Only the standard library: it is there wherever python3 is.
"""
import sys

import commands
import options


def main(argv: list[str]) -> int:
    try:
        config = options.parse(argv)
    except options.Usage:
        return options.usage()
    return commands.run(config)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
