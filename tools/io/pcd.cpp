/*
 * Turns PCD bytes into a CloudMessage and back, and gives tests small clouds to fill and read.
 * Reading runs in two stages: parse_pcd gathers the header lines into a Header up to DATA, checks
 * them against each other, then takes the body as one binary block or as one text line per point.
 * Writing goes the other way through format_pcd, which checks the cloud and packs its fields
 * without gaps. read_pcd and write_pcd add the file access. Problems in files or in clouds to be
 * written come back as failed Results, while the helpers for building and indexing clouds throw.
 */
#include "io/pcd.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace corvane::io {
namespace {

namespace pf = core::point_field;
using core::CloudField;
using core::CloudMessage;
using core::fail;
using core::Result;

// Runs of blanks count as one separator, and '\r' is among them so that CRLF lines split cleanly.
// The words are views into the caller's bytes and live only as long as those do.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The whole word has to be consumed: "12x" stops at the x and fails. from_chars takes no leading
// '+', and a '-' fails for unsigned types.
template <class T>
bool parse_number(std::string_view word, T& value) {
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// 0 stands for a letter and size with no matching datatype, such as F2 or U8; parse_pcd turns it
// into a failure.
std::uint8_t datatype_of(char type, unsigned size) {
  switch (type) {
    case 'F':
      return size == 4 ? pf::kFloat32 : size == 8 ? pf::kFloat64 : 0;
    case 'U':
      return size == 1 ? pf::kUint8 : size == 2 ? pf::kUint16 : size == 4 ? pf::kUint32 : 0;
    case 'I':
      return size == 1 ? pf::kInt8 : size == 2 ? pf::kInt16 : size == 4 ? pf::kInt32 : 0;
    default:
      return 0;
  }
}

// Signed integers take the default branch. format_pcd calls this only after it has refused
// datatypes without a size, so an unknown one does not end up as 'I' in a file.
char type_letter(std::uint8_t datatype) {
  switch (datatype) {
    case pf::kFloat32:
    case pf::kFloat64:
      return 'F';
    case pf::kUint8:
    case pf::kUint16:
    case pf::kUint32:
      return 'U';
    default:
      return 'I';
  }
}

// Parses one ASCII value of a datatype into little-endian bytes at `out`.
bool parse_ascii_value(std::string_view word, std::uint8_t datatype, std::uint8_t* out) {
  // Copied bytewise because packed offsets can leave a value unaligned, for example a float after
  // a single U1 field.
  auto store = [out](auto v) { std::memcpy(out, &v, sizeof(v)); };
  switch (datatype) {
    case pf::kFloat32: {
      float v;
      if (!parse_number(word, v)) return false;
      store(v);
      return true;
    }
    case pf::kFloat64: {
      double v;
      if (!parse_number(word, v)) return false;
      store(v);
      return true;
    }
    case pf::kInt8:
    case pf::kInt16:
    case pf::kInt32: {
      std::int64_t v;
      if (!parse_number(word, v)) return false;
      const std::size_t size = pf::datatype_size(datatype);
      // The value is parsed in 64 bits and then held to the field's range. For size 1 the limit is
      // 1 << 7 = 128, so -128 to 127 pass and 128 is refused instead of wrapping.
      const std::int64_t lim = std::int64_t{1} << (8 * size - 1);
      if (v < -lim || v >= lim) return false;
      if (size == 1) store(static_cast<std::int8_t>(v));
      if (size == 2) store(static_cast<std::int16_t>(v));
      if (size == 4) store(static_cast<std::int32_t>(v));
      return true;
    }
    default: {
      std::uint64_t v;
      if (!parse_number(word, v)) return false;
      const std::size_t size = pf::datatype_size(datatype);
      // A bit left above the field's width means the value does not fit: 256 >> 8 is 1 and fails
      // for U1, 255 >> 8 is 0 and passes. Testing size first avoids a shift by 64, which is
      // undefined.
      if (size < 8 && v >> (8 * size) != 0) return false;
      if (size == 1) store(static_cast<std::uint8_t>(v));
      if (size == 2) store(static_cast<std::uint16_t>(v));
      if (size == 4) store(static_cast<std::uint32_t>(v));
      return true;
    }
  }
}

// The four vectors run in parallel, one entry per field, which holds only once parse_pcd has
// compared their lengths. An absent POINTS stays distinct from a zero one, and an absent HEIGHT
// means a single row.
struct Header {
  std::vector<std::string> names;
  std::vector<unsigned> sizes;
  std::vector<char> types;
  std::vector<std::uint32_t> counts;
  std::uint64_t width = 0;
  std::uint64_t height = 1;
  std::optional<std::uint64_t> points;
  std::string data;
};

// a * b, or nothing when it overflows 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

Result<std::uint64_t> parse_count(std::string_view key, const std::vector<std::string_view>& words) {
  std::uint64_t v = 0;
  if (words.size() != 2 || !parse_number(words[1], v)) return fail("PCD: bad {} line", key);
  return v;
}

}  // namespace

Result<CloudMessage> parse_pcd(std::string_view bytes) {
  Header h;
  std::size_t pos = 0;
  bool have_data = false;
  // Stops right after the DATA line, leaving pos at the first body byte. Binary bodies may hold
  // '\n' or '#' bytes, so they must not go through this line scan.
  while (pos < bytes.size() && !have_data) {
    std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) eol = bytes.size();
    const std::string_view line = bytes.substr(pos, eol - pos);
    // Without the clamp, a last line lacking its '\n' would put pos one past the end, and the
    // later bytes.substr(pos) would throw.
    pos = std::min(eol + 1, bytes.size());
    const auto words = split_words(line);
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view key = words[0];
    if (key == "FIELDS") {
      for (std::size_t i = 1; i < words.size(); ++i) h.names.emplace_back(words[i]);
    } else if (key == "SIZE") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        unsigned s = 0;
        if (!parse_number(words[i], s)) return fail("PCD: bad SIZE '{}'", words[i]);
        h.sizes.push_back(s);
      }
    } else if (key == "TYPE") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].size() != 1) return fail("PCD: bad TYPE '{}'", words[i]);
        h.types.push_back(words[i][0]);
      }
    } else if (key == "COUNT") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        std::uint32_t c = 0;
        if (!parse_number(words[i], c) || c == 0) return fail("PCD: bad COUNT '{}'", words[i]);
        h.counts.push_back(c);
      }
    } else if (key == "WIDTH") {
      CORVANE_TRY_ASSIGN(auto v, parse_count(key, words));
      h.width = v;
    } else if (key == "HEIGHT") {
      CORVANE_TRY_ASSIGN(auto v, parse_count(key, words));
      h.height = v;
    } else if (key == "POINTS") {
      CORVANE_TRY_ASSIGN(auto v, parse_count(key, words));
      h.points = v;
    } else if (key == "DATA") {
      if (words.size() != 2) return fail("PCD: bad DATA line");
      h.data = std::string(words[1]);
      have_data = true;
    }
    // VERSION, VIEWPOINT and unknown keys are ignored.
  }
  if (!have_data) return fail("PCD: no DATA line");
  if (h.names.empty()) return fail("PCD: no FIELDS");
  // COUNT is optional; without it each field holds one value per point.
  if (h.counts.empty()) h.counts.assign(h.names.size(), 1);
  if (h.sizes.size() != h.names.size() || h.types.size() != h.names.size() || h.counts.size() != h.names.size()) {
    return fail("PCD: FIELDS, SIZE, TYPE and COUNT disagree in length");
  }
  // Besides fitting the message's 32-bit members, this bound keeps the product below from
  // overflowing: (2^32 - 1) squared is still under 2^64.
  if (h.width > std::numeric_limits<std::uint32_t>::max() || h.height > std::numeric_limits<std::uint32_t>::max()) {
    return fail("PCD: WIDTH or HEIGHT out of range");
  }
  const std::uint64_t count = h.width * h.height;
  if (h.points && *h.points != count) return fail("PCD: POINTS {} is not WIDTH x HEIGHT {}", *h.points, count);

  CloudMessage cloud;
  cloud.width = static_cast<std::uint32_t>(h.width);
  cloud.height = static_cast<std::uint32_t>(h.height);
  std::uint64_t step = 0;
  // Each offset is the sum of the sizes before it. F4 x, y, z followed by one U1 gives offsets 0,
  // 4, 8, 12 and a step of 13.
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    const std::uint8_t datatype = datatype_of(h.types[i], h.sizes[i]);
    if (datatype == 0) return fail("PCD: unsupported field type {}{} of '{}'", h.types[i], h.sizes[i], h.names[i]);
    cloud.fields.push_back(CloudField{h.names[i], static_cast<std::uint32_t>(step), datatype, h.counts[i]});
    step += std::uint64_t{h.sizes[i]} * h.counts[i];
    // Checked on every pass, so the next offset's cast to 32 bits loses nothing. A single field
    // adds at most 8 * (2^32 - 1), so the 64-bit sum cannot wrap before the check.
    if (step > std::numeric_limits<std::uint32_t>::max()) return fail("PCD: point size out of range");
  }
  cloud.point_step = static_cast<std::uint32_t>(step);
  const std::uint64_t row = step * h.width;
  if (row > std::numeric_limits<std::uint32_t>::max()) return fail("PCD: row size out of range");
  cloud.row_step = static_cast<std::uint32_t>(row);

  const std::string_view body = bytes.substr(pos);
  if (h.data == "binary") {
    // The point count alone can come close to 2^64, so the product with step needs the overflow
    // check before it is compared with the bytes present. Bytes beyond the need are ignored.
    const auto need = checked_mul(count, step);
    if (!need || *need > body.size()) return fail("PCD: more data bytes expected than the {} present", body.size());
    cloud.data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*need));
  } else if (h.data == "ascii") {
    std::size_t at = 0;
    std::uint64_t read = 0;
    // Blank lines do not count as points, and lines after the last expected point are not looked
    // at.
    while (at < body.size() && read < count) {
      std::size_t eol = body.find('\n', at);
      if (eol == std::string_view::npos) eol = body.size();
      const auto words = split_words(body.substr(at, eol - at));
      at = eol + 1;
      if (words.empty()) continue;
      std::size_t w = 0;
      // Storage grows by one point per line read, so a header claiming a huge count does not
      // reserve memory for points that are not there.
      const std::size_t base = cloud.data.size();
      cloud.data.resize(base + step);
      for (const CloudField& f : cloud.fields) {
        const std::size_t size = core::point_field::datatype_size(f.datatype);
        // w runs across the fields while c restarts in each: after x, y, z a field of COUNT 2
        // takes words 3 and 4. The line must then hold exactly 5 words, as too few fail here and
        // too many fail after the loop.
        for (std::uint32_t c = 0; c < f.count; ++c, ++w) {
          if (w >= words.size() ||
              !parse_ascii_value(words[w], f.datatype, cloud.data.data() + base + f.offset + c * size)) {
            return fail("PCD: bad value in ASCII point {}", read);
          }
        }
      }
      if (w != words.size()) return fail("PCD: ASCII point {} has {} values, {} expected", read, words.size(), w);
      ++read;
    }
    if (read != count) return fail("PCD: {} ASCII points expected, {} present", count, read);
  } else {
    return fail("PCD: DATA {} is not supported", h.data);
  }
  return cloud;
}

Result<CloudMessage> read_pcd(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read {}", path.string());
  // The text is a temporary, which is enough because the cloud keeps its own copies of names and
  // data. An empty file arrives as empty text and fails for want of a DATA line.
  auto cloud = parse_pcd(text.str());
  if (!cloud) return fail("{}: {}", path.string(), cloud.error().message);
  return cloud;
}

Result<std::string> format_pcd(const CloudMessage& cloud) {
  const std::uint64_t count = std::uint64_t{cloud.width} * cloud.height;
  const std::uint64_t step = cloud.point_step;
  if (cloud.fields.empty()) return fail("PCD: the cloud has no fields");
  std::uint64_t packed = 0;
  std::string names, sizes, types, counts;
  // Collects the header columns and the packed point size, which leaves out padding: x, y, z as
  // FLOAT32 in a 16-byte point pack to 12 bytes.
  for (const CloudField& f : cloud.fields) {
    const std::size_t size = core::point_field::datatype_size(f.datatype);
    if (size == 0) return fail("PCD: field '{}' has unsupported datatype {}", f.name, f.datatype);
    // A blank inside a name would read back as two names and upset the column lengths; an empty
    // name would vanish.
    if (f.count == 0 || f.name.empty() || f.name.find_first_of(" \t\r\n") != std::string::npos) {
      return fail("PCD: field '{}' cannot be written", f.name);
    }
    // Summed in 64 bits so that a large offset cannot wrap past the test. The copy loop below
    // relies on this to stay within each point.
    if (std::uint64_t{f.offset} + std::uint64_t{size} * f.count > step) {
      return fail("PCD: field '{}' lies outside the point", f.name);
    }
    packed += std::uint64_t{size} * f.count;
    names += " " + f.name;
    sizes += fmt::format(" {}", size);
    types += fmt::format(" {}", type_letter(f.datatype));
    counts += fmt::format(" {}", f.count);
  }
  // row_step is not consulted, so the data must be exactly count * step bytes; a cloud with
  // padding at its row ends is refused.
  const auto bytes = checked_mul(count, step);
  if (!bytes || cloud.data.size() != *bytes) {
    return fail("PCD: {} data bytes for {} points of {} bytes", cloud.data.size(), count, step);
  }
  std::string out = fmt::format(
      "# .PCD v0.7\nVERSION 0.7\nFIELDS{}\nSIZE{}\nTYPE{}\nCOUNT{}\nWIDTH {}\nHEIGHT {}\n"
      "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS {}\nDATA binary\n",
      names, sizes, types, counts, cloud.width, cloud.height, count);
  // Fields may overlap, which can make packed larger than step, so the earlier product does not
  // cover this one.
  const auto body = checked_mul(count, packed);
  if (!body) return fail("PCD: the cloud is too large");
  const std::size_t header = out.size();
  out.resize(header + *body);
  char* dst = out.data() + header;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* point = cloud.data.data() + k * step;
    for (const CloudField& f : cloud.fields) {
      const std::size_t size = core::point_field::datatype_size(f.datatype);
      for (std::uint32_t c = 0; c < f.count; ++c) {
        const std::uint8_t* src = point + f.offset + c * size;
        // Reversal works on one value at a time, not on the whole field, so a field of several
        // values keeps their order.
        if (cloud.is_bigendian) {
          std::reverse_copy(src, src + size, dst);
        } else {
          std::memcpy(dst, src, size);
        }
        dst += size;
      }
    }
  }
  return out;
}

core::Status write_pcd(const std::filesystem::path& path, const CloudMessage& cloud) {
  // Formatting comes before the file is opened, so a cloud that cannot be written leaves an
  // existing file untouched.
  CORVANE_TRY_ASSIGN(auto text, format_pcd(cloud));
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the one test after it catches a failed open, write or flush.
  out.close();
  if (!out) return fail("cannot write {}", path.string());
  return {};
}

// With three FLOAT32 fields and one UINT32 at width 10, the offsets are 0, 4, 8, 12, the step is
// 16 and a row takes 160 bytes.
CloudMessage make_cloud(std::initializer_list<std::pair<std::string, std::uint8_t>> fields, std::uint32_t width,
                        std::uint32_t height) {
  CloudMessage cloud;
  std::uint32_t step = 0;
  for (const auto& [name, datatype] : fields) {
    const std::size_t size = core::point_field::datatype_size(datatype);
    if (size == 0) throw std::invalid_argument("make_cloud: unsupported datatype");
    cloud.fields.push_back(CloudField{name, step, datatype, 1});
    step += static_cast<std::uint32_t>(size);
  }
  cloud.width = width;
  cloud.height = height;
  cloud.point_step = step;
  cloud.row_step = step * width;
  cloud.data.assign(std::size_t{width} * height * step, 0);
  return cloud;
}

int field_index(const CloudMessage& cloud, std::string_view name) {
  for (std::size_t i = 0; i < cloud.fields.size(); ++i) {
    if (cloud.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// Gives the position that put and get copy at: point 2 with step 16 and offset 12 is byte 44, and
// a 4-byte value there needs 48 bytes of data. The -1 that field_index returns for an unknown name
// ends in the first exception.
std::size_t field_byte(const CloudMessage& cloud, std::size_t point, int field, std::size_t size) {
  if (field < 0 || static_cast<std::size_t>(field) >= cloud.fields.size()) throw std::out_of_range("no such field");
  const std::uint64_t at =
      std::uint64_t{point} * cloud.point_step + cloud.fields[static_cast<std::size_t>(field)].offset;
  if (at + size > cloud.data.size()) throw std::out_of_range("field outside the cloud's data");
  return static_cast<std::size_t>(at);
}

}  // namespace corvane::io
