// A queued point cloud as the preprocessing thread reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/pointcloud2/reader.h"

namespace corvane::sync {

// What the PointCloud2 reader needs of a cloud.
using core::PointCloudView;

class PointCloudSource {
 public:
  virtual ~PointCloudSource() = default;
  virtual core::CloudHeader cloud_header() const = 0;
  virtual const PointCloudView& cloud_view() const = 0;
};

// An owned CloudMessage as a source.
class CloudMessageSource final : public PointCloudSource {
 public:
  explicit CloudMessageSource(core::CloudMessage cloud) : cloud_(std::move(cloud)), view_(cloud_) {}
  CloudMessageSource(const CloudMessageSource&) = delete;
  CloudMessageSource& operator=(const CloudMessageSource&) = delete;

  core::CloudHeader cloud_header() const override { return cloud_.header; }
  const PointCloudView& cloud_view() const override { return view_; }

 private:
  core::CloudMessage cloud_;
  core::CloudMessageView view_;
};

// The message of the point-cloud queue.
struct PointCloudInput {
  std::unique_ptr<PointCloudSource> cloud;
  std::uint64_t scan_number = 0;  // process-wide
  std::chrono::steady_clock::time_point arrival{};
  std::uint64_t ingest_sequence = 0;  // this synchronizer's own count of offered clouds
};

}  // namespace corvane::sync
