#!/usr/bin/env python3
"""A station's controller in miniature: plays WAV files through a resident
ttsplayer. Python's standard library only; copy it and make it your own.

    talvenor_controller.py [--player PATH] [--timeout S] [--restarts N] FILE.wav...

Each file must be 48 kHz, 2 channels, 16-bit PCM, at most 64 MiB of audio
(349.5 s); any other is refused with a message that says how to convert or
split it, and the files after it still play. The files play one after
another through one player. When the player ends with status 1 (its sound
output failed: the sound server restarted, the sink went away, or there was
none to begin with), or does not answer within the time limit, it is started
again after a pause that doubles each time, and the file it was playing plays
again from its start; after N such restarts in a row without a file played
to its end, the controller gives up. Ctrl-C (or SIGTERM) fades the playing
file out before the controller ends.

Prints "FILE: playing N frames" and "FILE: completed" on standard output;
what went wrong, and the player's own message, on standard error. Exit
status 0 when every file played, 1 when one did not, 2 for a wrong command
line.

The player's side of it (`man ttsplayer` has it all):
  - Commands go to its standard input: a 16-byte header of "TALA" and three
    little-endian 32-bit numbers, the type (1 LOAD, 2 PLAY, 3 STOP, 4 QUIT),
    a clip id of ours and the payload's length; a LOAD's payload of 48 kHz
    stereo s16le PCM follows it. Anything malformed ends the player.
  - Events come back on its standard output, one JSON line each, e.g.
    {"event":"loaded","id":7,"frames":24000}: "ready" once its sound output
    is open, "loaded", "busy" (a LOAD refused while a clip plays), "invalid"
    (a PLAY refused), "completed" (the clip has been heard, or faded out
    after a STOP; the two look alike).
  - It exits with status 0 when its input ends (a playing clip is cut off
    then, so wait for "completed" first), 1 when its sound output failed,
    with one line on standard error that says why, and 2 for a wrong
    command line.
"""

import argparse
import json
import os
import queue
import shlex
import signal
import struct
import subprocess
import sys
import threading
import time
import wave

# The clip format and the player's limit for one LOAD.
RATE = 48000
CHANNELS = 2
SAMPLE_BYTES = 2
FRAME_BYTES = CHANNELS * SAMPLE_BYTES
MAX_LOAD_BYTES = 64 * 1024 * 1024

# Command types.
LOAD = 1
PLAY = 2
STOP = 3

# Restarts after a failed player: the first after a second, each one after
# twice the pause before it up to half a minute, so that a server taking its
# time to come back gets it; 5 of them wait 31 s in all.
FIRST_RESTART_PAUSE = 1.0
LONGEST_RESTART_PAUSE = 30.0
DEFAULT_RESTARTS = 5

# How long a player whose input was closed may take to end before it is
# killed: it ends after its next 10 ms chunk, or after its own 2 s limit on
# a write to a server that stopped taking audio.
CLOSE_GRACE = 2.5


class Player:
    """A running `ttsplayer --resident`: its commands, its events, its end.

    A thread of its own reads the events, so that every wait has a limit.
    An event that no wait has asked for yet is kept for a later one: events
    can interleave ("loaded" or "invalid" before "ready" when commands were
    already waiting). Another thread reads its standard error, so that the
    player never waits for room in that pipe."""

    def __init__(self, program):
        # A session of its own: Ctrl-C at the terminal reaches the controller
        # alone, which then fades the clip out, rather than cutting the
        # player off mid-word. The player still ends with the controller,
        # since its input ends then.
        self.process = subprocess.Popen(
            [program, "--resident"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        self.ready = False
        self.output_ended = threading.Event()
        self.unanswered = None  # the event the last wait did not get in time
        self._events = queue.Queue()
        self._kept = []
        self._errors = []
        threading.Thread(target=self._read_events, daemon=True).start()
        self._errors_read = threading.Thread(target=self._read_errors, daemon=True)
        self._errors_read.start()

    def _read_events(self):
        with self.process.stdout:
            for line in self.process.stdout:
                self._events.put(json.loads(line))
        self.output_ended.set()
        self._events.put(None)

    def _read_errors(self):
        with self.process.stderr:
            self._errors.append(self.process.stderr.read())

    def send(self, kind, clip_id, payload=b""):
        """Writes one command. A command to a player that has ended is lost;
        the wait for its answer tells."""
        try:
            self.process.stdin.write(struct.pack("<4sIII", b"TALA", kind, clip_id, len(payload)))
            self.process.stdin.write(payload)
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def wait_for(self, names, clip_id, timeout):
        """Returns the first event with one of names for clip_id, within
        timeout seconds; None when the player ended or time ran out first."""
        for event in self._kept:
            if event["event"] in names and event["id"] == clip_id:
                self._kept.remove(event)
                return event
        deadline = time.monotonic() + timeout
        while True:
            try:
                event = self._events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                self.unanswered = f'no "{names[0]}" within {timeout:.1f} s'
                return None
            if event is None:
                self._events.put(None)  # for the waits after this one
                return None
            if event["event"] in names and event["id"] == clip_id:
                return event
            self._kept.append(event)

    def wait_ready(self, timeout):
        self.ready = self.wait_for(("ready",), 0, timeout) is not None
        return self.ready

    def load(self, clip_id, pcm, timeout):
        """Loads pcm under clip_id; returns the answer, a "loaded" event
        (with the clip's length in frames) or a "busy" one, or None when the
        player gave none."""
        self.send(LOAD, clip_id, pcm)
        return self.wait_for(("loaded", "busy"), clip_id, timeout)

    def play(self, clip_id):
        """Plays the clip loaded under clip_id; wait_completed tells when it
        has been heard."""
        self.send(PLAY, clip_id)

    def stop(self, clip_id):
        """Fades the playing clip out; its "completed" follows, as after its
        natural end."""
        self.send(STOP, clip_id)

    def wait_completed(self, clip_id, timeout):
        """Waits up to timeout seconds for the end of the clip played under
        clip_id; returns the "completed" event, an "invalid" one (the PLAY
        was refused), or None when the player gave no answer."""
        return self.wait_for(("completed", "invalid"), clip_id, timeout)

    def close(self):
        """Ends the player: closes its input, which cuts a playing clip off,
        and kills it when it does not end within CLOSE_GRACE. Returns its
        exit status (negative: the signal that ended it) and its message."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass  # what was left unwritten when the player ended
        try:
            status = self.process.wait(CLOSE_GRACE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._errors_read.join()
        return status, self._errors[0].decode(errors="replace").strip()


def describe(rate, channels, bits, encoding="PCM"):
    return f"{rate} Hz, {'1 channel' if channels == 1 else f'{channels} channels'}, {bits}-bit {encoding}"


def another_format(path, what):
    """The message for a file of another format: what it is, and the
    commands that convert it."""
    stem, _ = os.path.splitext(path)
    source, target = shlex.quote(path), shlex.quote(stem + "-48k.wav")
    return (f"{path}: {what}; the player takes {describe(RATE, CHANNELS, 8 * SAMPLE_BYTES)} only: "
            f"convert it with: sox {source} -r 48000 -c 2 -b 16 {target}"
            f"  (or: ffmpeg -i {source} -ar 48000 -ac 2 -c:a pcm_s16le {target})")


def too_long(path, frames):
    """The message for a file longer than one LOAD takes, and the command
    that splits it."""
    stem, _ = os.path.splitext(path)
    return (f"{path}: {frames * FRAME_BYTES} bytes of audio ({frames / RATE:.1f} s), more than the "
            f"{MAX_LOAD_BYTES} (64 MiB, {MAX_LOAD_BYTES / FRAME_BYTES / RATE:.1f} s) the player takes in one "
            f"clip; split it, e.g. into 5-minute parts: "
            f"sox {shlex.quote(path)} {shlex.quote(stem + '-part.wav')} trim 0 300 : newfile : restart")


# What a WAV file's format codes stand for, where the wave module reads
# none but plain PCM.
ENCODINGS = {1: "PCM", 2: "ADPCM", 3: "floating-point", 6: "A-law", 7: "mu-law", 0x11: "IMA ADPCM",
             0x55: "MP3"}


def wav_format(path):
    """Describes the format chunk of a WAV file that the wave module does
    not read, e.g. "48000 Hz, 2 channels, 32-bit floating-point"; None when
    the file has none."""
    with open(path, "rb") as file:
        riff = file.read(12)
        if riff[:4] != b"RIFF" or riff[8:] != b"WAVE":
            return None
        while len(head := file.read(8)) == 8:
            name, size = struct.unpack("<4sI", head)
            if name != b"fmt ":
                file.seek(size + size % 2, os.SEEK_CUR)  # chunks are padded to even lengths
                continue
            body = file.read(size)
            if len(body) < 16:
                return None
            code, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if code == 0xFFFE and len(body) >= 26:
                # WAVE_FORMAT_EXTENSIBLE, as tools write more than 16 bits or
                # 2 channels: the real code leads its sub-format.
                code, = struct.unpack_from("<H", body, 24)
            return describe(rate, channels, bits, ENCODINGS.get(code, f"format {code:#x}"))
    return None


def read_clip(path):
    """Returns the PCM of a WAV file that the player can play, and None; or
    None and a message that says why it cannot, and what to do."""
    try:
        with wave.open(path, "rb") as wav:
            rate, channels, width = wav.getframerate(), wav.getnchannels(), wav.getsampwidth()
            if (rate, channels, width) != (RATE, CHANNELS, SAMPLE_BYTES):
                return None, another_format(path, describe(rate, channels, 8 * width))
            if wav.getnframes() * FRAME_BYTES > MAX_LOAD_BYTES:
                return None, too_long(path, wav.getnframes())
            pcm = wav.readframes(wav.getnframes())
    except (wave.Error, EOFError):
        # Anything but plain PCM, or no WAV file at all.
        return None, another_format(path, wav_format(path) or "not a WAV file")
    except OSError as error:
        return None, f"{path}: cannot read it: {error.strerror}"
    # A file cut short may end inside a frame; the player takes whole ones.
    pcm = pcm[:len(pcm) - len(pcm) % FRAME_BYTES]
    if not pcm:
        return None, f"{path}: holds no audio"
    return pcm, None


def say(message):
    print(f"talvenor_controller: {message}", file=sys.stderr, flush=True)


def end_failed(player):
    """Ends a player that failed to answer. Returns whether starting it
    again may help, and what happened."""
    if not player.output_ended.is_set():
        # It hangs, in all likelihood on a server that does not answer.
        player.process.kill()
        player.close()
        return True, f"{player.unanswered}; the player was killed"
    status, message = player.close()
    if status == 1:
        return True, f"the player ended with status 1: {message}"
    # Killed by someone else, a wrong program, or a player of another
    # protocol: starting it again would not mend that.
    ended = f"was killed by {signal.Signals(-status).name}" if status < 0 else f"ended with status {status}"
    return False, f"the player {ended}" + (f": {message}" if message else "")


def play_file(player, clip_id, pcm, path, timeout):
    """Loads pcm under clip_id and plays it to its end. Returns the event
    that ended it: "completed", "busy" or "invalid"; None when the player
    failed to answer."""
    loaded = player.load(clip_id, pcm, timeout)
    if loaded is None or loaded["event"] == "busy":
        return loaded
    player.play(clip_id)
    print(f"{path}: playing {loaded['frames']} frames", flush=True)
    try:
        return player.wait_completed(clip_id, len(pcm) / (RATE * FRAME_BYTES) + timeout)
    except KeyboardInterrupt:
        # Fade it out rather than cut it off; its "completed" says the fade
        # has been heard, and the player can be closed.
        player.stop(clip_id)
        player.wait_completed(clip_id, timeout)
        raise


def play_files(paths, program, timeout, restarts):
    """Plays each file in turn; returns the exit status."""
    status = 0
    player = None
    failures = 0  # players failed in a row, since a file last completed
    clip_id = 0
    try:
        for path in paths:
            pcm, problem = read_clip(path)
            if pcm is None:
                say(problem)
                status = 1
                continue
            while True:
                if player is None:
                    try:
                        player = Player(program)
                    except OSError as error:
                        say(f"cannot start the player {program}: {error.strerror}")
                        return 1
                    player.wait_ready(timeout)
                if player.ready:
                    clip_id = clip_id % 0xFFFFFFFF + 1  # id 0 stands for "nothing playing"
                    answer = play_file(player, clip_id, pcm, path, timeout)
                    if answer is not None:
                        if answer["event"] == "completed":
                            print(f"{path}: completed", flush=True)
                            failures = 0
                        else:
                            say(f'{path}: the player answered "{answer["event"]}"')
                            status = 1
                        break
                restart, why = end_failed(player)
                player = None
                if not restart:
                    say(why)
                    return 1
                if failures == restarts:
                    say(f"{why}; giving up after {restarts} restart{'' if restarts == 1 else 's'} in a row")
                    return 1
                pause = min(FIRST_RESTART_PAUSE * 2 ** failures, LONGEST_RESTART_PAUSE)
                failures += 1
                say(f"{why}; starting it again in {pause:g} s ({failures} of {restarts})")
                time.sleep(pause)
    except KeyboardInterrupt:
        say("interrupted")
        status = 1
    finally:
        if player is not None:
            player.close()
    return status


def main():
    parser = argparse.ArgumentParser(description="Plays WAV files through a resident ttsplayer.")
    parser.add_argument("--player", default="ttsplayer", help="the player (default: ttsplayer from PATH)")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help='seconds to wait for "ready", "loaded", and for "completed" beyond the '
                             "file's length (default: 10)")
    parser.add_argument("--restarts", type=int, default=DEFAULT_RESTARTS,
                        help="restarts of a failing player in a row before giving up "
                             f"(default: {DEFAULT_RESTARTS})")
    parser.add_argument("files", nargs="+", metavar="FILE.wav")
    options = parser.parse_args()
    if options.timeout <= 0 or options.restarts < 0:
        parser.error("--timeout must be above 0 and --restarts at least 0")
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    return play_files(options.files, options.player, options.timeout, options.restarts)


if __name__ == "__main__":
    sys.exit(main())
