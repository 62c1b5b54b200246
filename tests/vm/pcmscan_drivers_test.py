"""pcmscan on real kernel drivers in a guest (scripts/sound-vm.sh), compared
field by field with what alsa-utils say of the same devices in the same
guest (alsa_reference.sh). The reference is worked out here from alsa-utils'
output alone, with none of pcmscan's code.

    pcmscan_drivers_test.py CASE SOUND_VM PCMSCAN TTSPLAYER SOURCE_DIR WORK_DIR

CASE is one boot:
  every-card  the six drivers at once (snd-hda-intel, snd-intel8x0,
              snd-ens1370, snd-usb-audio twice, one with 8 channels,
              snd-dummy, snd-aloop)
  no-card     a guest without sound cards
  held        the HDA card with its only playback subdevice held by aplay,
              held by PulseAudio while a player plays, let go under
              pasuspender and after PulseAudio's idle time (server_claims.sh)
Prints the device table; exits 1 on the first case that differs.
"""

import json
import os
import re
import shutil
import subprocess
import sys

CANDIDATE_RATES = [48000, 44100, 96000, 88200, 192000, 176400, 32000, 24000, 22050, 16000, 8000]
MEMBERS = ["name", "stableId", "description", "inputChannels", "outputChannels", "sampleRates",
           "inputSampleRates", "outputFormats", "defaultInput", "defaultOutput"]
LIST_LINE = re.compile(r"^card \d+: (\S+) \[(.*)\], device (\d+): .* \[(.*)\]$")
SUBDEVICES = re.compile(r"^  Subdevices: (\d+)/(\d+)$")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def device_list(path):
    """hw:ID,DEV -> (card name, PCM name, free subdevices) from aplay -l or arecord -l."""
    devices = {}
    current = None
    for line in read(path).splitlines():
        match = LIST_LINE.match(line)
        if match:
            card_id, card_name, device, pcm_name = match.groups()
            current = f"hw:{card_id},{device}"
            devices[current] = [card_name, pcm_name, None]
            continue
        match = SUBDEVICES.match(line)
        if match and current:
            devices[current][2] = int(match.group(1))
    return devices


def most_channels(dump_path):
    for line in read(dump_path).splitlines():
        if line.startswith("CHANNELS:"):
            return int(line.replace("[", " ").replace("]", " ").split()[-1])
    return 0


inexact = set()  # (device, stream, rate) a driver accepts and plays off


def probes(path, device, stream):
    """(channels or None, rate) -> accepted, from a probe file."""
    accepted = {}
    for line in read(path).splitlines():
        channels, rate, took = line.split()[:3]
        accepted[(None if channels == "-" else int(channels), int(rate))] = took == "yes"
        if line.endswith(" inexact"):
            inexact.add((device, stream, int(rate)))
    return accepted


def reference(ref_dir, lists=None):
    """The records alsa-utils' output gives, by stable id. lists, when given,
    names other device lists (taken at another moment) whose free
    subdevices decide which directions can be opened."""
    playback = device_list(os.path.join(ref_dir, "playback.list"))
    capture = device_list(os.path.join(ref_dir, "capture.list"))
    free = {"playback": playback, "capture": capture}
    if lists:
        free = {stream: device_list(path) for stream, path in lists.items()}
    records = {}
    for name in sorted(set(playback) | set(capture)):
        card_name, pcm_name, _ = playback.get(name) or capture[name]
        record = {
            "name": name, "stableId": "alsa:" + name,
            "description": card_name + (" - " + pcm_name if pcm_name else ""),
            "inputChannels": 0, "outputChannels": 0, "sampleRates": [], "inputSampleRates": [],
            "outputFormats": [], "defaultInput": False, "defaultOutput": False,
        }
        for stream, listed in (("playback", playback), ("capture", capture)):
            entry = free[stream].get(name)
            if name not in listed or not entry or entry[2] == 0:
                continue  # no such direction, or every subdevice held
            base = os.path.join(ref_dir, f"{stream}.{name}")
            accepted = probes(base, name, stream)
            rates = [r for r in CANDIDATE_RATES if any(ok for (c, rate), ok in accepted.items() if rate == r)]
            if stream == "playback":
                record["outputChannels"] = most_channels(base + ".dump")
                record["sampleRates"] = rates
                record["outputFormats"] = [
                    {"channels": c, "sampleRate": r}
                    for c in range(1, record["outputChannels"] + 1) for r in CANDIDATE_RATES
                    if accepted.get((c, r))]
            else:
                record["inputChannels"] = most_channels(base + ".dump")
                record["inputSampleRates"] = rates
        records[record["stableId"]] = record
    return records


def report(path):
    """pcmscan's records in their order, each with its members in order."""
    text = read(path)
    check(text.endswith("]\n") and text.count("\n") == 1, f"{path}: not one line")
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def compare(what, expected, path):
    """pcmscan's report at path against the expected records, field by field."""
    records = report(path)
    ids = [dict(r)["stableId"] for r in records]
    check(ids == sorted(ids, key=lambda s: s.encode()), f"{what}: records not sorted by stableId: {ids}")
    check(set(ids) == set(expected),
          f"{what}: pcmscan lists {sorted(ids)}, alsa-utils {sorted(expected)}")
    for pairs in records:
        check([key for key, _ in pairs] == MEMBERS, f"{what}: members {[k for k, _ in pairs]}")
        actual = dict(pairs)
        actual["outputFormats"] = [dict(f) for f in actual["outputFormats"]]
        want = expected.get(actual["stableId"])
        if not want:
            continue
        for member in MEMBERS:
            check(actual[member] == want[member],
                  f"{what}: {actual['stableId']} {member}: pcmscan {actual[member]}, alsa-utils {want[member]}")
    return {dict(r)["stableId"]: dict(r) for r in records}


def kilohertz(rates):
    return ",".join(str(r // 1000 if r % 1000 == 0 else r / 1000) for r in rates) or "-"


def row(record):
    formats = record["outputFormats"]
    pairs = len(formats if isinstance(formats, list) else [])
    # aloop's eleven rates take 42 columns.
    return (f"{record['outputChannels']:>3} {record['inputChannels']:>3}  "
            f"{kilohertz(record['sampleRates']):<46}{kilohertz(record['inputSampleRates']):<46}{pairs:>4}")


def table(what, expected, actual):
    print(f"\n{what}: out ch, in ch, playback rates (kHz), capture rates (kHz), playback pairs")
    for key in sorted(set(expected) | set(actual)):
        print(f"  {key}  {expected[key]['description'] if key in expected else ''}")
        print(f"    alsa-utils {row(expected[key]) if key in expected else 'not listed'}")
        print(f"    pcmscan    {row(actual[key]) if key in actual else 'not listed'}")


def boot(sound_vm, share, cards, modules, limit):
    command = [sound_vm, "run", "--limit", str(limit)]
    if cards:
        command += ["--cards", cards]
    if modules:
        command += ["--modules", modules]
    status = subprocess.run(command + [share]).returncode
    if status != 0:
        print(f"the guest's job ended with status {status}; its output:", file=sys.stderr)
        for name in ("job.out", "job.err"):
            path = os.path.join(share, name)
            if os.path.exists(path):
                sys.stderr.write(read(path)[-4000:])
    return status == 0


def every_card(share, sound_vm):
    with open(os.path.join(share, "job"), "w") as job:
        job.write("set -e\ncat /proc/asound/cards >cards\n./pcmscan >pcmscan.json\nsh alsa_reference.sh ref\n")
    if not boot(sound_vm, share, "hda,ac97,es1370,usb,usb-multi", "snd-dummy,snd-aloop", 600):
        return False
    # The six drivers, each by the name its card gives in /proc/asound/cards.
    drivers = re.findall(r"^ *\d+ \[\S+ *\]: (\S+) - ", read(os.path.join(share, "cards")), re.M)
    for driver in ("HDA-Intel", "ICH", "ENS1370", "USB-Audio", "Dummy", "Loopback"):
        check(driver in drivers, f"no card of the driver {driver}: {drivers}")
    expected = reference(os.path.join(share, "ref"))
    # The cases the drivers must give for the comparison to cover them.
    check(any(r["outputChannels"] == 0 and r["inputChannels"] > 0 for r in expected.values()),
          "alsa-utils list no capture-only device")
    check(any(r["outputChannels"] == 8 for r in expected.values()), "alsa-utils list no 8-channel device")
    check(any(len(r["outputFormats"]) == 32 * 11 for r in expected.values()),
          "alsa-utils list no device of 32 channels at every candidate rate")
    actual = compare("every card", expected, os.path.join(share, "pcmscan.json"))
    table("every card", expected, actual)
    print("\naccepted but played off the rate (aplay -v's exact rate):")
    for device, stream, rate in sorted(inexact):
        print(f"  {device} {stream} {rate}")
    return True


def no_card(share, sound_vm):
    with open(os.path.join(share, "job"), "w") as job:
        job.write("set -e\n./pcmscan >pcmscan.json\naplay -l >playback.list 2>&1 || true\n")
    if not boot(sound_vm, share, "", "", 120):
        return False
    check("no soundcards found" in read(os.path.join(share, "playback.list")), "aplay -l found a card")
    check(read(os.path.join(share, "pcmscan.json")) == "[]\n", "pcmscan printed more than []")
    return True


def held(share, sound_vm):
    here = os.path.dirname(os.path.abspath(__file__))
    for script in (os.path.join(here, "server_claims.sh"), os.path.join(here, "..", "package", "root_steps.sh")):
        shutil.copy(script, share)
    with open(os.path.join(share, "job"), "w") as job:
        job.write("exec bash server_claims.sh\n")
    if not boot(sound_vm, share, "hda", "", 300):
        return False
    ref = os.path.join(share, "ref")
    full = reference(ref)
    check(list(full) == ["alsa:hw:Intel,0"], f"the HDA card alone gives {list(full)}")

    def at(moment):
        return {stream: os.path.join(share, f"{moment}.{stream}.list") for stream in ("playback", "capture")}

    def busy_playback(moment):
        lists = {stream: device_list(path) for stream, path in at(moment).items()}
        return lists["playback"]["hw:Intel,0"][2] == 0 and lists["capture"]["hw:Intel,0"][2] == 1

    held_by_aplay = reference(ref, at("held"))
    check(busy_playback("held"), "aplay -l does not show the playback subdevice held and capture free")
    check(held_by_aplay["alsa:hw:Intel,0"]["outputChannels"] == 0, "the held reference has playback")
    actual = compare("held by aplay", held_by_aplay, os.path.join(share, "held.json"))
    table("the HDA card, its playback subdevice held by aplay", held_by_aplay, actual)
    # README: a running PulseAudio holds the card while a player plays.
    check(busy_playback("playing"), "while the player plays, PulseAudio does not hold the playback subdevice")
    compare("while a player plays", reference(ref, at("playing")), os.path.join(share, "playing.json"))
    # README: pasuspender -- pcmscan shows the card.
    compare("pasuspender -- pcmscan", reference(ref, at("suspended")), os.path.join(share, "suspended.json"))
    check(reference(ref, at("suspended")) == full, "under pasuspender alsa-utils do not see the whole card")
    # README: left idle, PulseAudio lets the card go.
    compare("PulseAudio idle", reference(ref, at("idle")), os.path.join(share, "idle.json"))
    check(reference(ref, at("idle")) == full, "PulseAudio idle: alsa-utils do not see the whole card")
    # README: a player goes on through a short pasuspender, and a longer one
    # than 2 s ends it with status 1.
    outcome = dict(line.split("=", 1) for line in read(os.path.join(share, "player.outcome")).split())
    print(f"\npasuspender -- pcmscan took {outcome['short_ms']} ms; the player then: {outcome['short']}; "
          f"after {outcome['long_ms']} ms suspended: status {outcome['long']}; "
          f"PulseAudio let the card go {outcome['idle_ms']} ms after the player ended")
    check(int(outcome["short_ms"]) < 2000, "pasuspender -- pcmscan took 2 s or more")
    check(outcome["short"] == "completed", "the player did not play on after pasuspender -- pcmscan")
    check(outcome["long"] == "1", "the player was not ended with status 1 by 3 s of pasuspender")
    print("player's message: " + read(os.path.join(share, "player.err")).strip())
    return True


def main():
    case, sound_vm, pcmscan, ttsplayer, source, work = sys.argv[1:7]
    share = os.path.join(work, case)
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(share)
    shutil.copy(pcmscan, share)
    shutil.copy(ttsplayer, share)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "alsa_reference.sh"), share)
    shutil.copy(os.path.join(source, "config/pulseaudio/talvenor-announcement.pa"), share)
    booted = {"every-card": every_card, "no-card": no_card, "held": held}[case](share, sound_vm)
    if not booted:
        return 1
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
