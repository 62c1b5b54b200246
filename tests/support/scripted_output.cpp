#include "scripted_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "clips.h"
#include "protocol.h"
#include "resident.h"

namespace support {

namespace {

// Appends what the player flushes to its events stream, line by line, and
// wakes whoever waits for a line.
ssize_t AppendToLog(void* cookie, const char* data, size_t size) {
  auto* log = static_cast<EventLog*>(cookie);
  std::lock_guard<std::mutex> lock(log->mutex);
  log->bytes.append(data, size);
  log->pending.append(data, size);
  for (size_t end; (end = log->pending.find('\n')) != std::string::npos;) {
    log->lines.push_back({log->pending.substr(0, end), log->writes->load()});
    log->pending.erase(0, end + 1);
  }
  log->arrived.notify_all();
  return static_cast<ssize_t>(size);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

const char* ScriptedErrorText(int error) {
  static const char* const kTexts[] = {"no error", "connection terminated", "timeout",
                                       "entity killed"};
  return error >= 0 && error < 4 ? kTexts[error] : "unknown";
}

bool ScriptedOutput::Write(const void* data, size_t bytes, int* error) {
  const size_t index = writes.fetch_add(1);
  const auto* samples = static_cast<const int16_t*>(data);
  const size_t count = bytes / sizeof(int16_t);
  if (keepSilence || !Silent(samples, count)) chunks.emplace_back(samples, samples + count);
  if (const auto due = actions.find(index); due != actions.end()) {
    for (const auto& action : due->second) action();
  }
  if (onWrite) onWrite(index);
  if (pacing == Pacing::kYield) std::this_thread::yield();
  if (pacing == Pacing::kChunkTime) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (const auto failure = failures.find(index); failure != failures.end()) {
    *error = failure->second;
    return false;
  }
  return true;
}

uint64_t ScriptedOutput::Latency(int* error) {
  const size_t query = latencyQueries.size();
  latencyQueries.push_back(writes.load());
  LatencyAnswer answer;
  if (query < latencies.size()) answer = latencies[query];
  if (cycleLatencies && !latencies.empty()) answer = latencies[query % latencies.size()];
  // Like the sound library, the code is only touched when the query fails.
  if (answer.error != 0) *error = answer.error;
  return answer.usec;
}

const char* ScriptedOutput::ErrorText(int error) { return ScriptedErrorText(error); }

Session::Session() {
  OpenEvents();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  input = ends[0];
  feed = ends[1];
  // A larger pipe moves a 64 MiB payload with fewer switches between threads;
  // the default size works too, only slower.
  fcntl(feed, F_SETPIPE_SZ, 1 << 20);
}

Session::Session(const std::string& script) {
  OpenEvents();
  input = memfd_create("commands", MFD_CLOEXEC);
  if (input < 0) ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
  if (write(input, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
    ADD_FAILURE() << "could not write the command script";
  }
  lseek(input, 0, SEEK_SET);
  output.pacing = Pacing::kChunkTime;
}

void Session::OpenEvents() {
  log.writes = &output.writes;
  events = fopencookie(&log, "w", cookie_io_functions_t{nullptr, AppendToLog, nullptr, nullptr});
  // The stream's buffer is allocated here, before the reader thread exists.
  // Left to the C library it would be allocated by whichever thread prints
  // first, and the thread sanitizer, which cannot see the library's own lock
  // around it, would take the other thread's flush for a race.
  setvbuf(events, eventBuffer.data(), _IOFBF, eventBuffer.size());
}

Session::~Session() {
  if (feed >= 0) close(feed);
  // When Run returned 1 the reader was still waiting for a command and only
  // now meets the end of input: its descriptor stays open so that the number
  // cannot be handed to another test's pipe under it. Every command had been
  // dealt with before, so it writes no more events.
  if (status != 1) close(input);
  std::fclose(events);
}

void Session::Send(const void* data, size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(feed, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "writing commands: " << std::strerror(errno);
      return;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
}

void Session::Send(const std::string& bytes) { Send(bytes.data(), bytes.size()); }

void Session::Barrier() {
  Send(PlayCommand(kBarrierId));
  ++barriers;
  const std::string answer = EventText("invalid", kBarrierId);
  std::unique_lock<std::mutex> lock(log.mutex);
  const bool answered = log.arrived.wait_for(lock, std::chrono::seconds(30), [&] {
    return static_cast<size_t>(std::count_if(log.lines.begin(), log.lines.end(),
                                             [&](const LoggedLine& line) {
                                               return line.text == answer;
                                             })) >= barriers;
  });
  if (!answered) ADD_FAILURE() << "the reader did not get through the commands";
}

void Session::CloseInput() {
  close(feed);
  feed = -1;
  output.pacing = Pacing::kChunkTime;
}

void Session::At(size_t write, const std::string& commands) {
  output.actions[write].push_back([this, commands] {
    Send(commands);
    Barrier();
  });
}

void Session::EndAt(size_t write) {
  output.actions[write].push_back([this] { CloseInput(); });
}

int Session::Run() {
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  status = resident::Run(output, resident::Streams{input, events});
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  errors = ReadAll(fileno(capture));
  std::fclose(capture);
  return status;
}

std::vector<std::string> Session::Events() {
  const std::string answer = EventText("invalid", kBarrierId);
  std::lock_guard<std::mutex> lock(log.mutex);
  std::vector<std::string> texts;
  for (const LoggedLine& line : log.lines) {
    if (line.text != answer) texts.push_back(line.text);
  }
  return texts;
}

std::vector<std::string> Session::ReaderEvents() {
  std::vector<std::string> texts = Events();
  std::erase(texts, EventText("ready", 0));
  return texts;
}

size_t Session::WritesBefore(const std::string& line) {
  std::lock_guard<std::mutex> lock(log.mutex);
  for (const LoggedLine& logged : log.lines) {
    if (logged.text == line) return logged.writes;
  }
  return SIZE_MAX;
}

size_t Session::FirstSoundFrom(size_t first) const {
  for (size_t k = first; k < output.chunks.size(); ++k) {
    const auto& chunk = output.chunks[k];
    if (std::any_of(chunk.begin(), chunk.end(), [](int16_t sample) { return sample != 0; })) {
      return k;
    }
  }
  return output.chunks.size();
}

}  // namespace support
