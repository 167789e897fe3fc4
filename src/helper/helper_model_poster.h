#pragma once

// How the host's threads reach the model: a queued call on the GUI thread, dropped once the
// model is gone. The lock only guards the pointer while a call is queued.

#include <QMetaObject>

#include <functional>
#include <mutex>

#include "helper/helper_model.h"

namespace helper {

class HelperModel::Poster {
 public:
  explicit Poster(HelperModel* model) : model_(model) {}

  void post(std::function<void(HelperModel&)> work) {
    std::lock_guard guard(mutex_);
    if (!model_) return;
    HelperModel* model = model_;
    QMetaObject::invokeMethod(
        model, [model, work = std::move(work)] { work(*model); }, Qt::QueuedConnection);
  }
  void forget() {
    std::lock_guard guard(mutex_);
    model_ = nullptr;
  }

 private:
  std::mutex mutex_;
  HelperModel* model_;
};

}  // namespace helper
