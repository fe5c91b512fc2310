// Runs a program as a child process and collects what it prints, with a time bound: for the
// directory tests and benchmarks, which drive slapd's tools, ldapsearch and qorauth as whole
// processes. A child that outlives its bound is killed by its process id, so a hung server or
// client fails a test instead of hanging it.
//
// Not safe for concurrent use from several threads (it forks).
#pragma once

#include <string>
#include <vector>

namespace qor_test {

struct ProcessResult {
  int status = -1;               // exit status; -1 when the child did not exit normally (signal)
  bool timedOut = false;         // killed because it outlived RunOptions::timeoutMs
  std::string out;               // standard output (empty when RunOptions::keepOutput is false)
  std::string err;               // standard error, always kept
  size_t outBytes = 0;           // bytes written to standard output, kept or not
  long maxRssKb = 0;             // the child's peak resident memory (getrusage's ru_maxrss)
  double firstOutputMs = -1;     // from the start until its first byte of standard output
  std::string describe() const;  // "exit 49: <stderr>" and the like, for test messages
};

struct RunOptions {
  std::string input;                  // written to the child's standard input, then closed
  std::vector<std::string> env;       // NAME=VALUE entries added to (or replacing in) ours
  std::vector<std::string> unsetEnv;  // names removed from the child's environment
  int timeoutMs = 30000;
  bool keepOutput = true;  // false: standard output is counted and dropped
};

// Runs argv[0] (a path, or a name searched in PATH, /usr/sbin and /sbin). REQUIRES: argv is not
// empty. A program that cannot be started answers status 127 with the reason in `err`.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// The path of a program: `name` itself when it holds a '/', else the first executable match in
// PATH, /usr/sbin, /sbin; empty when there is none.
std::string findProgram(const std::string& name);

}  // namespace qor_test
