-- WirePlumber 0.4 (Debian 12), in the private servers of scripts/sound-server.sh:
-- no Bluetooth. Its monitor would watch logind's seats, and where systemd
-- does not run (a chroot, a container) the session manager then exits with
-- "failed to start systemd logind monitor". The private servers play on
-- null sinks only.
bluez_monitor.enabled = false
