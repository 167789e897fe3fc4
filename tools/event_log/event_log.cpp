/*
 * Decides under one mutex whether an event is shown or only counted, and hands the finished text
 * to the sink once the mutex is free.
 */
#include "event_log/event_log.h"

#include "platform/clocks.h"

namespace event_log {

void EventLog::line(const std::string& text) const {
  if (sink_) sink_(text);
}

void EventLog::event(const std::string& kind, const std::string& key, const std::string& text) {
  if (everyEvent_) return line(text);
  std::string summary;
  bool show = false;
  {
    std::lock_guard lock(mutex_);
    flushLocked(platform::uptime(), summary);
    // With 1024 pairs held nothing more is inserted, so `show` stays false and the event is
    // counted.
    if (shown_.size() < kMaxKeys) show = shown_.emplace(kind, key).second;
    if (!show) ++unshown_[kind];
  }
  // Outside the lock: the sink may block on its output.
  if (!summary.empty()) line(summary);
  if (show) line(text);
}

void EventLog::flush(double now) {
  std::string summary;
  {
    std::lock_guard lock(mutex_);
    flushLocked(now, summary);
  }
  if (!summary.empty()) line(summary);
}

void EventLog::flushLocked(double now, std::string& summary) {
  // The end starts at 0, so the first call opens a window: at 25 s it lasts until 35 s.
  if (now < windowEnd_) return;
  if (!unshown_.empty()) {
    summary = "not shown in the last " + std::to_string(static_cast<int>(kWindow)) + " s:";
    const char* separator = " ";
    for (const auto& [kind, count] : unshown_) {
      summary += separator + std::to_string(count) + " " + kind;
      separator = ", ";
    }
  }
  shown_.clear();
  unshown_.clear();
  windowEnd_ = now + kWindow;
}

}  // namespace event_log
