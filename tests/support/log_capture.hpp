// Installs a process-wide logger that keeps every record it shows, for tests
// that check log records. One at a time; the destructor removes it and frees
// the logger, so declare it before whatever runs threads that log (a proxy, a
// Runtime, a thread running an io_context): it must outlive them. To take the
// records of one step of a test, clear() rather than make a new one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace tarnwick::support {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;  // as the record line shows it (control characters escaped)
};

class LogCapture {
 public:
  // `directive` is a filter directive as for --log-level, e.g. "debug".
  explicit LogCapture(std::string_view directive = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages of the records with that level and target, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) const;
  // Whether some record's message equals `message`.
  bool contains(std::string_view message) const;
  void clear();

  struct Store {
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tarnwick::support
