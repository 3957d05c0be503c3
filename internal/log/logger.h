#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace search::log {

// Where log lines go. Callers append whole lines to a buffer under a short
// lock; a thread of its own writes the buffer out, so a slow standard error
// stream never stalls an I/O thread and lines never interleave.
class Sink {
 public:
  explicit Sink(int fd);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void writeLine(std::string_view line);  // `line` ends with '\n'
  void flush();                            // returns once everything queued is written

 private:
  void run();
  void writeAll(const std::string& data);

  int fd_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

struct Field {
  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// Structured JSON-line logger (levels info and warning) and the plain
// "date time message" lines, both on one sink.
class Logger {
 public:
  explicit Logger(Sink& sink) : sink_(sink) {}

  void info(std::string_view msg, std::initializer_list<Field> fields = {});
  void warning(std::string_view msg, std::initializer_list<Field> fields = {});
  // "2006/01/02 15:04:05 message"
  void plain(std::string_view msg);
  void flush() { sink_.flush(); }

 private:
  void entry(std::string_view level, std::string_view msg, std::initializer_list<Field> fields);
  Sink& sink_;
};

// Local time in RFC 3339 with whole seconds: "2026-12-15T19:34:57+01:00",
// "Z" for a zero offset.
std::string rfc3339Local(std::time_t t);
// Local "2026/12/15 19:34:57".
std::string plainDateTime(std::time_t t);

}  // namespace search::log
