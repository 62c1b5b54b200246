#!/usr/bin/env python3
"""Writes the seed corpus of the command-stream fuzz target: small valid
command streams, one file each, into the directory given (default: corpus/
next to this script)."""
import math
import os
import struct
import sys

LOAD, PLAY, STOP, QUIT = 1, 2, 3, 4


def header(kind, clip_id, length=0):
    return b"TALA" + struct.pack("<III", kind, clip_id, length)


def load(clip_id, frames):
    samples = []
    for i in range(frames):
        v = int(12000 * math.sin(i / 7.0))
        samples += [v, -v]
    return header(LOAD, clip_id, frames * 4) + struct.pack("<%dh" % len(samples), *samples)


STREAMS = {
    "play": load(7, 600) + header(PLAY, 7),
    "play_stop": load(7, 1200) + header(PLAY, 7) + header(STOP, 7),
    "busy": load(1, 900) + header(PLAY, 1) + load(2, 30),
    "replace_unplayed": load(1, 20) + load(2, 500) + header(PLAY, 1) + header(PLAY, 2),
    "id_zero": load(0, 100) + header(PLAY, 0) + header(STOP, 0),
    "invalid_and_quit": header(PLAY, 3) + header(STOP, 4) + load(3, 1) + header(PLAY, 3) + header(QUIT, 0),
    "one_frame_chunk_edges": load(5, 1) + header(PLAY, 5) + load(6, 480) + load(6, 481) + header(PLAY, 6),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in STREAMS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
