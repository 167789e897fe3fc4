#pragma once

// How the host's threads reach the model: calls queued for the GUI thread, dropped once the
// model is gone. The calls wait in a list under our own lock and one queued invocation of the
// model runs what is there: Qt's event queue orders the two threads with synchronisation the
// thread sanitizer cannot see, our lock it can, so what a call carries is handed over under it.

#include <QMetaObject>

#include <functional>
#include <mutex>
#include <vector>

#include "helper/helper_model.h"

namespace helper {

class HelperModel::Poster {
 public:
  explicit Poster(HelperModel* model) : model_(model) {}

  void post(std::function<void(HelperModel&)> work) {
    std::lock_guard guard(mutex_);
    if (!model_) return;
    pending_.push_back(std::move(work));
    // One invocation is enough for everything posted until it runs. By name, so that nothing
    // of ours rides in Qt's event.
    if (pending_.size() == 1) QMetaObject::invokeMethod(model_, "runPosted", Qt::QueuedConnection);
  }
  // On the GUI thread: the calls posted so far, in order.
  void run() {
    std::vector<std::function<void(HelperModel&)>> work;
    HelperModel* model = nullptr;
    {
      std::lock_guard guard(mutex_);
      work.swap(pending_);
      model = model_;
    }
    if (!model) return;
    for (auto& call : work) call(*model);
  }
  void forget() {
    std::lock_guard guard(mutex_);
    model_ = nullptr;
    pending_.clear();
  }

 private:
  std::mutex mutex_;
  HelperModel* model_;
  std::vector<std::function<void(HelperModel&)>> pending_;
};

}  // namespace helper
