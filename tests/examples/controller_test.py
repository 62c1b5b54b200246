#!/usr/bin/env python3
"""The example controller, examples/talvenor_controller.py, run as a station
runs it: the real program with the real ttsplayer, against private servers
of the kind TALVENOR_SOUND_SERVER names, started by scripts/sound-server.sh.
The announcement sink is a virtual sound card (30 ms of latency beyond its
buffer), and what left it, DIR/cards/talvenor_announcement.raw, is what was
heard.

CTest passes the paths in the environment: CONTROLLER, TTSPLAYER,
SOUND_SERVER_SCRIPT, REALTIME_SERVER_SCRIPT (tests/support's, which runs the
server's main threads real-time), SCRATCH_DIR, and TALVENOR_VIRTUAL_CARD for
the server script.
"""

import array
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import wave

CONTROLLER = os.environ["CONTROLLER"]
TTSPLAYER = os.environ["TTSPLAYER"]
SERVER_SCRIPT = os.environ["SOUND_SERVER_SCRIPT"]
REALTIME_SERVER_SCRIPT = os.environ["REALTIME_SERVER_SCRIPT"]
SCRATCH_DIR = os.environ["SCRATCH_DIR"]
SERVER = os.environ["TALVENOR_SOUND_SERVER"]

RATE = 48000
CARD = ["--card-latency", "30", "--outputs", "talvenor_announcement"]
# How long a test waits for what should come at once (a card's last frames,
# a closed stream, a controller's line) before it calls it missing.
HANG_GUARD = 10


def clip(number, seconds):
    """A clip as 48 kHz s16le stereo bytes. Its frames are all loud (about
    half scale), none is silent, every frame in its first 200 s is another,
    and the right channel tells clips of different numbers apart."""
    samples = array.array("h")
    for k in range(int(seconds * RATE)):
        samples.extend((16000 + k % 1000, -(16000 + 200 * number + k // 1000 % 200)))
    return samples.tobytes()


def frames(pcm):
    """The frames of s16le stereo bytes, one 32-bit number each."""
    return array.array("I", pcm[:len(pcm) - len(pcm) % 4])


def write_wav(path, pcm):
    with wave.open(path, "wb") as wav:
        wav.setparams((2, 2, RATE, 0, "NONE", "not compressed"))
        wav.writeframes(pcm)


def read_wav(path):
    with wave.open(path, "rb") as wav:
        return wav.readframes(wav.getnframes())


@dataclasses.dataclass
class Followed:
    first: int  # the card's frame of the first of the clip's frames found
    reached: int  # the clip's frame after the last one found
    found: int  # how many of its frames were found
    after: int  # the card's frame after the last one found
    dropouts: int


def follow(card, pcm, start=0):
    """Follows the clip on the card from frame start on: its frames in
    order, where a dropout may leave some out and put frames with silence
    in one channel or both in. Dropouts are for the player's and servers'
    own tests, which compare bit for bit: on a busy machine the player's
    stream can run dry, and the server then plays silence and skips what
    it missed (PulseAudio), plays it late (PipeWire 0.3), or skips a
    quantum of it after a quantum of silence and one with a silent channel
    (PipeWire 1.4). This test checks the controller's part: that the
    file's own frames reached the card, in order. None when none did."""
    wanted = frames(pcm)
    places = {}
    for k, frame in enumerate(wanted):
        places.setdefault(frame, []).append(k)

    def resumes(at, reached):
        """The clip's frame, from reached on, that the card goes on with at
        frame at; a tone has the same frame twice a period, so the frames
        after it must agree as well. None when there is none."""
        return next((k for k in places.get(card[at], ()) if k >= reached and
                     wanted[k:k + 8] == card[at:at + len(wanted[k:k + 8])]), None)

    at = start
    while at < len(card) and (reached := resumes(at, 0)) is None:
        at += 1
    if at == len(card):
        return None
    followed = Followed(first=at, reached=reached, found=0, after=at, dropouts=0)
    while True:
        while followed.reached < len(wanted) and at < len(card) and card[at] == wanted[followed.reached]:
            followed.reached, followed.found, at = followed.reached + 1, followed.found + 1, at + 1
        followed.after = at
        if followed.reached == len(wanted):
            return followed
        while at < len(card) and (reached := resumes(at, followed.reached)) is None and \
                (card[at] & 0xFFFF == 0 or card[at] >> 16 == 0):
            at += 1
        if at == len(card) or reached is None:
            return followed
        followed.reached, followed.dropouts = reached, followed.dropouts + 1


def level(frame):
    """The larger magnitude of a frame's two samples."""
    return max(abs(sample) for sample in array.array("h", frame.to_bytes(4, "little")))


def missing(card, *pcms, start=0):
    """What is missing of the clips on the card from frame start on, each
    after the one before, at least half of each; None when nothing is.
    (Whether the controller sent whole files the player's "loaded" tells,
    in the controller's output.)"""
    for number, pcm in enumerate(pcms, 1):
        followed = follow(card, pcm, start)
        if followed is None:
            return f"clip {number} of {len(pcms)}: none of it after frame {start} of {len(card)}"
        if followed.found < len(pcm) // 4 // 2:
            return f"clip {number} of {len(pcms)} of {len(pcm) // 4} frames: {followed}"
        start = followed.after
    return None


def played(path, pcm):
    """The controller's lines for a file that plays."""
    return [f"{path}: playing {len(pcm) // 4} frames", f"{path}: completed"]


def wait_until(lacking):
    """Waits until lacking() finds nothing lacking (returns None); fails
    with what it found last when that takes longer than HANG_GUARD."""
    deadline = time.monotonic() + HANG_GUARD
    while (found := lacking()) is not None:
        if time.monotonic() > deadline:
            raise AssertionError(f"after {HANG_GUARD} s: {found}")
        time.sleep(0.05)


class ControllerTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="controller-", dir=SCRATCH_DIR)
        self.addCleanup(shutil.rmtree, self.scratch)

    # The private servers.

    def start_server(self, *options):
        """Starts a server of this run's kind with the script's options in a
        directory of its own. The test stops it at its end; a watchdog in a
        session of its own does when the test process dies first (CTest
        kills a test that runs out of time)."""
        directory = tempfile.mkdtemp(prefix="server-", dir=self.scratch)
        watchdog = subprocess.Popen(
            ["/bin/sh", "-c", 'read -r _ || { "$0" stop "$1"; rm -rf "$1"; }', SERVER_SCRIPT, directory],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

        def stop():
            subprocess.run([SERVER_SCRIPT, "stop", directory], check=True)
            watchdog.communicate(b"stopped\n")

        self.addCleanup(stop)
        self.restart_server(directory, *options)
        return directory

    def restart_server(self, directory, *options):
        subprocess.run([SERVER_SCRIPT, "stop", directory], check=True)
        started = subprocess.run(
            [REALTIME_SERVER_SCRIPT, SERVER_SCRIPT, directory, "--server", SERVER, *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)

    def environment(self, directory, **changes):
        """This process's environment, in which the server in directory is
        the one that the programs it starts reach, with changes."""
        env = {name: value for name, value in os.environ.items() if name != "PULSE_SERVER"}
        env.update(XDG_RUNTIME_DIR=f"{directory}/run", HOME=f"{directory}/home", **changes)
        return env

    def card_when(self, directory, lacking):
        """What left the server's card, once lacking(card) finds nothing
        lacking in it (returns None)."""
        card = None

        def read():
            nonlocal card
            with open(f"{directory}/cards/talvenor_announcement.raw", "rb") as raw:
                card = frames(raw.read())
            return lacking(card)

        wait_until(read)
        return card

    def streams_closed(self, directory):
        """Waits until no stream plays on the server: the controller's
        players have all ended."""
        def open_streams():
            listed = subprocess.run(["pactl", "list", "short", "sink-inputs"], capture_output=True, text=True,
                                    env=self.environment(directory), check=True).stdout
            return f"streams still open after the controller ended: {listed}" if listed else None
        wait_until(open_streams)

    # The controller.

    def start_controller(self, env, *arguments):
        """The controller as a station starts it, in a session of its own
        (as from a terminal); its output as lines of text."""
        controller = subprocess.Popen([CONTROLLER, "--player", TTSPLAYER, *arguments], env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(controller.kill)
        return controller

    def run_controller(self, env, *arguments, limit=60):
        controller = self.start_controller(env, *arguments)
        output, errors = controller.communicate(timeout=limit)
        return controller.returncode, output.splitlines(), errors.splitlines()

    def wav(self, name, pcm):
        path = os.path.join(self.scratch, name)
        write_wav(path, pcm)
        return path

    # The tests.

    def test_plays_each_file_to_its_end(self):
        server = self.start_server(*CARD)
        first, second = clip(1, 1.0), clip(2, 0.5)
        paths = [self.wav("first.wav", first), self.wav("second.wav", second)]

        status, output, errors = self.run_controller(self.environment(server), *paths)

        self.assertEqual((status, errors), (0, []))
        self.assertEqual(output, played(paths[0], first) + played(paths[1], second))
        self.card_when(server, lambda card: missing(card, first, second))
        self.streams_closed(server)

    def test_refuses_what_the_player_cannot_take_and_says_how_to_convert_it(self):
        server = self.start_server(*CARD)
        # Each file as a user may have it (sox makes them from a tone) and
        # what the controller should call it.
        cases = [
            ("cd.wav", ["-r", "44100", "-c", "2", "-b", "16"], "44100 Hz, 2 channels, 16-bit PCM"),
            ("mono.wav", ["-r", "48000", "-c", "1", "-b", "16"], "48000 Hz, 1 channel, 16-bit PCM"),
            ("eight-bit.wav", ["-r", "48000", "-c", "2", "-b", "8"], "48000 Hz, 2 channels, 8-bit PCM"),
            ("studio.wav", ["-r", "48000", "-c", "2", "-b", "24"], "48000 Hz, 2 channels, 24-bit PCM"),
            ("float.wav", ["-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32"],
             "48000 Hz, 2 channels, 32-bit floating-point"),
            ("speech.flac", ["-r", "48000", "-c", "2", "-b", "16"], "not a WAV file"),
        ]
        refused = []
        for name, form, _ in cases:
            path = os.path.join(self.scratch, name)
            subprocess.run(["sox", "-n", *form, path, "synth", "0.5", "sine", "440", "gain", "-3"],
                           check=True)
            refused.append(path)
        # One frame more than a LOAD takes.
        too_long = os.path.join(self.scratch, "too-long.wav")
        write_wav(too_long, bytes(64 * 1024 * 1024 + 4))
        good = clip(1, 0.5)
        paths = [*refused, too_long, self.wav("good.wav", good)]

        status, output, errors = self.run_controller(self.environment(server), *paths)

        self.assertEqual(status, 1)
        self.assertEqual(output, played(paths[-1], good))
        self.assertEqual(len(errors), len(cases) + 1, errors)
        hints = []
        for (name, _, what), path, line in zip(cases, refused, errors):
            with self.subTest(name):
                self.assertTrue(line.startswith(
                    f"talvenor_controller: {path}: {what}; the player takes 48000 Hz, 2 channels, "
                    "16-bit PCM only: convert it with: sox "), line)
                hints.append(re.search(r"convert it with: (sox .*?)  \(or: ffmpeg ", line).group(1))
        self.assertTrue(errors[-1].startswith(
            f"talvenor_controller: {too_long}: 67108868 bytes of audio (349.5 s), more than the 67108864 "
            f"(64 MiB, 349.5 s) the player takes in one clip; split it, e.g. into 5-minute parts: "
            f"sox {too_long} "), errors[-1])
        # Nothing but the good file reached the card.
        card = self.card_when(server, lambda card: missing(card, good))
        good_heard = follow(card, good)
        self.assertFalse(any(card[:good_heard.first]) or any(card[good_heard.after:]),
                         "something else reached the card")

        # The hints' commands make files that play.
        converted = []
        for hint in hints:
            subprocess.run(hint, shell=True, check=True)
            converted.append(hint.split()[-1])
        status, output, errors = self.run_controller(self.environment(server), *converted)
        self.assertEqual((status, errors), (0, []))
        pcms = [read_wav(path) for path in converted]
        self.assertEqual(output, [line for path, pcm in zip(converted, pcms) for line in played(path, pcm)])
        self.card_when(server, lambda card: missing(card, *pcms, start=good_heard.after))

    def test_starts_the_player_again_after_status_1_and_plays_on(self):
        server = self.start_server(*CARD)
        first, second = clip(1, 3.0), clip(2, 0.5)
        paths = [self.wav("first.wav", first), self.wav("second.wav", second)]
        controller = self.start_controller(self.environment(server), *paths)
        self.assertEqual(controller.stdout.readline(), played(paths[0], first)[0] + "\n")

        # The server restarts under the player a second into the first file.
        time.sleep(1)
        self.restart_server(server, *CARD)
        output, errors = controller.communicate(timeout=60)

        self.assertEqual(controller.returncode, 0, errors)
        errors = errors.splitlines()
        self.assertTrue(errors[0].startswith("talvenor_controller: the player ended with status 1: "
                                             "TTS output write: "), errors)
        for line in errors:
            self.assertRegex(line, r"; starting it again in \d+ s \(\d of 5\)$")
        # The cut file again from its start, then the next.
        self.assertEqual(output.splitlines(), played(paths[0], first) + played(paths[1], second))
        # On the restarted server's card.
        self.card_when(server, lambda card: missing(card, first, second))

    def test_gives_up_on_a_server_that_does_not_come_up(self):
        nowhere = os.path.join(self.scratch, "nowhere")
        os.mkdir(nowhere)
        without_sink = self.start_server("--without-sink")
        frozen = self.start_server()
        cases = [
            ("no server", dict(PULSE_SERVER=f"unix:{nowhere}/native"), nowhere,
             "the player ended with status 1: TTS output open: Connection refused"),
            ("no announcement sink", {}, without_sink,
             "the player ended with status 1: TTS output open: No such entity"),
            ("a frozen server", {}, frozen, 'no "ready" within 2.0 s; the player was killed'),
        ]
        with open(f"{frozen}/pids") as pids:
            for pid in pids:
                os.kill(int(pid), signal.SIGSTOP)
        path = self.wav("announcement.wav", clip(1, 0.5))
        for name, changes, directory, why in cases:
            with self.subTest(name):
                status, output, errors = self.run_controller(self.environment(directory, **changes),
                                                             "--restarts", "2", "--timeout", "2", path)
                self.assertEqual((status, output), (1, []))
                self.assertEqual(errors, [f"talvenor_controller: {why}; starting it again in 1 s (1 of 2)",
                                          f"talvenor_controller: {why}; starting it again in 2 s (2 of 2)",
                                          f"talvenor_controller: {why}; giving up after 2 restarts in a row"])

    def test_an_interrupt_fades_the_playing_file_out(self):
        server = self.start_server(*CARD)
        cases = [("Ctrl-C at the terminal", lambda controller: os.killpg(controller.pid, signal.SIGINT)),
                 ("SIGTERM", lambda controller: controller.send_signal(signal.SIGTERM))]
        for number, (name, interrupt) in enumerate(cases, 1):
            with self.subTest(name):
                pcm = clip(number, 3.0)
                path = self.wav(f"announcement-{number}.wav", pcm)
                controller = self.start_controller(self.environment(server), path)
                self.assertEqual(controller.stdout.readline(), played(path, pcm)[0] + "\n")
                time.sleep(1)
                interrupt(controller)
                output, errors = controller.communicate(timeout=HANG_GUARD)

                self.assertEqual((controller.returncode, output, errors),
                                 (1, "", "talvenor_controller: interrupted\n"))
                self.streams_closed(server)
                # The file up to a frame in its middle, then its 5 ms fade
                # (240 frames) from there, and silence after (the player
                # drains 10 ms and the stream's latency).
                def lacking(card):
                    followed = follow(card, pcm)
                    if followed is None or followed.after + 480 > len(card):
                        return f"not the file and 10 ms after it: {followed}"
                    return None
                card = self.card_when(server, lacking)
                followed = follow(card, pcm)
                self.assertTrue(RATE // 2 < followed.reached < len(pcm) // 4 - RATE // 2, followed)
                levels = [level(frame) for frame in card[followed.after:followed.after + 480]]
                self.assertGreater(levels[0], 16000 * 9 // 10, "cut off, not faded")
                self.assertEqual(levels, sorted(levels, reverse=True), "not fading")
                self.assertFalse(any(levels[240:]), "sound after the fade")


if __name__ == "__main__":
    unittest.main()
