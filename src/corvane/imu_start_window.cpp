/*
 * Sorts each IMU sample under one lock into held back or forwarded, and uses an empty batch_
 * optional to mark the window as delivered.
 */
#include "corvane/imu_start_window.h"

#include <utility>

namespace corvane {

ImuStartWindow::Step ImuStartWindow::add(const sync::ImuMsg& sample) {
  const std::lock_guard lock(mutex_);
  const double t = sample.stamp.seconds();
  if (!started_) {
    started_ = true;
    start_ = t;
  } else if (t < start_) {
    start_ = t;
    if (batch_) batch_->clear();
  }

  Step step;
  if (length_ > 0.0) {
    // With length 2.0 and start 10.0, the sample at 12.0 releases the batch but is itself only
    // forwarded.
    if (length_ <= t - start_) {
      if (batch_) step.batch = std::move(*batch_);
      batch_.reset();
      step.forward = true;
    } else if (!batch_) {
      step.forward = true;
    } else {
      batch_->push_back(sample);
    }
    return step;
  }
  if (batch_) {
    batch_->push_back(sample);
    step.batch = std::move(*batch_);
    batch_.reset();
  }
  step.forward = true;
  return step;
}

}  // namespace corvane
