// A queued point cloud as the preprocessing thread reads it.
#pragma once

#include "corvane_core/cloud_message.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace corvane::sync {

// Offset and datatype code of a cloud field.
struct FieldSlot {
  std::uint32_t offset;
  std::uint8_t datatype;
};

// What the PointCloud2 reader needs of a cloud.
class PointCloudView {
 public:
  virtual ~PointCloudView() = default;
  // width x height.
  virtual std::uint64_t view_point_count() const = 0;
  // The first field with exactly this name.
  virtual std::optional<FieldSlot> view_field(std::string_view name) const = 0;
  virtual bool view_is_bigendian() const = 0;
  virtual std::uint32_t view_point_step() const = 0;
  virtual std::span<const std::uint8_t> view_data() const = 0;
};

class PointCloudSource {
 public:
  virtual ~PointCloudSource() = default;
  virtual core::CloudHeader cloud_header() const = 0;
  virtual const PointCloudView& cloud_view() const = 0;
};

// An owned CloudMessage seen through both interfaces.
class CloudMessageSource final : public PointCloudSource, public PointCloudView {
 public:
  explicit CloudMessageSource(core::CloudMessage cloud) : cloud_(std::move(cloud)) {}

  core::CloudHeader cloud_header() const override { return cloud_.header; }
  const PointCloudView& cloud_view() const override { return *this; }

  std::uint64_t view_point_count() const override {
    return static_cast<std::uint64_t>(cloud_.width) * static_cast<std::uint64_t>(cloud_.height);
  }
  std::optional<FieldSlot> view_field(std::string_view name) const override {
    for (const core::CloudField& f : cloud_.fields) {
      if (f.name == name) return FieldSlot{f.offset, f.datatype};
    }
    return std::nullopt;
  }
  bool view_is_bigendian() const override { return cloud_.is_bigendian; }
  std::uint32_t view_point_step() const override { return cloud_.point_step; }
  std::span<const std::uint8_t> view_data() const override { return cloud_.data; }

 private:
  core::CloudMessage cloud_;
};

// The message of the point-cloud queue.
struct PointCloudInput {
  std::unique_ptr<PointCloudSource> cloud;
  std::uint64_t scan_number = 0;
  std::chrono::steady_clock::time_point arrival{};
};

}  // namespace corvane::sync
