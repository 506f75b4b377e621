// Planes fitted to a pooled voxel distribution: the closed-form fit of the single-resolution
// map and the Jacobi fit, with a support verdict, of the multi-resolution map.
#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "corvane_localmap/voxel_distribution.h"

namespace corvane::localmap {

// n . x + d = 0 on the plane, n of unit length.
struct Plane {
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  float d = 0.0f;
};

enum class FitStatus : std::uint8_t {
  Insufficient,  // too little support: a coarse-to-fine search goes on
  Conflicting,   // degenerate or not flat: the search stops
  Usable,
};

struct PlaneFit {
  FitStatus status = FitStatus::Insufficient;
  // Meaningful only when Usable.
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  float d = 0.0f;
  std::uint64_t level = 0;
  Eigen::Vector3f tangent1 = Eigen::Vector3f::Zero();
  Eigen::Vector3f tangent2 = Eigen::Vector3f::Zero();
  float extent1 = 0.0f;
  float extent2 = 0.0f;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  float quality = 0.0f;  // smaller is better
};

// Trigonometric eigenvalues and a cross-product normal; no plane with fewer than 3 points,
// a degenerate or too thick spread, or a non-finite result.
std::optional<Plane> plane_fit_trig(const VoxelDistribution& pooled);

// Symmetric 3x3 eigen decomposition: at most 24 Jacobi rotations, each on the largest off-diagonal entry.
struct Eigen3 {
  Eigen::Vector3d values;   // ascending
  Eigen::Matrix3d vectors;  // row i is the eigenvector of values[i]
};
Eigen3 jacobi_eigen(const Eigen::Matrix3d& a);

// Fit for level `level` of a map of base resolution r.
PlaneFit plane_fit_jacobi(const VoxelDistribution& pooled, std::uint64_t level, float r);

}  // namespace corvane::localmap
