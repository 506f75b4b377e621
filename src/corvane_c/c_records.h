#pragma once

// Between the C records of corvane.h and the handle's own types: the checks that keep an
// out-of-range record from being read out of bounds, and the conversions both ways.

#include <cstdint>
#include <string_view>

#include "corvane.h"
#include "corvane/handle.h"
#include "corvane/output_frame.h"
#include "corvane_core/result.h"
#include "corvane_sync/records.h"

namespace corvane::capi {

// Most field descriptors a cloud may carry.
inline constexpr std::uint32_t kMaxFields = 64;
// Most points an array call takes: 20-byte points whose row of 20·n bytes fits 32 bits.
inline constexpr std::size_t kMaxArrayPoints = UINT32_MAX / 20;

// A C bool read by its lowest bit, whatever byte the host stored.
bool c_flag(const bool& flag);

core::Result<core::Stamp> stamp_of(std::int32_t sec, std::uint32_t nanosec);

core::Result<sync::ImuMsg> imu_of(const CorvaneImu& imu);
core::Result<sync::OdometryMsg> odometry_of(const CorvaneWheelOdometry& odometry);
// The cloud refers to the host's bytes, which the handle copies.
core::Result<HostCloud> cloud_of(const CorvanePointCloud& cloud);

// The whole record a receive call writes; `points` and `frame_id` are heap blocks that only
// free_odometry releases. Throws std::bad_alloc when they cannot be allocated.
CorvaneOdometry owned_record(const OdometryOutput& output);
void free_odometry(CorvaneOdometry& record);

// A record that borrows the output's points and frame id, for the duration of a callback.
// `frame_id` must outlive the record: the output's id with a terminating NUL (or none).
CorvaneOdometry borrowed_record(const OdometryOutput& output);

CorvaneImuBias bias_of(const OdometryOutput& output);

}  // namespace corvane::capi
