// One process-wide destination for log lines, guarded so that threads serving different
// clients can log at once. Each line is written whole (one write to standard error) so that
// lines of different threads never interleave; a line longer than a pipe keeps whole is
// written under the lock.
#include "framework/base/log.h"

#include "framework/base/format_text.h"

#include <limits.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex logMutex;
Logger::Sink logSink;
bool toSyslog = false;

// Log lines carry names and other outside text; a control character in one must not be able
// to forge a second line or drive a terminal.
void makeOneLine(std::string* line) {
  for (char& c : *line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
}

// `out` ends with its newline.
void writeStderr(const std::string& out) {
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere left to report a failing log
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Logger::put(const std::string& text) { put(std::string(text)); }

void Logger::put(std::string&& text) {
  std::string line = std::move(text);
  makeOneLine(&line);
  std::unique_lock<std::mutex> lock(logMutex);
  if (logSink) {
    logSink(line);
  } else if (toSyslog) {
    syslog(LOG_NOTICE, "%s", line.c_str());
  } else {
    // The kernel keeps one write whole beside the writes of other threads (a file's position
    // is locked for it, a pipe keeps writes of up to PIPE_BUF bytes whole), so a line that
    // short goes out without the lock: held across the system call, it made every thread that
    // logs (each worker of the agent service, once a request) wait for the others.
    line.push_back('\n');
    if (line.size() <= PIPE_BUF) lock.unlock();
    writeStderr(line);
  }
}

void Logger::useSyslog(bool on) {
  std::lock_guard<std::mutex> lock(logMutex);
  toSyslog = on;
}

Logger::Sink Logger::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(logMutex);
  Sink previous = std::move(logSink);
  logSink = std::move(sink);
  return previous;
}

void Log(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = formatText(format, args);
  va_end(args);
  Logger::put(std::move(text));
}
