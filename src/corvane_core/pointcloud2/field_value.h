// One field value of a cloud converted from the cloud's datatype into a layout's.
//
// Integers and floats of every PointField datatype convert into FLOAT32, UINT32 or FLOAT64 by value, not by
// bit pattern, saturating where the value does not fit:
// - to UINT32: negative values and NaN give 0, values above 4294967295 give 4294967295, and a float's
//   fraction is dropped (rounded toward zero);
// - to FLOAT32: integers round to the nearest float; a finite FLOAT64 beyond the float range gives the
//   largest float of its sign, while infinities and NaN stay what they are;
// - to FLOAT64: every value is exact.
#pragma once

#include <cstdint>

namespace corvane::core {

// Reads the value stored as datatype `source` at `src` (big-endian when `big_endian`) and writes it in
// the host's byte order to `dst` as datatype `target` (FLOAT32, UINT32 or FLOAT64; 4, 4 or 8 bytes).
void convert_field_value(std::uint8_t source, std::uint8_t target, const std::uint8_t* src, bool big_endian,
                         unsigned char* dst);

std::uint32_t saturate_to_u32(double v);
float saturate_to_f32(double v);

}  // namespace corvane::core
