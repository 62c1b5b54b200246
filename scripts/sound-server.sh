#!/bin/sh
# Starts and stops private sound servers for the tests, the demo and the
# benchmark: scripts/sound_server/main.py says how, and why in Python. The
# system's Python, which scripts/deps.sh installs, not the first python3 on
# PATH (a virtual environment's, or a version manager's).
exec /usr/bin/python3 -B "$(dirname "$0")/sound_server/main.py" "$@"
