/*
 * Routes the logging library's output into memory: LogCapture installs a process-wide logger whose
 * one output pairs the default Layout with a CaptureSink, and the sink parses each formatted line
 * back into a CapturedRecord. The Store is shared through a shared_ptr by the sink, which the
 * logger owns, and the LogCapture; its mutex guards every access, since sink writes come from
 * whichever thread logs.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "log/filter.hpp"
#include "log/layout.hpp"
#include "log/log.hpp"

namespace tarnwick::support {

namespace {

// Parses the line the layout wrote back into level, target and message, so the
// capture sees exactly what a user would.
class CaptureSink final : public log::Sink {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}

  // Expects "<time> <level> <target>: <message>"; an unknown level word leaves Info, and a line
  // without ": " makes all of the rest the target with an empty message.
  void write(std::string line, log::TimePoint) override {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    CapturedRecord record{log::Level::Info, {}, {}};
    std::string_view rest(line);
    // min() keeps a line without any space from overrunning: the whole line is then dropped as the
    // time field.
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));  // time
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t end = rest.find(' ');
    std::string_view level = rest.substr(0, end);
    for (log::Level l : {log::Level::Error, log::Level::Warn, log::Level::Info, log::Level::Debug, log::Level::Trace})
      if (level == log::level_name(l)) record.level = l;
    rest.remove_prefix(std::min(end, rest.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t colon = rest.find(": ");
    record.target = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) record.message = std::string(rest.substr(colon + 2));
    std::lock_guard lock(store_->mutex);
    store_->records.push_back(std::move(record));
  }

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(std::string_view directive) : store_(std::make_shared<Store>()) {
  std::vector<log::Output> outputs;
  outputs.push_back({log::Layout{}, std::make_unique<CaptureSink>(store_)});
  // Replaces whatever logger was installed before, process-wide.
  log::install(std::make_unique<log::Logger>(log::Filter::from_directive(directive), std::move(outputs)));
}

// Removes the logger, and with it the sink, so no thread may log into this capture afterwards.
LogCapture::~LogCapture() { log::shutdown(); }

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(store_->mutex);
  // Returns a copy made under the lock, so the caller can read it while logging goes on.
  return store_->records;
}

std::vector<std::string> LogCapture::messages(log::Level level, std::string_view target) const {
  std::vector<std::string> out;
  std::lock_guard lock(store_->mutex);
  for (const CapturedRecord& r : store_->records)
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view message) const {
  std::lock_guard lock(store_->mutex);
  for (const CapturedRecord& r : store_->records)
    if (r.message == message) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(store_->mutex);
  store_->records.clear();
}

}  // namespace tarnwick::support
