#pragma once

// The start-up IMU window of a handle: the samples of the first `imu.initial_setup` seconds
// are held back and handed over once, as one batch, to initialise the filter; every sample
// after that is forwarded to the synchronizer.
//
// not started -> collecting (samples held back) -> delivered (everything forwarded). A sample
// earlier than the window's start while collecting restarts the window with an empty batch.
// With a length of 0 or less the first sample is both handed over (a batch of one) and
// forwarded.

#include <mutex>
#include <optional>
#include <vector>

#include "corvane_sync/records.h"

namespace corvane {

class ImuStartWindow {
 public:
  explicit ImuStartWindow(double length) : length_(length) {}

  struct Step {
    std::vector<sync::ImuMsg> batch;  // to hand over now, when not empty
    bool forward = false;             // the sample goes on to the synchronizer
  };

  // Thread-safe; the caller hands the batch over and forwards the sample without holding any
  // lock of the window.
  Step add(const sync::ImuMsg& sample);

 private:
  std::mutex mutex_;
  const double length_;
  bool started_ = false;
  double start_ = 0.0;
  std::optional<std::vector<sync::ImuMsg>> batch_{std::in_place};
};

}  // namespace corvane
