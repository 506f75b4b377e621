// Reads the points of a PointCloud2-style cloud through a point layout. A cloud with a field stored in
// another datatype than the layout's is converted by value when it is opened (field_value.h), into records
// of the layout that are then read like any matching cloud; fields that match are copied bit for bit.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/pointcloud2/cloud_message.h"
#include "corvane_core/pointcloud2/point_layouts.h"
#include "corvane_core/result.h"

namespace corvane::core {

enum class Endianness : std::uint8_t { Little, Big };

struct FieldLookup {
  std::uint32_t offset = 0;
  std::uint8_t datatype = 0;
};

// What the reader needs of a cloud.
class PointCloudView {
 public:
  virtual ~PointCloudView() = default;
  virtual std::uint64_t view_point_count() const = 0;
  // The first field descriptor with exactly this name.
  virtual std::optional<FieldLookup> view_field(std::string_view name) const = 0;
  virtual Endianness view_endianness() const = 0;
  virtual std::uint32_t view_point_step() const = 0;
  virtual std::span<const std::uint8_t> view_data() const = 0;
};

// A CloudMessage seen as a PointCloudView; the message must outlive the view.
class CloudMessageView final : public PointCloudView {
 public:
  explicit CloudMessageView(const CloudMessage& cloud) : cloud_(&cloud) {}
  std::uint64_t view_point_count() const override {
    return std::uint64_t{cloud_->width} * std::uint64_t{cloud_->height};
  }
  std::optional<FieldLookup> view_field(std::string_view name) const override;
  Endianness view_endianness() const override { return cloud_->is_bigendian ? Endianness::Big : Endianness::Little; }
  std::uint32_t view_point_step() const override { return cloud_->point_step; }
  std::span<const std::uint8_t> view_data() const override { return cloud_->data; }

 private:
  const CloudMessage* cloud_;
};

// A decoded 4-byte slot: the bits of the layout's FLOAT32 or UINT32 field.
struct Slot32 {
  std::uint32_t bits = 0;
  float f32() const { return std::bit_cast<float>(bits); }
  std::uint32_t u32() const { return bits; }
};

struct PointRecord5x32 {
  std::array<Slot32, 5> f;
};
struct PointRecord4x32 {
  std::array<Slot32, 4> f;
};
struct PointRecord3x32 {
  std::array<Slot32, 3> f;
};
struct PointRecord4x32F64 {
  std::array<Slot32, 4> f;
  double f64 = 0.0;
};
struct PointRecord3x32F64 {
  std::array<Slot32, 3> f;
  std::uint32_t unused = 0;
  double f64 = 0.0;
};

static_assert(sizeof(PointRecord5x32) == 20 && sizeof(PointRecord4x32) == 16 && sizeof(PointRecord3x32) == 12);
static_assert(sizeof(PointRecord4x32F64) == 24 && offsetof(PointRecord4x32F64, f64) == 16);
static_assert(sizeof(PointRecord3x32F64) == 24 && offsetof(PointRecord3x32F64, f64) == 16);

// Why a cloud cannot be opened with a layout. `message` is the text that reaches the log; callers decide by
// `kind` and `missing`, never by the text.
struct OpenFailure {
  enum class Kind : std::uint8_t { UnsupportedDatatype, MissingFields, LengthMismatch };

  Kind kind;
  std::vector<std::string_view> missing;  // MissingFields: every missing field name, in layout order
  std::string message;

  bool is_missing(std::string_view field) const;
  // Passed up as an ordinary error where only the message matters.
  operator Error() const { return Error{message}; }
};

template <class T>
using OpenResult = tl::expected<T, OpenFailure>;

class PointReader;
OpenResult<PointReader> open_point_reader(const PointCloudView& view, const PointLayout& layout);

// Reads the points of an opened cloud; valid while the cloud's data lives.
class PointReader {
 public:
  PointReader(PointReader&&) = default;
  PointReader& operator=(PointReader&&) = default;
  PointReader(const PointReader&) = delete;  // may point into its own converted records
  PointReader& operator=(const PointReader&) = delete;

  std::uint64_t size() const { return count_; }
  const PointLayout& layout() const { return *layout_; }

  // Whether every field is a little-endian 4-byte value in a 4-byte slot: decoding copies each field.
  bool plain() const { return plain_; }

  // Where a plain reader's fields are: field i of point k (record bytes 4i to 4i + 3) is the 4 bytes at
  // data + k * step + offset[i].
  struct PlainFields {
    const std::uint8_t* data;
    std::uint64_t step;
    std::array<std::uint32_t, 5> offset;
  };
  PlainFields plain_fields() const {
    PlainFields f{data_, step_, {}};
    for (std::size_t i = 0; i < field_count_; ++i) f.offset[i] = access_[i].cloud_offset;
    return f;
  }

  // Writes the decoded record of point `index` into `record` (record_size(shape) bytes).
  void decode(std::uint64_t index, unsigned char* record) const {
    if (plain_) {
      const std::uint8_t* point = data_ + index * step_;
      switch (field_count_) {
        case 5:
          copy_plain<5>(point, record);
          return;
        case 4:
          copy_plain<4>(point, record);
          return;
        default:
          copy_plain<3>(point, record);
          return;
      }
    }
    if (big_endian_) {
      decode_ordered<true>(index, record);
    } else {
      decode_ordered<false>(index, record);
    }
  }

 private:
  friend OpenResult<PointReader> open_point_reader(const PointCloudView& view, const PointLayout& layout);

  PointReader() = default;

  // Sets plain_ from the fields and the byte order.
  void find_plain();

  template <std::size_t n>
  void copy_plain(const std::uint8_t* point, unsigned char* record) const {
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(record + access_[i].record_offset, point + access_[i].cloud_offset, 4);
  }

  // Rewrites every point into the layout's records, converting the fields whose cloud datatype differs
  // from the layout's; afterwards the reader reads those records.
  void convert_to_records(const std::array<std::uint8_t, 5>& cloud_datatypes);

  template <bool big_endian>
  void decode_ordered(std::uint64_t index, unsigned char* record) const {
    const std::uint8_t* point = data_ + index * step_;
    for (std::size_t i = 0; i < field_count_; ++i) {
      const Access& a = access_[i];
      // A zero-filled slot receives at most the slot's width of the cloud's bytes.
      unsigned char slot[8] = {};
      const std::uint8_t* src = point + a.cloud_offset;
      switch (a.copy) {
        case 1:
          slot[0] = src[0];
          break;
        case 2:
          copy_ordered<std::uint16_t, big_endian>(slot, src);
          break;
        case 4:
          copy_ordered<std::uint32_t, big_endian>(slot, src);
          break;
        default:
          copy_ordered<std::uint64_t, big_endian>(slot, src);
          break;
      }
      if (a.slot == 4) {
        std::memcpy(record + a.record_offset, slot, 4);
      } else {
        std::memcpy(record + a.record_offset, slot, 8);
      }
    }
  }

  // Copies one value of U's width, reversing its bytes for big-endian data.
  template <class U, bool big_endian>
  static void copy_ordered(unsigned char* slot, const std::uint8_t* src) {
    U v;
    std::memcpy(&v, src, sizeof(U));
    if constexpr (big_endian) {
      if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
      if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
      if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
    }
    std::memcpy(slot, &v, sizeof(U));
  }

  struct Access {
    std::uint32_t cloud_offset = 0;  // within the point
    std::uint8_t copy = 0;           // bytes taken from the cloud: min(cloud size, slot size)
    std::uint8_t slot = 0;           // 4 or 8
    std::uint8_t record_offset = 0;
  };

  const std::uint8_t* data_ = nullptr;
  std::uint64_t count_ = 0;
  std::uint64_t step_ = 0;
  bool big_endian_ = false;
  bool plain_ = false;
  const PointLayout* layout_ = nullptr;
  std::array<Access, 5> access_{};
  std::size_t field_count_ = 0;
  std::vector<std::uint8_t> records_;  // the converted records, when the cloud needed converting
};

// Opens a cloud with a layout: checks field names, datatypes and the data length.
inline OpenResult<PointReader> open_point_reader(const CloudMessage& cloud, PointLayoutKind kind) {
  return open_point_reader(CloudMessageView(cloud), point_layout(kind));
}

// The reader points into the cloud's data and the layout: neither may be a temporary.
OpenResult<PointReader> open_point_reader(const PointCloudView& view, PointLayout&& layout) = delete;
OpenResult<PointReader> open_point_reader(CloudMessage&& cloud, PointLayoutKind kind) = delete;

namespace detail {
template <class Record, RecordShape shape>
Record decode_as(const PointReader& reader, std::uint64_t index) {
  if (reader.layout().shape != shape) throw std::logic_error("decoder does not match the layout's record shape");
  if (index >= reader.size()) throw std::out_of_range("point index beyond the cloud");
  Record r{};
  reader.decode(index, reinterpret_cast<unsigned char*>(&r));
  return r;
}
}  // namespace detail

inline PointRecord5x32 decode_point_5x32(const PointReader& reader, std::uint64_t index) {
  return detail::decode_as<PointRecord5x32, RecordShape::Five32>(reader, index);
}
inline PointRecord4x32 decode_point_4x32(const PointReader& reader, std::uint64_t index) {
  return detail::decode_as<PointRecord4x32, RecordShape::Four32>(reader, index);
}
inline PointRecord3x32 decode_point_3x32(const PointReader& reader, std::uint64_t index) {
  return detail::decode_as<PointRecord3x32, RecordShape::Three32>(reader, index);
}
inline PointRecord4x32F64 decode_point_4x32_f64(const PointReader& reader, std::uint64_t index) {
  return detail::decode_as<PointRecord4x32F64, RecordShape::Four32F64>(reader, index);
}
inline PointRecord3x32F64 decode_point_3x32_f64(const PointReader& reader, std::uint64_t index) {
  return detail::decode_as<PointRecord3x32F64, RecordShape::Three32F64>(reader, index);
}

}  // namespace corvane::core
