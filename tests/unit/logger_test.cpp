/*
 * Checks the JSON-line logger end to end: each test builds a Sink over a temporary file's
 * descriptor, wraps it in a Logger, writes entries, flushes, then reads the file back and matches
 * it against a regex or parses it. ScopedTz pins the TZ environment variable so the time
 * formatters give fixed text for a fixed instant. The concurrency test writes from several threads
 * at once and requires every line to parse as one whole JSON object.
 */
#include "internal/log/logger.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using search::log::Logger;
using search::log::Sink;

// Flushes the stdio buffer and rewinds before reading, because the writes through the descriptor
// left the shared file offset at the end; it then reads in 4096-byte blocks until fread returns 0.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

// Sets TZ for its own lifetime and restores the previous value when destroyed, calling tzset both
// times so the C library rereads the zone. An unset TZ and an empty TZ both restore as unset,
// since old_ stays empty in either case.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) ::unsetenv("TZ"); else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }
 private:
  std::string old_;
};

TEST(Logger, EntryShapeAndEscaping) {
  std::FILE* f = std::tmpfile();
  {
    // The inner scope destroys the logger and sink before the file is read back.
    Sink sink(fileno(f));
    Logger logger(sink);
    logger.warning("Elasticsearch not available: <a & b>", {{"zeta", std::int64_t{-5}}, {"alpha", "x"}});
    logger.flush();
  }
  std::string line = readAll(f);
  std::fclose(f);
  std::regex shape(
      R"(^\{"alpha":"x","level":"warning","msg":"Elasticsearch not available: \\u003ca \\u0026 b\\u003e","time":"[^"]+","zeta":-5\}\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Logger, TimeFormats) {
  std::time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(search::log::rfc3339Local(t), "2023-11-14T22:13:20Z");
    EXPECT_EQ(search::log::plainDateTime(t), "2023/11/14 22:13:20");
  }
  {
    ScopedTz tz("Asia/Kolkata");
    EXPECT_EQ(search::log::rfc3339Local(t), "2023-11-15T03:43:20+05:30");
  }
  {
    ScopedTz tz("America/New_York");
    EXPECT_EQ(search::log::rfc3339Local(t), "2023-11-14T17:13:20-05:00");
    EXPECT_EQ(search::log::plainDateTime(t), "2023/11/14 17:13:20");
  }
}

// A plain line has no JSON: the local time as yyyy/mm/dd hh:mm:ss, one space, then the text.
TEST(Logger, PlainLine) {
  std::FILE* f = std::tmpfile();
  {
    Sink sink(fileno(f));
    Logger logger(sink);
    logger.plain("Search service starting on port 5006");
    logger.flush();
  }
  std::string line = readAll(f);
  std::fclose(f);
  std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Search service starting on port 5006\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Logger, LinesStayWholeUnderConcurrency) {
  std::FILE* f = std::tmpfile();
  // With 8 threads writing 2000 lines each, 16000 lines must come back; a torn or interleaved
  // write would show up as a line that fails to parse or as a wrong count.
  constexpr int kThreads = 8, kPerThread = 2000;
  {
    Sink sink(fileno(f));
    Logger logger(sink);
    std::vector<std::thread> threads;
    std::string filler(300, 'x');
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.info(filler, {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}});
        }
      });
    }
    for (auto& th : threads) th.join();
    logger.flush();
  }
  std::istringstream in(readAll(f));
  std::fclose(f);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 80);
    ASSERT_TRUE(v.is_object());
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
