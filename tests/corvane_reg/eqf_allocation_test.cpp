// Counts heap allocations to show that the per-sample filter steps use only their
// preallocated working matrices.

#include <atomic>
#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

#include "corvane_reg/eqf_propagate.h"
#include "corvane_reg/eqf_velocity.h"

#include "eqf_fixtures.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address and thread sanitizers bring their own malloc, and the __libc_ entry points below
// belong to glibc, so the hooks exist only in a plain glibc build.
#define CORVANE_COUNT_ALLOCATIONS 1
#endif

namespace {
// Both counters have constant initialisers, so a malloc made during start-up, before dynamic
// initialisation, already reads valid values.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#ifdef CORVANE_COUNT_ALLOCATIONS
// Interposes the C allocator (which operator new and Eigen's dynamic matrices both use),
// forwarding to glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

// Calls __libc_malloc rather than malloc, which would recurse; the hook itself must not allocate
// either.
void* malloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
// Counts each call, even one that could resize the block in place.
void* realloc(void* p, std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
// Frees are not counted, but the function is replaced along with the others so that the whole
// family goes to glibc.
void free(void* p) { __libc_free(p); }
}
#endif

namespace corvane::reg {
namespace {

TEST(EqfAllocation, PropagationAndVelocityUpdatesDoNotAllocate) {
#ifndef CORVANE_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocation counting needs the plain glibc allocator";
#endif
  auto f = std::make_unique<EqfFilter>(eqf_state_new(core::Pose{}, 9.81));
  f->state = fixtures::sample_state();
  f->covariance = fixtures::random_covariance(31);
  f->initialised = true;
  f->estimate_extrinsic = true;
  const Mat12 q = Mat12::Identity() * 0.01;
  const ImuInput input{Vec3(0.1, 0.2, 9.7), Vec3(0.01, -0.02, 0.3)};
  core::KinematicModel model;
  model.kind = core::KinematicModelKind::Differential;
  sync::OdometryMsg msg;
  msg.stamp.sec = 1;

  // All set-up that may allocate is done by now. The checks come after counting stops, because
  // GoogleTest may allocate too.
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 10; ++i) {
    eqf_propagate(*f, q, input, 0.005);
    eqf_apply_kinematic_constraint(*f, model, input.gyro, 0.001);
  }
  eqf_update_wheel_odometry(*f, msg, model, std::nullopt);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_TRUE(f->covariance.allFinite());
}

}  // namespace
}  // namespace corvane::reg
