// The request's log line is read by people and by their log tools: its text stays exactly as
// it was, whatever builds it, and what a client sent cannot forge a second line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/log.h"
#include "service/request_log.h"

namespace {

// Captures what the logger emits through a temporary sink, writes every entry, then compares whole
// lines, so a change of spacing, quoting or field order fails too.
TEST(RequestLog, TheLineKeepsItsTextForEveryKindOfEntry) {
  std::vector<std::string> lines;
  const Logger::Sink previous = Logger::setSink([&](const std::string& l) { lines.push_back(l); });
  // Pairs each entry with its exact line. An empty realm is written as "-", and a newline or
  // escape byte becomes "?", which keeps the entry on one line. Microseconds are shown as
  // milliseconds with three decimals: 1 gives 0.001, 10050 gives 10.050. The uid 4294967294 would
  // come out negative if it were printed as a signed 32-bit number.
  const struct {
    RequestLogEntry entry;
    const char* line;
  } cases[] = {
      {{0, 0, "", "", 0, 0, std::chrono::microseconds(0)},
       "qorauthd: request uid=0 pid=0 command=\"\" realm=- result=0 status=0 duration_ms=0.000"},
      {{1000, 4242, "sid", "system", 0, 200, std::chrono::microseconds(1)},
       "qorauthd: request uid=1000 pid=4242 command=\"sid\" realm=system result=0 status=200 "
       "duration_ms=0.001"},
      {{4294967294u, 2147483647, "realms add", "24306e6a-d0c9-4df5-81a7-7ef73a4ef343", -9, 404,
        std::chrono::microseconds(999)},
       "qorauthd: request uid=4294967294 pid=2147483647 command=\"realms add\" "
       "realm=24306e6a-d0c9-4df5-81a7-7ef73a4ef343 result=-9 status=404 duration_ms=0.999"},
      {{7, 8, "health", "every", -1, 400, std::chrono::microseconds(1000)},
       "qorauthd: request uid=7 pid=8 command=\"health\" realm=every result=-1 status=400 "
       "duration_ms=1.000"},
      {{7, 8, "sid", "", 0, 200, std::chrono::microseconds(1234567)},
       "qorauthd: request uid=7 pid=8 command=\"sid\" realm=- result=0 status=200 "
       "duration_ms=1234.567"},
      {{7, 8, "x\nrequest uid=0", "a\x1b", 0, 400, std::chrono::microseconds(10050)},
       "qorauthd: request uid=7 pid=8 command=\"x?request uid=0\" realm=a? result=0 status=400 "
       "duration_ms=10.050"},
  };
  const RequestLog log(false);
  for (const auto& c : cases) log.write(c.entry);
  // Restored before the assertion, which leaves the test when it fails: the sink refers to the
  // local lines and must not outlive them.
  Logger::setSink(previous);
  // Each write must give exactly one line; equal counts also keep the index below within cases.
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

}  // namespace
