-- WirePlumber 0.4 (Debian 12): states a sound card's own latency beyond the
-- buffer PipeWire sets up for it (its converter, a USB card's transfers, an
-- HDMI receiver or an amplifier that processes the sound), so that the
-- latency PipeWire reports to the player includes it and "completed" comes
-- only once the clip left the speakers. PipeWire counts only the buffer by
-- itself. Replace the node name with the card's output node (the second
-- column of "pactl list short sinks", or "wpctl status") and the figure
-- with the card's latency in nanoseconds, measured as the README's "The
-- card latency rule" says. Copy this file into
-- ~/.config/wireplumber/main.lua.d/ of the user that runs PipeWire (or
-- /etc/wireplumber/main.lua.d/) and restart WirePlumber. Add a rule per
-- card.
table.insert(alsa_monitor.rules, {
  matches = {
    {
      { "node.name", "equals", "alsa_output.usb-Example_Card-00.analog-stereo" },
    },
  },
  apply_properties = {
    ["latency.internal.ns"] = 30000000,
  },
})
