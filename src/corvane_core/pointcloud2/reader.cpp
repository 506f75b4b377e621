/*
 * Matches a cloud message to a point layout and prepares a reader that decodes its points. Opening
 * walks the layout's entries once, pairing each field with the cloud's offset and datatype, then
 * checks the data length. If a datatype differs, every point is converted into records the reader
 * owns and its access table is redirected to them. The test for the plain copying path comes last,
 * because conversion changes the widths and byte order it looks at.
 */
#include "corvane_core/pointcloud2/reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane_core/pointcloud2/field_value.h"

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
  std::array<std::uint8_t, 5> cloud_datatypes{};
  bool converts = false;
  for (const LayoutEntry& entry : layout.entries) {
    const std::size_t at = record_offset;
    // Padding advances the record offset too: after three 4-byte fields and 4 bytes of padding,
    // the next field lands at byte 16.
    record_offset += entry.size;
    if (entry.kind == LayoutEntryKind::Padding) continue;
    const auto field = view.view_field(entry.name);
    if (!field) {
      // The walk goes on so that the failure can list all missing names; an unsupported datatype
      // ends it at once.
      missing.push_back(entry.name);
      continue;
    }
    const std::size_t cloud_size = point_field::datatype_size(field->datatype);
    if (cloud_size == 0) {
      return refuse(
          OpenFailure::Kind::UnsupportedDatatype,
          fmt::format("The field datatype is not supported by the ROS message description: {}", field->datatype));
    }
    // Offsets are 32-bit, so the sum is taken in 64 bits and cannot wrap. A 4-byte field at offset
    // 16 reaches byte 20, so the step must be at least 20.
    end = std::max(end, std::uint64_t{field->offset} + cloud_size);
    if (reader.field_count_ < reader.access_.size()) {
      cloud_datatypes[reader.field_count_] = field->datatype;
      converts = converts || field->datatype != entry.datatype;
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
  // Later reads rely on this test and check no bounds themselves. 100 points of step 20 need
  // exactly 2000 bytes; an empty cloud, an overflowing product or one extra byte is refused.
  if (count == 0 || __builtin_mul_overflow(count, step, &bytes) || bytes != data.size() || step < end) {
    return refuse(OpenFailure::Kind::LengthMismatch, kLengthMismatch);
  }
  // Conversion reads the cloud through these members, so they are set before it runs.
  reader.data_ = data.data();
  reader.count_ = count;
  reader.step_ = step;
  reader.big_endian_ = view.view_endianness() == Endianness::Big;
  if (converts) reader.convert_to_records(cloud_datatypes);
  reader.find_plain();
  return reader;
}

void PointReader::find_plain() {
  // At least three fields are required because `decode` copies three in its default case.
  plain_ = !big_endian_ && field_count_ >= 3 && field_count_ <= 5;
  for (std::size_t i = 0; i < field_count_; ++i) plain_ = plain_ && access_[i].copy == 4 && access_[i].slot == 4;
}

void PointReader::convert_to_records(const std::array<std::uint8_t, 5>& cloud_datatypes) {
  const std::size_t record_bytes = record_size(layout_->shape);
  records_.assign(static_cast<std::size_t>(count_) * record_bytes, 0);
  // The layout's datatype of each field, in field order.
  std::array<std::uint8_t, 5> layout_datatypes{};
  std::size_t f = 0;
  for (const LayoutEntry& entry : layout_->entries) {
    if (entry.kind == LayoutEntryKind::Field && f < field_count_) layout_datatypes[f++] = entry.datatype;
  }
  for (std::uint64_t k = 0; k < count_; ++k) {
    // Matching fields are copied as for any cloud; the others are then overwritten with their values.
    unsigned char* record = records_.data() + k * record_bytes;
    if (big_endian_) {
      decode_ordered<true>(k, record);
    } else {
      decode_ordered<false>(k, record);
    }
    const std::uint8_t* point = data_ + k * step_;
    for (std::size_t i = 0; i < field_count_; ++i) {
      if (cloud_datatypes[i] == layout_datatypes[i]) continue;
      const Access& a = access_[i];
      convert_field_value(cloud_datatypes[i], layout_datatypes[i], point + a.cloud_offset, big_endian_,
                          record + a.record_offset);
    }
  }
  // From now on every field is read from its own slot of the records, in the host's byte order.
  for (std::size_t i = 0; i < field_count_; ++i) {
    Access& a = access_[i];
    // The copy width becomes the whole slot: a 2-byte cloud value converted into a 4-byte slot is
    // now read as 4 bytes.
    a = Access{a.record_offset, a.slot, a.slot, a.record_offset};
  }
  // Moving the reader keeps this pointer valid, since a moved vector hands over its buffer.
  data_ = records_.data();
  step_ = record_bytes;
  big_endian_ = false;
}

}  // namespace corvane::core
