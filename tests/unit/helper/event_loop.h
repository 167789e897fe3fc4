#pragma once

// The GUI thread of tests without windows: one application for the whole process, made at
// its first use, and a pump that runs its events until something holds.

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace helper::testing {

inline QCoreApplication& coreApplication() {
  static int argc = 1;
  static char name[] = "helper-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Runs the GUI thread's events until `predicate` holds; false after `limit`.
template <typename Predicate>
bool pumpUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace helper::testing
