/* A minimal corvane host: creates a handle from a configuration file, hands in 4 s of IMU samples and
 * LiDAR sweeps of a sensor standing in a box-shaped room, receives the first results by polling and
 * the later ones through a callback, and destroys the handle.
 *
 *   minimal_host CONFIG_FILE
 *
 * Exits 0 when results arrived by both paths. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "corvane.h"

enum { COLUMNS = 512, BEAMS = 16, IMU_RATE = 200, SCAN_RATE = 10, SECONDS = 4 };

static void split(long long ns, int32_t* sec, uint32_t* nanosec) {
  *sec = (int32_t)(ns / 1000000000LL);
  *nanosec = (uint32_t)(ns % 1000000000LL);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Distance along a unit ray from the origin to the walls of a 10 x 8 x 4 m room. */
static double room_range(double dx, double dy, double dz) {
  const double half[3] = {5.0, 4.0, 2.0}, offset[3] = {0.7, -0.4, 0.5}; /* the sensor off the centre */
  const double d[3] = {dx, dy, dz};
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    if (fabs(d[i]) < 1e-9) continue;
    const double wall = (d[i] > 0 ? half[i] : -half[i]) - offset[i];
    const double t = wall / d[i];
    if (t > 0 && t < best) best = t;
  }
  return best;
}

/* One sweep of x, y, z, intensity, t (ns after the sweep's first column). */
static void sweep(float* points) {
  const double pi = 3.14159265358979323846;
  for (int c = 0; c < COLUMNS; ++c) {
    const double azimuth = 2 * pi * c / COLUMNS;
    for (int b = 0; b < BEAMS; ++b) {
      const double elevation = (-22.5 + 45.0 * b / (BEAMS - 1)) * pi / 180;
      const double dx = cos(elevation) * cos(azimuth), dy = cos(elevation) * sin(azimuth), dz = sin(elevation);
      const double r = room_range(dx, dy, dz);
      float* p = points + 5 * (c * BEAMS + b);
      p[0] = (float)(r * dx);
      p[1] = (float)(r * dy);
      p[2] = (float)(r * dz);
      p[3] = 100.0f;
      p[4] = (float)(1e9 / SCAN_RATE * c / COLUMNS);
    }
  }
}

/* What the callback counts; it runs on the library's thread. */
struct Received {
  atomic_int count;
  atomic_ullong last_scan;
};

static void on_odometry(const CorvaneOdometry* odometry, void* user_data) {
  struct Received* received = user_data;
  atomic_store(&received->last_scan, (unsigned long long)odometry->scan_number);
  atomic_fetch_add(&received->count, 1);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CONFIG_FILE\n", argv[0]);
    return 2;
  }
  printf("corvane %s\n", corvane_version());
  CorvaneHandle* handle = corvane_create(argv[1]);
  if (handle == NULL) {
    fprintf(stderr, "corvane_create failed (run with CORVANE_LOG=error to see why)\n");
    return 1;
  }

  static float points[COLUMNS * BEAMS * 5];
  sweep(points); /* the sensor stands still: every sweep is the same */
  struct Received received = {0, 0};
  int polled = 0;
  const long long imu_period = 1000000000LL / IMU_RATE, scan_period = 1000000000LL / SCAN_RATE;
  long long next_scan = 0;
  for (long long t = 0; t <= SECONDS * 1000000000LL; t += imu_period) {
    CorvaneImu imu = {0};
    split(t, &imu.stamp_sec, &imu.stamp_nanosec);
    imu.orientation[0] = 1.0;          /* w, x, y, z */
    imu.linear_acceleration[2] = 9.81; /* at rest, level */
    if (corvane_add_imu(handle, &imu) != CORVANE_OK) fprintf(stderr, "IMU sample refused\n");

    /* A sweep is handed in once it is complete and the IMU has passed its end. */
    if (t >= next_scan + scan_period + 2 * imu_period) {
      int32_t sec;
      uint32_t nanosec;
      split(next_scan, &sec, &nanosec);
      if (corvane_add_points_xyzit_f32(handle, sec, nanosec, NULL, points, COLUMNS * BEAMS) == 0) {
        fprintf(stderr, "sweep refused\n");
      }
      next_scan += scan_period;
      sleep_ms(20); /* about the pace of a real sensor, so that no sweep is dropped */

      if (next_scan <= 2 * 1000000000LL) {
        /* The first half: polling. */
        CorvaneOdometry odometry;
        while (corvane_try_recv(handle, &odometry) == CORVANE_OK) {
          ++polled;
          printf("polled   scan %llu  position %.3f %.3f %.3f  frame %s  %zu points\n",
                 (unsigned long long)odometry.scan_number, odometry.position[0], odometry.position[1],
                 odometry.position[2], odometry.frame_id ? odometry.frame_id : "(none)", odometry.point_count);
          corvane_free_odometry(&odometry);
        }
      } else if (next_scan == 2 * 1000000000LL + scan_period) {
        /* The second half: a callback (installing it discards results not yet polled). */
        corvane_set_callback(handle, on_odometry, &received);
      }
    }
  }
  for (int waited = 0; waited < 100 && atomic_load(&received.count) == 0; ++waited) sleep_ms(100);
  corvane_set_callback(handle, NULL, NULL); /* returns once no callback is running */
  corvane_destroy(handle);

  printf("%d results polled, %d by callback (last scan %llu)\n", polled, atomic_load(&received.count),
         atomic_load(&received.last_scan));
  return polled > 0 && atomic_load(&received.count) > 0 ? 0 : 1;
}
