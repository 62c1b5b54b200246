// Measures the resident player against what a user would run instead, on
// one sound server setup, and prints Markdown table rows (lines starting
// with '|') followed by notes.
//
//   player_bench --player PATH --server-pids FILE... --work DIR [--setup NAME]
//                [--monitor SOURCE] [--card BASE...]
//                [--before PATH] [--variant NAME=PATH...] [--probe PATH]
//                [--clips FILE] [--announcements N] [--station DIR]
//                [--converted] [--short] [--only N,N...]
//   player_bench --read-bytes N     (LOAD baseline reader)
//   player_bench --simple-silence   (bare simple-API loop)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "benchmarks.h"

namespace {

// Reading stops at the first word that is not a number; a file that cannot be opened gives an
// empty list.
std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream file(path);
  for (pid_t pid; file >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Settings settings;
  int announcements = 0;
  settings.monitor = std::string(bench::kSink) + ".monitor";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--read-bytes" && value) return bench::ReaderMain(std::strtoull(argv[i + 1], nullptr, 10));
    if (arg == "--simple-silence") return bench::SimpleSilenceMain();
    if (arg == "--player" && value) settings.player = argv[++i];
    if (arg == "--work" && value) settings.work = argv[++i];
    if (arg == "--server-pids" && value) {
      const std::vector<pid_t> pids = ReadPids(argv[++i]);
      settings.serverPids.insert(settings.serverPids.end(), pids.begin(), pids.end());
    }
    if (arg == "--setup" && value) settings.setup = argv[++i];
    if (arg == "--monitor" && value) settings.monitor = argv[++i];
    if (arg == "--card" && value) settings.cards.push_back(argv[++i]);
    if (arg == "--before" && value) settings.before = argv[++i];
    if (arg == "--variant" && value) {
      const std::string variant = argv[++i];
      const size_t equals = variant.find('=');
      if (equals != std::string::npos) settings.variants.emplace_back(variant.substr(0, equals), variant.substr(equals + 1));
    }
    if (arg == "--probe" && value) settings.probe = argv[++i];
    if (arg == "--clips" && value) settings.clipsFile = argv[++i];
    if (arg == "--announcements" && value) announcements = std::atoi(argv[++i]);
    if (arg == "--station" && value) settings.station = argv[++i];
    if (arg == "--converted") settings.converted = true;
    if (arg == "--short") settings.shortMode = true;
    if (arg == "--only" && value) settings.only = argv[++i];
  }
  if (settings.player.empty() || settings.work.empty() || settings.serverPids.empty()) {
    std::fprintf(stderr,
                 "usage: player_bench --player PATH --server-pids FILE --work DIR [--setup NAME] "
                 "[--monitor SOURCE] [--card BASE...] [--before PATH] "
                 "[--variant NAME=PATH...] [--probe PATH] [--clips FILE] [--announcements N] [--station DIR] "
                 "[--converted] [--short] [--only N,N...]\n");
    return 2;
  }
  if (settings.shortMode) {
    settings.announcements = 5;
    settings.idleSeconds = 3;
    settings.loadBytes = 8u << 20;
    settings.loadRuns = 3;
    settings.toneSeconds = 3;
    settings.soakAnnouncements = 40;
  }
  if (announcements > 0) settings.announcements = announcements;
  signal(SIGPIPE, SIG_IGN);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  settings.self = self;

  const auto selected = [&](const char* number) {
    // Built by appending: GCC 12 at -O3 takes "," + std::string(number) for
    // an overlapping copy (-Wrestrict) once main is small enough to inline it.
    std::string needle(",");
    needle.append(number).append(",");
    return settings.only.empty() || ("," + settings.only + ",").find(needle) != std::string::npos;
  };
  std::mt19937 random(12345);
  bench::Report report;
  if (selected("1") || selected("2")) bench::BenchAnnouncements(settings, random, report);
  if (selected("3")) bench::BenchIdle(settings, report);
  if (selected("4")) bench::BenchLoad(settings, report);
  if (selected("5")) bench::BenchMemory(settings, report);
  if (selected("6")) bench::BenchUnderLoad(settings, report);
  if (selected("8")) bench::BenchSoak(settings, random, report);
  if (selected("9") && !settings.cards.empty()) bench::BenchAtTheCards(settings, random, report);
  if (selected("10") && !settings.station.empty()) bench::BenchRooms(settings, report);
  if (selected("11") && !settings.cards.empty()) bench::BenchAfterStalls(settings, random, report);
  if (selected("12")) bench::BenchReady(settings, report);

  return bench::PrintReport(report);
}
