# What the station's tools know of the sound server and of the shipped sink
# setups, sourced by talvenor-offer-sink and talvenor-check (installed as
# /usr/share/talvenor/station.sh). Everything is read through pactl in the C
# locale, whose text is the same for PulseAudio 16 and 17 and for
# pipewire-pulse (pactl formats it, not the server), so awk reads it and the
# tools need nothing beyond pactl and the base system.

station_announcement=talvenor_announcement

# pactl in the C locale; a server that accepts a client and then stops
# answering would hold it forever.
station_pactl() {
  LC_ALL=C timeout 10 pactl "$@"
}

# station_list KIND: "pactl list KIND" (sinks, sink-inputs, cards, modules,
# sources, source-outputs) as lines INDEX<TAB>KEY<TAB>VALUE, one per field;
# a property's key is "property NAME", a port's "port NAME" (its value the
# port's description, type, latency offset and availability).
station_list() {
  station_pactl list "$1" | awk '
    BEGIN { OFS = "\t" }
    /^[A-Z][A-Za-z ]* #[0-9]+$/ { entry = $NF; sub(/^#/, "", entry); section = ""; next }
    /^\t[A-Za-z][^:]*:/ {
      key = substr($0, 2); sub(/:.*/, "", key)
      value = substr($0, 2); sub(/^[^:]*: ?/, "", value)
      section = key
      print entry, key, value
      next }
    /^\t\t[^\t]/ && section == "Properties" {
      key = substr($0, 3); sub(/ = .*/, "", key)
      value = substr($0, 3); sub(/^[^=]*= "?/, "", value); sub(/"$/, "", value)
      print entry, "property " key, value
      next }
    /^\t\t[^\t]/ && section == "Ports" {
      key = substr($0, 3); sub(/: .*/, "", key)
      value = substr($0, 3); sub(/^[^:]*: /, "", value)
      print entry, "port " key, value }'
}

# station_get TABLE ENTRY KEY: the value of KEY of ENTRY in TABLE (lines of
# station_list).
station_get() {
  printf '%s\n' "$1" | awk -F '\t' -v entry="$2" -v key="$3" '$1 == entry && $2 == key { print $3; exit }'
}

# station_find TABLE KEY VALUE: the entries of TABLE whose KEY is VALUE.
station_find() {
  printf '%s\n' "$1" | awk -F '\t' -v key="$2" -v value="$3" '$2 == key && $3 == value { print $1 }'
}

# station_info FIELD: a line of "pactl info" ("Server Name", "Default Sink").
station_info() {
  printf '%s\n' "$station_info_text" | sed -n "s/^$1: //p"
}

# station_read_server: asks the server who it is. False when none answers;
# station_error then holds what pactl said. Sets station_kind (pulseaudio
# or pipewire), station_version and station_server (its name and version).
station_read_server() {
  station_error=
  if ! station_info_text=$(station_pactl info 2>&1); then
    station_error=$(printf '%s\n' "$station_info_text" | sed -n '1s/^Connection failure: //p')
    [ -n "$station_error" ] || station_error=$(printf '%s\n' "$station_info_text" | head -n 1)
    return 1
  fi
  case "$(station_info "Server Name")" in
  *PipeWire*)
    station_kind=pipewire
    station_version=$(station_info "Server Name" | sed -n 's/.*on PipeWire \([0-9][0-9.]*\).*/\1/p')
    station_server="PipeWire $station_version (pipewire-pulse)" ;;
  *)
    station_kind=pulseaudio
    station_version=$(station_info "Server Version")
    station_server="PulseAudio $station_version" ;;
  esac
}

# station_at_least VERSION LOWEST: whether VERSION is LOWEST or later.
station_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

# station_setup_of SINK: the setup a combined sink SINK stands for: rooms
# for talvenor_rooms (tunnels to the rooms' servers), zones for any other.
station_setup_of() {
  case "$1" in talvenor_rooms) echo rooms ;; *) echo zones ;; esac
}

# station_tunnels MODULES: the tunnels the server loaded (module-tunnel-sink,
# one per room in the rooms' station file), as lines MODULE<TAB>SINK_NAME:
# the module's entry and the sink name its sink_name= gives, where that is
# of letters, digits, "_", "." and "-" as the server's names are. Its sink
# comes once its connection is up; a tunnel whose room cannot be reached,
# or refuses its cookie, unloads itself.
station_tunnels() {
  printf '%s\n' "$1" | awk -F '\t' '
    $2 == "Name" { tunnel = ($3 == "module-tunnel-sink") ? $1 : "" }
    $2 == "Argument" && $1 == tunnel {
      n = split($3, words, " ")
      for (i = 1; i <= n; i++)
        if (words[i] ~ /^sink_name=[A-Za-z0-9_.-]+$/) print $1 "\t" substr(words[i], 11) }'
}

# station_refusal SETUP: why the server that answered cannot carry SETUP
# (one, zones or rooms) truthfully; nothing when it can.
station_refusal() {
  [ "$station_kind" = pipewire ] || return 0
  case "$1" in
  zones)
    # A combine stream passes its outputs' latency on from 0.3.71 on
    # (combine.latency-compensate), and from its start.
    station_at_least "$station_version" 0.3.71 ||
      echo "$station_server: its combined sink reports none of its outputs' latency, so \"completed\" would come early by up to the zones' latency; zones need PipeWire 0.3.71 or later (Debian 13), or PulseAudio" ;;
  rooms)
    echo "$station_server: pipewire-pulse checks no cookie, and its tunnels present none of the rooms' cookies; rooms need PulseAudio on the station and in the rooms" ;;
  esac
}

# station_rate TABLE ENTRY: ENTRY's rate in Hz, from the one field whose
# value pactl prints as FORMAT CHANNELSch RATEHz ("s16le 2ch 48000Hz").
station_rate() {
  printf '%s\n' "$1" | awk -F '\t' -v entry="$2" '
    $1 == entry && $3 ~ /^[a-z0-9]+ [0-9]+ch [0-9]+Hz$/ { sub(/Hz$/, "", $3); sub(/.* /, "", $3); print $3; exit }'
}

# station_forwards SINKS INPUTS SINK: the streams (sink inputs) by which the
# sink of entry SINK passes on what it plays: on PulseAudio those of the
# module that owns it (a remap or combined sink's), on PipeWire those of its
# node's link group (a loopback's, a combine stream's).
station_forwards() {
  set -- "$1" "$2" "$3" "$(station_get "$1" "$3" "Owner Module")" "$(station_get "$1" "$3" "property node.link-group")"
  printf '%s\n' "$2" | awk -F '\t' -v module="$4" -v group="$5" '
    $2 == "Owner Module" && $3 == module && module ~ /^[0-9]+$/ && module != 4294967295 { print $1 }
    $2 == "property node.link-group" && $3 == group && group != "" { print $1 }' | sort -un
}

# station_outputs_out_of_step SINKS INPUTS SINK: the rates of combined sink
# SINK's outputs that run more than 15 Hz off its own rate, as "NAME RATE"
# (the rates its last adjustment set); nothing when all are in step. A
# PulseAudio combined sink's outputs come in step within seconds of its
# start; until then an output is still catching up with the others.
station_outputs_out_of_step() {
  _st_rate=$(station_rate "$1" "$3")
  for _st_input in $(station_forwards "$1" "$2" "$3"); do
    _st_output=$(station_rate "$2" "$_st_input")
    [ -n "$_st_rate" ] && [ -n "$_st_output" ] || continue
    if [ $((_st_output - _st_rate)) -gt 15 ] || [ $((_st_rate - _st_output)) -gt 15 ]; then
      echo "$(station_get "$1" "$(station_get "$2" "$_st_input" Sink)" Name) $_st_output"
    fi
  done
}

# The faults of docs/server-faults.md, one a line:
#   ANCHOR|SERVER|FIXED IN|WHERE|NAME|WHAT TO DO
# SERVER is pulseaudio, pipewire or libpulse (the client library, the
# player's); FIXED IN is the first release without it, empty where no
# release is; WHERE is any, combined (zones and rooms), rooms, recorded
# (while something records a monitor) or tcp (while the server listens on
# the network). WHAT TO DO starts with "none:" where
# the player works around the fault and a station has nothing to do.
station_faults='pulseaudio-aborts-on-a-recorded-monitor|pulseaudio||recorded|PulseAudio aborts when a monitor is recorded while shared-memory clients come and go|record no monitor on the station, or run its server with enable-shm = no in daemon.conf
the-combined-sinks-first-rate-adjustment|pulseaudio||combined|the combined sink'"'"'s first rate adjustment reads its outputs'"'"' latency too low|none: talvenor-offer-sink waits until the adjustments settle before it offers the announcement sink
the-combined-sinks-latency-wraps|pulseaudio||rooms|the combined sink'"'"'s latency wraps after every room ran dry at once|when the player ends with "TTS output latency unavailable: Timeout", restart the station'"'"'s server while no announcement plays
reloading-the-combined-sink|pulseaudio|17.0|combined|reloading the combined sink with a stream on it aborts the daemon|to add an output or a room, restart the server instead
pipewire-after-a-stall|pipewire||any|after a stall of PipeWire, the client library'"'"'s latency runs short for seconds|none: the player asks the server for its latency, never the library'"'"'s estimate
pipewires-combine-stream-before-0371|pipewire|0.3.71|combined|PipeWire'"'"'s combine stream reports none of its outputs'"'"' latency|none: talvenor-offer-sink refuses zones there (zones need PipeWire 0.3.71 or later, or PulseAudio)
pipewire-pulse-lets-every-peer-in|pipewire||tcp|pipewire-pulse checks no cookie and no address|serve no PipeWire on the network: rooms and far servers are PulseAudio
tunnels-to-a-far-pulseaudio|pulseaudio||rooms|a tunnel to a far PulseAudio with the player'"'"'s queue skips audio|none: the shipped station file'"'"'s tunnels keep 20 ms in the rooms (latency_msec=20)
the-client-librarys-waits|libpulse||any|the simple API waits without limit|none: the player drives its stream through the asynchronous API, each wait bounded to 2 s
a-new-streams-timing|libpulse||any|a new stream'"'"'s timing rests on one late answer|none: the player asks the server for its latency, never the library'"'"'s estimate'

# station_known_faults SETUP CLIENT_VERSION RECORDED TCP: the faults that
# apply to the server that answered, with SETUP (one, zones or rooms), the
# client library at CLIENT_VERSION, RECORDED yes while a monitor is
# recorded and TCP yes while the server listens on the network, as lines
# "ANCHOR|NAME|WHAT TO DO".
station_known_faults() {
  printf '%s\n' "$station_faults" | while IFS="|" read -r _st_anchor _st_server _st_fixed _st_where _st_name _st_remedy; do
    case "$_st_server" in
    libpulse) _st_version=$2 ;;
    "$station_kind") _st_version=$station_version ;;
    *) continue ;;
    esac
    case "$_st_where:$1:$3:$4" in
    any:*|combined:zones:*|combined:rooms:*|rooms:rooms:*|recorded:*:yes:*|tcp:*:*:yes) ;;
    *) continue ;;
    esac
    [ -z "$_st_fixed" ] || ! station_at_least "$_st_version" "$_st_fixed" || continue
    echo "$_st_anchor|$_st_name|$_st_remedy"
  done
}
