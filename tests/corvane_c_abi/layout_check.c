/* The C records' sizes and offsets as a C compiler lays them out, checked at run time, so that the
 * C99 build (which has no compile-time checks in the header) is covered too. */
#include <stddef.h>
#include <stdio.h>

#include "corvane.h"

/* Compares the sizes and field offsets of the C API records with written-out numbers and turns the
   result into the exit code. SIZE and AT pass the measured value to expect, which prints a
   mismatch and adds to the counter, so a single run reports every difference before main returns
   1. */
static int failures = 0;

static void expect(const char* what, size_t actual, size_t expected) {
  if (actual != expected) {
    fprintf(stderr, "%s: %lu, expected %lu\n", what, (unsigned long)actual, (unsigned long)expected);
    ++failures;
  }
}

/* The # operator turns the arguments into the label, so AT(CorvaneImu, stamp_sec, 0) reports as
   CorvaneImu.stamp_sec. */
#define SIZE(type, n) expect("sizeof(" #type ")", sizeof(type), n)
#define AT(type, field, n) expect(#type "." #field, offsetof(type, field), n)

int main(void) {
  /* The pointer fills bytes 0 to 7, which presumes 8-byte pointers; the flag at 8 is followed by
     padding up to 16, a multiple of the pointer's alignment. */
  SIZE(CorvaneOptions, 16);
  AT(CorvaneOptions, config_path, 0);
  AT(CorvaneOptions, use_configured_lidar_vendor, 8);

  SIZE(CorvaneImu, 312);
  AT(CorvaneImu, stamp_sec, 0);
  AT(CorvaneImu, stamp_nanosec, 4);
  AT(CorvaneImu, reserved, 8);
  AT(CorvaneImu, orientation, 16);
  AT(CorvaneImu, orientation_covariance, 48);
  AT(CorvaneImu, angular_velocity, 120);
  AT(CorvaneImu, angular_velocity_covariance, 144);
  AT(CorvaneImu, linear_acceleration, 216);
  AT(CorvaneImu, linear_acceleration_covariance, 240);

  SIZE(CorvaneWheelOdometry, 344);
  AT(CorvaneWheelOdometry, stamp_sec, 0);
  AT(CorvaneWheelOdometry, stamp_nanosec, 4);
  AT(CorvaneWheelOdometry, linear, 8);
  AT(CorvaneWheelOdometry, angular, 32);
  AT(CorvaneWheelOdometry, covariance, 56);

  SIZE(CorvanePointField, 16);
  AT(CorvanePointField, name, 0);
  AT(CorvanePointField, offset, 8);
  AT(CorvanePointField, datatype, 12);

  SIZE(CorvanePointCloud, 56);
  AT(CorvanePointCloud, stamp_sec, 0);
  AT(CorvanePointCloud, stamp_nanosec, 4);
  AT(CorvanePointCloud, width, 8);
  AT(CorvanePointCloud, field_count, 12);
  AT(CorvanePointCloud, field, 16);
  AT(CorvanePointCloud, point_step, 24);
  AT(CorvanePointCloud, row_step, 28);
  AT(CorvanePointCloud, data, 32);
  AT(CorvanePointCloud, data_len, 40);
  AT(CorvanePointCloud, is_dense, 48);

  /* A covariance of 36 doubles takes 36 * 8 = 288 bytes: 64 + 288 = 352 and 400 + 288 = 688. */
  SIZE(CorvaneOdometry, 720);
  AT(CorvaneOdometry, stamp_sec, 0);
  AT(CorvaneOdometry, stamp_nanosec, 4);
  AT(CorvaneOdometry, position, 8);
  AT(CorvaneOdometry, orientation, 32);
  AT(CorvaneOdometry, pose_covariance, 64);
  AT(CorvaneOdometry, linear_velocity, 352);
  AT(CorvaneOdometry, angular_velocity, 376);
  AT(CorvaneOdometry, twist_covariance, 400);
  AT(CorvaneOdometry, scan_number, 688);
  AT(CorvaneOdometry, points, 696);
  AT(CorvaneOdometry, point_count, 704);
  AT(CorvaneOdometry, frame_id, 712);

  SIZE(CorvaneImuBias, 48);
  AT(CorvaneImuBias, accelerometer, 0);
  AT(CorvaneImuBias, gyroscope, 24);

  expect("sizeof(bool)", sizeof(bool), 1);
  /* expect takes unsigned values, so the code is shifted before the cast: it must be -1, since -1
     + 2 = 1. */
  expect("CORVANE_ERROR", (size_t)(CORVANE_ERROR + 2), 1);
  return failures == 0 ? 0 : 1;
}
