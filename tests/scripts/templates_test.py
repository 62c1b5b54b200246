"""The private servers' rooms and stations run the shipped setup: the
sound-server script's templates, filled in with the example addresses,
ports and cookie files of the shipped files, give the shipped files'
module lines, word for word.
    templates_test.py SOURCE_DIR
"""
import pathlib
import sys
import unittest

SOURCE = pathlib.Path(sys.argv.pop(1))
sys.path.insert(0, str(SOURCE / "scripts/sound_server"))
import templates  # noqa: E402


def module_lines(name: str) -> list[str]:
    text = (SOURCE / "config/pulseaudio" / name).read_text()
    return [line for line in text.splitlines() if line.startswith("load-module ")]


class ShippedRooms(unittest.TestCase):
    def test_room_listener(self):
        self.assertEqual(module_lines("talvenor-room.pa"),
                         [templates.render("pulseaudio.pa", "tcp", address="192.0.2.11", port=4713)])

    def test_station_tunnels(self):
        # The combined sink over them is talvenor-offer-sink's: the file can
        # name no tunnel's sink, which comes only once its connection is up.
        self.assertEqual(module_lines("talvenor-station-rooms.pa"),
                         [templates.render("pulseaudio.pa", "station-tunnel", room=room, address=f"192.0.2.1{room}",
                                           port=4713, cookie=f"/etc/talvenor/room_{room}.cookie", latency=20)
                          for room in (1, 2, 3)])

if __name__ == "__main__":
    unittest.main()
