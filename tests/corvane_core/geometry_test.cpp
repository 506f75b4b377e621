/*
 * Checks the quaternion component orders, the identity default of Pose, and the conversions
 * between quaternions and rotation matrices. Expected values come from Eigen's own quaternion or
 * from rotations simple enough to work out by hand. Plain component copies are compared exactly,
 * computed rotations within a tolerance.
 */
#include <array>
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "corvane_core/geometry/pose.h"
#include "corvane_core/geometry/quaternion.h"
#include "corvane_core/geometry/rotation.h"

namespace corvane::core {
namespace {

TEST(Quaternion, NamedOrdersMapToTheSameComponents) {
  // Four different values make any swapped component visible. The squares sum to 0.79, so the
  // exact comparisons also show that the factories store the components without normalising them;
  // the matrix comparison below therefore normalises first.
  const std::array<double, 4> wxyz{0.5, -0.1, 0.7, 0.2};  // scalar first, as an IMU message carries it
  const Quaternion q = Quaternion::from_wxyz(wxyz);
  EXPECT_EQ(q.w(), 0.5);
  EXPECT_EQ(q.x(), -0.1);
  EXPECT_EQ(q.y(), 0.7);
  EXPECT_EQ(q.z(), 0.2);
  EXPECT_EQ(q.xyzw(), Eigen::Vector4d(-0.1, 0.7, 0.2, 0.5));
  EXPECT_EQ(q.to_wxyz(), Eigen::Vector4d(0.5, -0.1, 0.7, 0.2));
  EXPECT_EQ(Quaternion::from_wxyz(q.to_wxyz()), q);
  EXPECT_EQ(Quaternion::from_xyzw(q.xyzw()), q);
  EXPECT_EQ(Quaternion::from_xyzw(-0.1, 0.7, 0.2, 0.5), q);

  // The same rotation as Eigen's quaternion built from the scalar-first components.
  const Quaternion u = q.normalized();
  // Eigen's four-argument constructor takes w first, although its coefficient storage puts w last.
  const Eigen::Quaterniond reference(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
  EXPECT_TRUE(quat_to_matrix(u).isApprox(reference.normalized().toRotationMatrix(), 1e-14));
}

TEST(Quaternion, PoseDefaultsToTheIdentityTransform) {
  const Pose pose;
  EXPECT_EQ(pose.rotation, Quaternion::identity());
  EXPECT_EQ(pose.rotation.xyzw(), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
  EXPECT_EQ(pose.translation, Vec3::Zero());
  // A quaternion holds the half angle: cos 45 and sin 45 degrees, both sqrt(0.5), make a turn of
  // 90 degrees.
  const Pose moved{Quaternion::from_wxyz(std::sqrt(0.5), 0.0, 0.0, std::sqrt(0.5)), Vec3(1.0, 2.0, 3.0)};
  EXPECT_TRUE((quat_to_matrix(moved.rotation) * Vec3::UnitX()).isApprox(Vec3::UnitY(), 1e-15));  // 90 deg about z
  EXPECT_EQ(moved.translation, Vec3(1.0, 2.0, 3.0));
}

TEST(Quaternion, RotateAgreesWithTheRotationMatrix) {
  const Quaternion rotations[] = {
      Quaternion::identity(),
      quat_exp(Vec3(0.0, 0.0, std::numbers::pi / 2.0)),  // quarter turn about z
      quat_exp(Vec3(0.3, -1.2, 0.8)),                    // a general one
      Quaternion::from_xyzw(1.0, 0.0, 0.0, 0.0),         // half turn about x
      -quat_exp(Vec3(-2.5, 0.4, 0.1)),                   // negative scalar part: the same rotation
  };
  const Vec3 vectors[] = {Vec3::UnitX(), Vec3(-3.0, 0.5, 12.0), Vec3(1e-3, -2e4, 7.0)};
  for (const Quaternion& q : rotations) {
    const Mat3 r = quat_to_matrix(q);
    for (const Vec3& v : vectors) {
      // Rounding error grows with the vector's length, about 2e4 for the last one, so the
      // tolerance scales with the norm; the added 1 keeps it from vanishing for short vectors. The
      // float version gets the wider 1e-5.
      EXPECT_LT((rotate(q, v) - r * v).norm(), 1e-12 * (1.0 + v.norm())) << q.xyzw().transpose();
      const Eigen::Vector3f single = rotate(q.cast<float>(), v.cast<float>());
      EXPECT_LT((single.cast<double>() - r * v).norm(), 1e-5 * (1.0 + v.norm())) << q.xyzw().transpose();
    }
  }
  EXPECT_EQ(rotate(Quaternion::identity(), Vec3(1.5, -2.0, 3.0)), Vec3(1.5, -2.0, 3.0));
}

TEST(RotationToQuaternion, EveryBranch) {
  struct Case {
    Eigen::Matrix3d m;
    Eigen::Vector4d xyzw;
  };
  const double h = std::sqrt(0.5);
  Eigen::Matrix3d rot_z90;
  rot_z90 << 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
  // Identity and the quarter turn have traces 3 and 1, so w is large enough to divide by. Each
  // half turn has trace -1 and w = 0, so the result has to come from the largest diagonal element,
  // which is x, y and z in turn.
  const Case cases[] = {
      {Eigen::Matrix3d::Identity(), {0.0, 0.0, 0.0, 1.0}},
      {rot_z90, {0.0, 0.0, h, h}},
      {Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal(), {1.0, 0.0, 0.0, 0.0}},  // 180 deg about x
      {Eigen::Vector3d(-1.0, 1.0, -1.0).asDiagonal(), {0.0, 1.0, 0.0, 0.0}},  // about y
      {Eigen::Vector3d(-1.0, -1.0, 1.0).asDiagonal(), {0.0, 0.0, 1.0, 0.0}},  // about z
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rotation_to_quaternion(c.m).xyzw().isApprox(c.xyzw, 1e-15))
        << c.m << "\n->\n"
        << rotation_to_quaternion(c.m).xyzw().transpose();
  }
  EXPECT_TRUE(mat3_equals(Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity()));
  Eigen::Matrix3d almost = Eigen::Matrix3d::Identity();
  // The comparison is exact: even 1e-300 in one element makes the matrices differ.
  almost(1, 2) = 1e-300;
  EXPECT_FALSE(mat3_equals(almost, Eigen::Matrix3d::Identity()));
}

}  // namespace
}  // namespace corvane::core
