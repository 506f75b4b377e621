#include "corvane_core/pointcloud2/reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::core {
namespace {

constexpr const char* kLengthMismatch =
    "The length of the byte buffer in the message does not match the expected length computed from the fields, "
    "indicating a corrupted or malformed message.";

tl::unexpected<OpenFailure> refuse(OpenFailure::Kind kind, std::string message,
                                   std::vector<std::string_view> missing = {}) {
  return tl::unexpected(OpenFailure{kind, std::move(missing), std::move(message)});
}

}  // namespace

bool OpenFailure::is_missing(std::string_view field) const {
  return std::find(missing.begin(), missing.end(), field) != missing.end();
}

std::optional<FieldLookup> CloudMessageView::view_field(std::string_view name) const {
  for (const CloudField& f : cloud_->fields) {
    if (f.name == name) return FieldLookup{f.offset, f.datatype};
  }
  return std::nullopt;
}

OpenResult<PointReader> open_point_reader(const PointCloudView& view, const PointLayout& layout) {
  PointReader reader;
  reader.layout_ = &layout;
  std::vector<std::string_view> missing;
  std::uint64_t end = 0;  // furthest byte any used field reaches, in 64-bit
  std::size_t record_offset = 0;
  for (const LayoutEntry& entry : layout.entries) {
    const std::size_t at = record_offset;
    record_offset += entry.size;
    if (entry.kind == LayoutEntryKind::Padding) continue;
    const auto field = view.view_field(entry.name);
    if (!field) {
      missing.push_back(entry.name);
      continue;
    }
    const std::size_t cloud_size = point_field::datatype_size(field->datatype);
    if (cloud_size == 0) {
      return refuse(
          OpenFailure::Kind::UnsupportedDatatype,
          fmt::format("The field datatype is not supported by the ROS message description: {}", field->datatype));
    }
    end = std::max(end, std::uint64_t{field->offset} + cloud_size);
    if (reader.field_count_ < reader.access_.size()) {
      reader.access_[reader.field_count_++] =
          PointReader::Access{field->offset, static_cast<std::uint8_t>(std::min<std::size_t>(cloud_size, entry.size)),
                              entry.size, static_cast<std::uint8_t>(at)};
    }
  }
  if (!missing.empty()) {
    std::string message = fmt::format("Some fields are not found in the message: {}", fmt::join(missing, ", "));
    return refuse(OpenFailure::Kind::MissingFields, std::move(message), std::move(missing));
  }

  const std::uint64_t count = view.view_point_count();
  const std::uint64_t step = view.view_point_step();
  const auto data = view.view_data();
  std::uint64_t bytes = 0;
  if (count == 0 || __builtin_mul_overflow(count, step, &bytes) || bytes != data.size() || step < end) {
    return refuse(OpenFailure::Kind::LengthMismatch, kLengthMismatch);
  }
  reader.data_ = data.data();
  reader.count_ = count;
  reader.step_ = step;
  reader.big_endian_ = view.view_endianness() == Endianness::Big;
  return reader;
}

}  // namespace corvane::core
