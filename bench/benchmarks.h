// The player benchmarks, by the number they carry in the table. Each runs
// the player and its baseline on the setup's server and adds rows and notes
// to the report.
#pragma once

#include <cstdint>
#include <random>

#include "harness.h"

namespace bench {

// 1, 2: PLAY to first sample heard; "completed" against the last sample.
void BenchAnnouncements(const Settings& settings, std::mt19937& random, Report& report);

// 3: CPU of the idle player against a pacat stream, the player denied
// real-time scheduling and a bare simple-API loop; the server's share.
void BenchIdle(const Settings& settings, Report& report);

// 4: a 64 MiB LOAD against the same bytes through a pipe.
void BenchLoad(const Settings& settings, Report& report);

// 5: peak memory with a clip playing and a LOAD refused, and memory going
// back after clips complete.
void BenchMemory(const Settings& settings, Report& report);

// 6: discontinuities of a long counter signal while every core spins.
void BenchUnderLoad(const Settings& settings, Report& report);

// 8: thousands of announcements back to back; what the player and the
// server hold at the start and at the end.
void BenchSoak(const Settings& settings, std::mt19937& random, Report& report);

// 9: clip after clip at the virtual sound cards (settings.cards): PLAY to
// the first sample out, "completed" against the last sample out of the
// slowest card, the cards' skew and the player's latency queries, for the
// player, the player before (--before) and candidate variants, against
// pacat.
void BenchAtTheCards(const Settings& settings, std::mt19937& random, Report& report);

// 11: the player (and the player before, --before) at the virtual cards in
// turns with itself, its server stalled for a moment every second and a
// half in one of them: "completed" against the last sample out of the
// slowest card, with and without.
void BenchAfterStalls(const Settings& settings, std::mt19937& random, Report& report);

// 12: start to "ready" for the player (and the player before, --before),
// against a `pactl info` round trip.
void BenchReady(const Settings& settings, Report& report);

// 10: a station feeding rooms (settings.station): the station daemon's CPU
// and the bytes it sends each room, playing against idle.
void BenchRooms(const Settings& settings, Report& report);

// Helper modes of this program, run as child processes.
// Reads standard input bytes at a time and says "done" after each: the
// LOAD baseline. Returns the exit status.
int ReaderMain(uint64_t bytes);
// Streams silence through the simple API with the player's stream and chunk
// size and nothing else. Returns the exit status once the stream fails.
int SimpleSilenceMain();

}  // namespace bench
