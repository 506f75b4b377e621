/*
 * Checks how raw point cloud messages are turned into fixed-shape records. CloudBuilder assembles
 * a message in memory, open_point_reader matches its fields against a layout and either fails with
 * a typed error or yields a reader, and the decode_point functions then read one point at a time.
 * decode_any brings the differently shaped records into one form, so the same loops can walk all
 * the layouts in both byte orders. The large tests derive each expected value from the point and
 * field indexes or from a sample table, while the later ones pin single cases: refused clouds,
 * missing or duplicate names, mismatched datatypes and misuse of the decoders.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/pointcloud2/reader.h"

namespace corvane::core {
namespace {

namespace pf = point_field;
using K = PointLayoutKind;

// Builds clouds field by field; values are written in the cloud's byte order.
struct CloudBuilder {
  CloudMessage cloud;

  // The buffer starts as 0xAB rather than zero, so a byte that no put() wrote does not pass for a
  // plausible zero when a reader picks it up by mistake. row_step and the buffer length both
  // follow from step * points, which makes the cloud consistent until a test edits it.
  CloudBuilder(std::uint32_t step, std::uint32_t points, bool big_endian = false) {
    cloud.width = points;
    cloud.height = 1;
    cloud.point_step = step;
    cloud.row_step = step * points;
    cloud.is_bigendian = big_endian;
    cloud.data.assign(std::size_t{step} * points, 0xAB);
  }
  // Fields keep the order of the calls, and some tests rely on it by editing cloud.fields by
  // index. Nothing here checks that the field fits into the point step, so a test can also
  // describe a cloud that must be refused.
  CloudBuilder& field(std::string name, std::uint32_t offset, std::uint8_t datatype) {
    cloud.fields.push_back({std::move(name), offset, datatype, 1});
    return *this;
  }
  template <class T>
  CloudBuilder& put(std::size_t point, std::uint32_t offset, T value) {
    // The value goes through a byte array and memcpy because the target offset may be unaligned
    // for T, where writing through a T pointer would be undefined. The caller keeps the point and
    // offset + sizeof(T) inside the buffer, as no bounds are checked.
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    // Reversing the host's bytes gives big-endian data on a little-endian host, which is what this
    // helper assumes.
    if (cloud.is_bigendian) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(cloud.data.data() + point * cloud.point_step + offset, bytes, sizeof(T));
    return *this;
  }
};

// Renders a layout as one string in record order, so that names, order, datatypes and padding are
// compared at once. Padding becomes "_" without a suffix, and a datatype other than FLOAT32 or
// UINT32 gets ":d", as in "x:f y:f z:f _ timestamp:d".
std::string field_names(const PointLayout& l) {
  std::string out;
  for (const auto& e : l.entries) {
    if (!out.empty()) out += ' ';
    out += e.kind == LayoutEntryKind::Padding ? std::string("_") : std::string(e.name);
    if (e.kind == LayoutEntryKind::Field) {
      out += e.datatype == pf::kFloat32 ? ":f" : e.datatype == pf::kUint32 ? ":u" : ":d";
    }
  }
  return out;
}

TEST(PointLayouts, TheTwentyLayouts) {
  const struct {
    K kind;
    const char* name;
    const char* fields;
    RecordShape shape;
  } expected[] = {
      {K::VelodynePoint, "VelodynePoint", "x:f y:f z:f intensity:f time:f", RecordShape::Five32},
      {K::VelodynePointNoIntensity, "VelodynePointNoIntensity", "x:f y:f z:f time:f", RecordShape::Four32},
      {K::LivoxPoint, "LivoxPoint", "x:f y:f z:f t:u intensity:u", RecordShape::Five32},
      {K::LivoxOffsetTimePoint, "LivoxOffsetTimePoint", "x:f y:f z:f offset_time:u intensity:u", RecordShape::Five32},
      {K::LivoxPointNoIntensity, "LivoxPointNoIntensity", "x:f y:f z:f t:u", RecordShape::Four32},
      {K::LivoxOffsetTimePointNoIntensity, "LivoxOffsetTimePointNoIntensity", "x:f y:f z:f offset_time:u",
       RecordShape::Four32},
      {K::LivoxMid360Point, "LivoxMid360Point", "x:f y:f z:f intensity:f timestamp:d", RecordShape::Four32F64},
      {K::LivoxMid360PointNoIntensity, "LivoxMid360PointNoIntensity", "x:f y:f z:f _ timestamp:d",
       RecordShape::Three32F64},
      {K::OusterPoint, "OusterPoint", "x:f y:f z:f intensity:f t:u", RecordShape::Five32},
      {K::OusterPointNoIntensity, "OusterPointNoIntensity", "x:f y:f z:f t:u", RecordShape::Four32},
      {K::RobosensePoint, "RobosensePoint", "x:f y:f z:f intensity:f timestamp:d", RecordShape::Four32F64},
      {K::RobosensePointNoIntensity, "RobosensePointNoIntensity", "x:f y:f z:f _ timestamp:d", RecordShape::Three32F64},
      {K::HesaiPoint, "HesaiPoint", "x:f y:f z:f intensity:f timestamp:d", RecordShape::Four32F64},
      {K::HesaiPointNoIntensity, "HesaiPointNoIntensity", "x:f y:f z:f _ timestamp:d", RecordShape::Three32F64},
      {K::BlickfeldPoint, "BlickfeldPoint", "x:f y:f z:f intensity:u point_time_offset:u", RecordShape::Five32},
      {K::BlickfeldPointNoIntensity, "BlickfeldPointNoIntensity", "x:f y:f z:f point_time_offset:u",
       RecordShape::Four32},
      {K::SickMultiScanPoint, "SickMultiScanPoint", "x:f y:f z:f i:f ts:f", RecordShape::Five32},
      {K::SickMultiScanPointNoIntensity, "SickMultiScanPointNoIntensity", "x:f y:f z:f ts:f", RecordShape::Four32},
      {K::NoTimestampPoint, "NoTimestampPoint", "x:f y:f z:f intensity:f", RecordShape::Four32},
      {K::NoTimestampPointNoIntensity, "NoTimestampPointNoIntensity", "x:f y:f z:f", RecordShape::Three32},
  };
  // Ties the table to the library's own count, so a layout added there without a row here fails at
  // once.
  ASSERT_EQ(std::size(expected), kPointLayoutCount);
  for (const auto& e : expected) {
    const PointLayout& l = point_layout(e.kind);
    EXPECT_EQ(l.kind, e.kind);
    EXPECT_EQ(l.name, e.name);
    EXPECT_EQ(field_names(l), e.fields) << e.name;
    EXPECT_EQ(l.shape, e.shape) << e.name;
    std::size_t bytes = 0;
    // Padding entries count towards the sum too. Without them a layout with "_" before its
    // timestamp would come out smaller than the record it describes.
    for (const auto& entry : l.entries) bytes += entry.size;
    EXPECT_EQ(bytes, record_size(l.shape)) << e.name;
  }
}

// The record of point k of any shape: its 4-byte slots (padding included) and its 8-byte field.
struct Decoded {
  // Holds the record's f array. For Three32F64 that is just the three coordinates, and the padding
  // word goes to unused instead.
  std::vector<Slot32> slots;
  // Stays 0.0 for shapes that have no 8-byte field.
  double wide = 0.0;
  std::uint32_t unused = 0;
};

Decoded decode_any(const PointReader& reader, std::uint64_t k) {
  Decoded d;
  // The shape has to select the decoder, since a decoder called on a reader of another shape
  // throws std::logic_error, as DecodersCheckShapeAndIndex shows.
  switch (reader.layout().shape) {
    case RecordShape::Five32: {
      auto r = decode_point_5x32(reader, k);
      d.slots.assign(r.f.begin(), r.f.end());
      break;
    }
    case RecordShape::Four32: {
      auto r = decode_point_4x32(reader, k);
      d.slots.assign(r.f.begin(), r.f.end());
      break;
    }
    case RecordShape::Three32: {
      auto r = decode_point_3x32(reader, k);
      d.slots.assign(r.f.begin(), r.f.end());
      break;
    }
    case RecordShape::Four32F64: {
      auto r = decode_point_4x32_f64(reader, k);
      d.slots.assign(r.f.begin(), r.f.end());
      d.wide = r.f64;
      break;
    }
    case RecordShape::Three32F64: {
      auto r = decode_point_3x32_f64(reader, k);
      d.slots.assign(r.f.begin(), r.f.end());
      d.unused = r.unused;
      d.wide = r.f64;
      break;
    }
  }
  return d;
}

// Every layout: fields scattered in reverse order at odd offsets behind an unrelated field;
// the decoded record follows the layout, in either byte order.
TEST(PointCloud2Reader, DecodesEveryLayoutInRecordOrder) {
  for (const PointLayout& layout : all_point_layouts()) {
    for (bool big_endian : {false, true}) {
      const std::uint32_t step = 64;
      CloudBuilder b(step, 3, big_endian);
      b.field("ring", 0, pf::kUint16);
      std::vector<std::uint32_t> offsets;
      std::uint32_t at = 2 + 1;  // unaligned on purpose
      // Walking the entries backwards puts the last layout field first in the cloud. A reader that
      // took fields in cloud order instead of looking them up by name would return them swapped.
      for (auto it = layout.entries.rbegin(); it != layout.entries.rend(); ++it) {
        if (it->kind == LayoutEntryKind::Padding) continue;
        b.field(std::string(it->name), at, it->datatype);
        // Inserting at the front undoes the reverse walk, so offsets[j] belongs to the j-th
        // non-padding entry in layout order.
        offsets.insert(offsets.begin(), at);
        // One spare byte follows each field. Five 4-byte fields therefore land at 3, 8, 13, 18 and
        // 23, which mixes aligned and unaligned positions and stays well inside the 64-byte step.
        at += it->size + 1;
      }
      // Fill point k, field j with a value that tells them apart.
      for (std::size_t k = 0; k < 3; ++k) {
        std::size_t j = 0;
        for (const auto& e : layout.entries) {
          if (e.kind == LayoutEntryKind::Padding) continue;
          const std::uint32_t off = offsets[j];
          // Point 2, field 3 gives 203.5, which a UINT32 field stores as 203. The half shows
          // whether a float field kept its fraction, and the hundreds show whether the right point
          // was read.
          const double v = 100.0 * static_cast<double>(k) + static_cast<double>(j) + 0.5;
          if (e.datatype == pf::kFloat32) b.put<float>(k, off, static_cast<float>(v));
          if (e.datatype == pf::kUint32) b.put<std::uint32_t>(k, off, static_cast<std::uint32_t>(v));
          // The extra 1e-9 is too small for a float near these values, so the later exact
          // comparison fails if the reader passes a FLOAT64 through single precision.
          if (e.datatype == pf::kFloat64) b.put<double>(k, off, v + 1e-9);
          ++j;
        }
      }
      auto reader = open_point_reader(CloudMessageView(b.cloud), layout);
      ASSERT_TRUE(reader) << layout.name << ": " << reader.error().message;
      ASSERT_EQ(reader->size(), 3u);

      for (std::uint64_t k = 0; k < 3; ++k) {
        const Decoded d = decode_any(*reader, k);
        const std::vector<Slot32>& slots = d.slots;
        const double wide = d.wide;
        if (layout.shape == RecordShape::Three32F64) {
          // The padding word has to be set to zero by the decoder, not left undefined or filled
          // from the cloud's bytes.
          EXPECT_EQ(d.unused, 0u);
        }
        std::size_t j = 0;
        // slot counts padding and j does not: slot is the position in the record, while j rebuilds
        // the value written for that field.
        std::size_t slot = 0;
        for (const auto& e : layout.entries) {
          if (e.kind == LayoutEntryKind::Padding) {
            ++slot;
            continue;
          }
          const double v = 100.0 * static_cast<double>(k) + static_cast<double>(j) + 0.5;
          const std::string what = std::string(layout.name) + (big_endian ? " BE " : " LE ") + std::string(e.name);
          if (e.datatype == pf::kFloat32) {
            EXPECT_EQ(slots.at(slot).f32(), static_cast<float>(v)) << what;
          } else if (e.datatype == pf::kUint32) {
            EXPECT_EQ(slots.at(slot).u32(), static_cast<std::uint32_t>(v)) << what;
          } else {
            EXPECT_EQ(wide, v + 1e-9) << what;
          }
          ++j;
          ++slot;
        }
      }
    }
  }
}

// Writes v as datatype `code` at point k, field offset `offset`.
void put_as(CloudBuilder& b, std::size_t k, std::uint32_t offset, std::uint8_t code, double v) {
  // The integer casts need v to lie within the target type, because converting an out-of-range
  // double to an integer is undefined. The sample table keeps to this, and the filler value 42
  // fits all the datatypes.
  switch (code) {
    case pf::kInt8:
      b.put<std::int8_t>(k, offset, static_cast<std::int8_t>(v));
      break;
    case pf::kUint8:
      b.put<std::uint8_t>(k, offset, static_cast<std::uint8_t>(v));
      break;
    case pf::kInt16:
      b.put<std::int16_t>(k, offset, static_cast<std::int16_t>(v));
      break;
    case pf::kUint16:
      b.put<std::uint16_t>(k, offset, static_cast<std::uint16_t>(v));
      break;
    case pf::kInt32:
      b.put<std::int32_t>(k, offset, static_cast<std::int32_t>(v));
      break;
    case pf::kUint32:
      b.put<std::uint32_t>(k, offset, static_cast<std::uint32_t>(v));
      break;
    case pf::kFloat32:
      b.put<float>(k, offset, static_cast<float>(v));
      break;
    // Codes not listed above are written as an 8-byte double, so pass just FLOAT64 here and not an
    // unknown code.
    default:
      b.put<double>(k, offset, v);
      break;
  }
}

// NaN compares unequal to itself, so a plain == would reject a NaN that was read correctly.
// Infinities need no special case.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A value stored in a cloud datatype and what it reads as in each layout datatype.
struct Sample {
  // A double holds all 32-bit integers exactly, so one type can carry the samples of each datatype
  // up to put_as, which narrows them.
  double stored;
  // Finite values beyond the float range clamp to the largest float with their sign, but an
  // infinity stays an infinity: 1e300 reads as the float maximum, not as inf.
  float as_f32;
  // Fractions are cut off, negative values and NaN become 0, and values too large become the
  // maximum: 1.5 reads as 1, -2.75 as 0 and 5e9 as 4294967295.
  std::uint32_t as_u32;
  double as_f64;
};

struct DatatypeSamples {
  std::uint8_t code;
  std::vector<Sample> samples;
};

std::vector<DatatypeSamples> datatype_samples() {
  constexpr float kFMax = std::numeric_limits<float>::max();
  constexpr std::uint32_t kUMax = std::numeric_limits<std::uint32_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fnan = std::numeric_limits<float>::quiet_NaN();
  // Several rows sit where precision runs out. 16777217 is 2^24 + 1, which a float rounds to
  // 16777216 while UINT32 and FLOAT64 keep it. 0.1 stored as FLOAT32 and read as FLOAT64 must give
  // the widened 0.1f and not the double 0.1, because the lost digits cannot come back.
  return {
      {pf::kInt8, {{-128, -128.0f, 0, -128.0}, {127, 127.0f, 127, 127.0}, {-1, -1.0f, 0, -1.0}}},
      {pf::kUint8, {{0, 0.0f, 0, 0.0}, {200, 200.0f, 200, 200.0}, {255, 255.0f, 255, 255.0}}},
      {pf::kInt16, {{-32768, -32768.0f, 0, -32768.0}, {32767, 32767.0f, 32767, 32767.0}, {-300, -300.0f, 0, -300.0}}},
      {pf::kUint16, {{65535, 65535.0f, 65535, 65535.0}, {1234, 1234.0f, 1234, 1234.0}}},
      {pf::kInt32,
       {{-2147483648.0, -2147483648.0f, 0, -2147483648.0},
        {2147483647.0, 2147483648.0f, 2147483647u, 2147483647.0},
        {16777217.0, 16777216.0f, 16777217u, 16777217.0}}},
      {pf::kUint32, {{4294967295.0, 4294967296.0f, kUMax, 4294967295.0}, {5e7, 5e7f, 50000000u, 5e7}}},
      {pf::kFloat32,
       {{1.5, 1.5f, 1, 1.5},
        {-2.75, -2.75f, 0, -2.75},
        {0.1, 0.1f, 0, static_cast<double>(0.1f)},
        {5e9, 5e9f, kUMax, static_cast<double>(5e9f)},
        {kInf, std::numeric_limits<float>::infinity(), kUMax, kInf},
        {-kInf, -std::numeric_limits<float>::infinity(), 0, -kInf},
        {nan, fnan, 0, nan}}},
      {pf::kFloat64,
       {{1.5, 1.5f, 1, 1.5},
        {0.1, 0.1f, 0, 0.1},
        {123456789.7, 123456792.0f, 123456789u, 123456789.7},
        {4294967295.75, 4294967296.0f, kUMax, 4294967295.75},
        {1e300, kFMax, kUMax, 1e300},
        {-1e300, -kFMax, 0, -1e300},
        {kInf, std::numeric_limits<float>::infinity(), kUMax, kInf},
        {nan, fnan, 0, nan}}},
  };
}

// Every field of every layout stored as every cloud datatype, in both byte orders: the record holds the value
// in the layout's datatype, saturated where it does not fit; the other fields read exactly as stored.
TEST(PointCloud2Reader, ConvertsEveryDatatypeIntoTheLayoutsDatatype) {
  // 42 is exact in the layouts' datatypes, so a neighbour that reads as anything else was
  // disturbed by the tested field's conversion.
  constexpr double kOther = 42.0;
  for (const PointLayout& layout : all_point_layouts()) {
    for (std::size_t tested = 0; tested < layout.entries.size(); ++tested) {
      if (layout.entries[tested].kind == LayoutEntryKind::Padding) continue;
      for (const DatatypeSamples& source : datatype_samples()) {
        for (const bool big_endian : {false, true}) {
          const std::vector<Sample>& samples = source.samples;
          CloudBuilder b(64, static_cast<std::uint32_t>(samples.size()), big_endian);
          // Indexed by layout entry, padding included. A padding entry keeps the 0 and its offset
          // is not used.
          std::vector<std::uint32_t> offsets(layout.entries.size());
          std::uint32_t at = 1;  // unaligned on purpose
          for (std::size_t e = 0; e < layout.entries.size(); ++e) {
            const LayoutEntry& entry = layout.entries[e];
            if (entry.kind == LayoutEntryKind::Padding) continue;
            const std::uint8_t code = e == tested ? source.code : entry.datatype;
            b.field(std::string(entry.name), at, code);
            offsets[e] = at;
            // Advances by the size stored in the cloud, not the size of the record slot, since the
            // tested field may be narrower or wider than its slot. Fields are packed without gaps,
            // so reading or writing too many bytes runs straight into the next field.
            at += static_cast<std::uint32_t>(pf::datatype_size(code));
          }
          for (std::size_t k = 0; k < samples.size(); ++k) {
            for (std::size_t e = 0; e < layout.entries.size(); ++e) {
              const LayoutEntry& entry = layout.entries[e];
              if (entry.kind == LayoutEntryKind::Padding) continue;
              if (e == tested) {
                // Point k carries sample k, which is why the cloud has as many points as there are
                // samples.
                put_as(b, k, offsets[e], source.code, samples[k].stored);
              } else {
                put_as(b, k, offsets[e], entry.datatype, kOther);
              }
            }
          }
          const std::string what = std::string(layout.name) + "." + std::string(layout.entries[tested].name) +
                                   " from datatype " + std::to_string(source.code) + (big_endian ? " BE" : " LE");
          auto reader = open_point_reader(CloudMessageView(b.cloud), layout);
          ASSERT_TRUE(reader) << what << ": " << reader.error().message;

          for (std::size_t k = 0; k < samples.size(); ++k) {
            const Decoded d = decode_any(*reader, k);
            for (std::size_t e = 0; e < layout.entries.size(); ++e) {
              const LayoutEntry& entry = layout.entries[e];
              if (entry.kind == LayoutEntryKind::Padding) continue;
              const Sample& s = samples[k];
              const std::string at_k = what + " sample " + std::to_string(k) + " reading " + std::string(entry.name);
              // The 8-byte value comes from wide. For the 4-byte fields the entry index also
              // serves as slot index, because in the layouts any padding comes after all of them
              // and just before the timestamp.
              if (entry.datatype == pf::kFloat64) {
                EXPECT_TRUE(same_value(d.wide, e == tested ? s.as_f64 : kOther)) << at_k << ": " << d.wide;
              } else if (entry.datatype == pf::kFloat32) {
                const float got = d.slots.at(e).f32();
                EXPECT_TRUE(same_value(got, e == tested ? s.as_f32 : static_cast<float>(kOther)))
                    << at_k << ": " << got;
              } else {
                EXPECT_EQ(d.slots.at(e).u32(), e == tested ? s.as_u32 : static_cast<std::uint32_t>(kOther)) << at_k;
              }
            }
          }
        }
      }
    }
  }
}

CloudBuilder ouster_cloud(std::uint32_t points) {
  // The five fields fill the 20-byte step exactly, t ending at 16 + 4 = 20. The refusal cases
  // below start from this valid cloud and break one thing at a time, using index 3 for intensity
  // and 4 for t.
  CloudBuilder b(20, points);
  b.field("x", 0, pf::kFloat32)
      .field("y", 4, pf::kFloat32)
      .field("z", 8, pf::kFloat32)
      .field("intensity", 12, pf::kFloat32)
      .field("t", 16, pf::kUint32);
  return b;
}

TEST(PointCloud2Reader, RefusesCloudsThatDoNotFit) {
  const std::string length = "The length of the byte buffer in the message does not match";
  const std::string unsupported = "The field datatype is not supported by the ROS message description: ";
  struct Case {
    const char* what;
    CloudMessage cloud;
    std::string message;
    OpenFailure::Kind kind = OpenFailure::Kind::LengthMismatch;
  };
  std::vector<Case> cases;
  {
    auto b = ouster_cloud(2);
    // Zero points and an empty buffer agree in length, yet a cloud without points is still
    // refused.
    b.cloud.width = 0;
    b.cloud.data.clear();
    cases.push_back({"no points", b.cloud, length});
  }
  {
    auto b = ouster_cloud(2);
    b.cloud.height = 0;
    cases.push_back({"zero height with data", b.cloud, length});
  }
  {
    auto b = ouster_cloud(2);
    b.cloud.point_step = 16;
    // Two points of 16 bytes match the 32-byte buffer, so the refusal can come just from t, which
    // would occupy bytes 16 to 20 of a 16-byte point.
    b.cloud.data.resize(32);
    cases.push_back({"t beyond a 16-byte step", b.cloud, length});
  }
  {
    auto b = ouster_cloud(2);
    b.cloud.data.push_back(0);
    cases.push_back({"one byte too many", b.cloud, length});
  }
  {
    auto b = ouster_cloud(2);
    // In 32-bit arithmetic 0xFFFFFFFE + 4 gives 2, which would seem to lie inside the 20-byte
    // step. The end of the field has to be computed in a wider type.
    b.cloud.fields[4].offset = 0xFFFFFFFEu;  // wraps in 32 bits
    cases.push_back({"offset + size beyond 32 bits", b.cloud, length});
  }
  {
    auto b = ouster_cloud(1);
    // The point count, (2^32 - 1) squared, still fits into 64 bits, but multiplying it by the step
    // does not. The size check must notice this rather than compare a wrapped product.
    b.cloud.width = 0xFFFFFFFFu;
    b.cloud.height = 0xFFFFFFFFu;
    b.cloud.point_step = 0xFFFFFFFFu;
    cases.push_back({"count x step overflows 64 bits", b.cloud, length});
  }
  {
    auto b = ouster_cloud(1);
    b.cloud.fields[3].datatype = 9;
    cases.push_back({"datatype 9", b.cloud, unsupported + "9", OpenFailure::Kind::UnsupportedDatatype});
  }
  {
    auto b = ouster_cloud(1);
    b.cloud.fields[0].datatype = 0;
    b.cloud.fields.erase(b.cloud.fields.begin() + 4);  // the datatype ends the opening before missing names
    cases.push_back({"datatype 0", b.cloud, unsupported + "0", OpenFailure::Kind::UnsupportedDatatype});
  }
  for (const auto& c : cases) {
    auto reader = open_point_reader(c.cloud, K::OusterPoint);
    ASSERT_FALSE(reader) << c.what;
    // rfind with position 0 tests whether the message starts with the expected text, which leaves
    // room for details after it.
    EXPECT_EQ(reader.error().message.rfind(c.message, 0), 0u) << c.what << ": " << reader.error().message;
    EXPECT_EQ(reader.error().kind, c.kind) << c.what;
    EXPECT_TRUE(reader.error().missing.empty()) << c.what;
  }
  // An unused datatype-9 field does not matter.
  auto b = ouster_cloud(1);
  // The datatype check covers the fields the layout asks for, so a cloud may carry extra fields of
  // unknown types.
  b.field("ring", 0, 9);
  EXPECT_TRUE(open_point_reader(b.cloud, K::OusterPoint));
}

TEST(PointCloud2Reader, MissingFieldsAreAllNamed) {
  CloudBuilder b(12, 1);
  b.field("x", 0, pf::kFloat32).field("y", 4, pf::kFloat32).field("z", 8, pf::kFloat32);
  auto reader = open_point_reader(b.cloud, K::OusterPoint);
  ASSERT_FALSE(reader);
  const std::string& m = reader.error().message;
  EXPECT_EQ(m.rfind("Some fields are not found in the message: ", 0), 0u) << m;
  EXPECT_NE(m.find("intensity"), std::string::npos);
  EXPECT_NE(m.find("t"), std::string::npos);
  EXPECT_LT(m.find("intensity"), m.rfind(", t"));
  EXPECT_EQ(reader.error().kind, OpenFailure::Kind::MissingFields);
  // The missing names come in layout order, so intensity stands before t.
  EXPECT_EQ(reader.error().missing, (std::vector<std::string_view>{"intensity", "t"}));
  EXPECT_TRUE(reader.error().is_missing("t"));
  EXPECT_FALSE(reader.error().is_missing("x"));
  // The same cloud opens with a layout that needs just the coordinates, so what counts as missing
  // depends on the requested layout and not on the cloud alone.
  EXPECT_TRUE(open_point_reader(b.cloud, K::NoTimestampPointNoIntensity));
}

TEST(PointCloud2Reader, FirstFieldOfADuplicatedNameIsUsed) {
  CloudBuilder b(16, 1);
  b.field("x", 0, pf::kFloat32).field("y", 4, pf::kFloat32).field("z", 8, pf::kFloat32).field("x", 12, pf::kFloat32);
  // The two x fields hold 1 and 9, so the value that comes back tells which of them was used.
  b.put<float>(0, 0, 1.0f).put<float>(0, 4, 2.0f).put<float>(0, 8, 3.0f).put<float>(0, 12, 9.0f);
  auto reader = open_point_reader(b.cloud, K::NoTimestampPointNoIntensity);
  ASSERT_TRUE(reader);
  EXPECT_EQ(decode_point_3x32(*reader, 0).f[0].f32(), 1.0f);
}

// A field whose cloud datatype differs from the layout's is converted inside its slot.
TEST(PointCloud2Reader, MismatchedDatatypesStayInsideTheSlot) {
  for (bool big_endian : {false, true}) {
    // intensity as FLOAT64 (wider than its 4-byte slot), t as UINT16 (narrower).
    CloudBuilder b(26, 1, big_endian);
    b.field("x", 0, pf::kFloat32)
        .field("y", 4, pf::kFloat32)
        .field("z", 8, pf::kFloat32)
        .field("intensity", 12, pf::kFloat64)
        .field("t", 24, pf::kUint16);
    b.put<float>(0, 0, 1.0f).put<float>(0, 4, 2.0f).put<float>(0, 8, 3.0f);
    b.put<double>(0, 12, 1.0).put<std::uint16_t>(0, 24, 7);
    auto reader = open_point_reader(b.cloud, K::OusterPoint);
    ASSERT_TRUE(reader) << reader.error().message;
    const auto r = decode_point_5x32(*reader, 0);
    // z and t lie on either side of intensity in the record. If the 8-byte source were copied
    // whole instead of converted to a float, it would spill out of its 4-byte slot.
    EXPECT_EQ(r.f[2].f32(), 3.0f);
    EXPECT_EQ(r.f[3].f32(), 1.0f);
    EXPECT_EQ(r.f[4].u32(), 7u) << (big_endian ? "big-endian" : "little-endian");  // same value in both orders
  }
  // A 4-byte cloud field for the 8-byte timestamp slot: its value, widened.
  CloudBuilder b(16, 1);
  b.field("x", 0, pf::kFloat32)
      .field("y", 4, pf::kFloat32)
      .field("z", 8, pf::kFloat32)
      .field("timestamp", 12, pf::kUint32);
  // The coordinates are left unwritten because just the timestamp is checked.
  b.put<std::uint32_t>(0, 12, 5);
  auto reader = open_point_reader(b.cloud, K::HesaiPointNoIntensity);
  ASSERT_TRUE(reader);
  EXPECT_EQ(decode_point_3x32_f64(*reader, 0).f64, 5.0);
}

TEST(PointCloud2Reader, DecodersCheckShapeAndIndex) {
  auto b = ouster_cloud(2);
  auto reader = open_point_reader(b.cloud, K::OusterPoint);
  ASSERT_TRUE(reader);
  // An OusterPoint reader has five 4-byte slots, so the four-slot decoder must refuse it even
  // though index 0 is valid.
  EXPECT_THROW(decode_point_4x32(*reader, 0), std::logic_error);
  // With two points the valid indexes are 0 and 1, so 2 is the first one refused.
  EXPECT_THROW(decode_point_5x32(*reader, 2), std::out_of_range);
  EXPECT_NO_THROW(decode_point_5x32(*reader, 1));
}

}  // namespace
}  // namespace corvane::core
