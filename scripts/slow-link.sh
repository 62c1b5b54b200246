#!/bin/sh
# Makes and removes two network namespaces joined by a slow link, for the
# tests and the benchmark that play across a network: scripts/slow_link/main.py
# says how. The system's Python, as scripts/sound-server.sh runs it.
exec /usr/bin/python3 -B "$(dirname "$0")/slow_link/main.py" "$@"
