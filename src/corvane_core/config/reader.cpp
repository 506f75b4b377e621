#include "corvane_core/config/reader.h"

#include <cmath>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "corvane_core/config/sections.h"

namespace corvane::core {

Result<CompiledConfig> compile_user_config_text(std::string_view text, const std::filesystem::path& base_directory,
                                                const std::vector<std::string>& extra_lines, CompileOptions options) {
  std::string full(text);
  for (const std::string& line : extra_lines) {
    full += '\n';
    full += line;
  }
  full += '\n';
  options.warn_unused = true;
  return CompiledConfig::compile(full, base_directory, std::move(options));
}

Result<Config> build_config(CompiledConfig& defaults, const CompiledConfig& user) {
  defaults.set_warn_unused(false);
  return read_config_tree(defaults, user);
}

Result<Config> read_config_tree(const CompiledConfig& defaults, const CompiledConfig& user) {
  const ConfigSources sources{defaults, user};
  Config config;
  CORVANE_TRY(read_registration(sources, config));
  CORVANE_TRY(read_sensor_drivers(sources, config));
  CORVANE_TRY(read_lidar(sources, config));
  CORVANE_TRY(read_wheel(sources, config));
  CORVANE_TRY(read_imu(sources, config));
  CORVANE_TRY(read_output(sources, config));
  CORVANE_TRY(read_preprocessing(sources, config));
  CORVANE_TRY(read_parallelism(sources, config));
  return config;
}

// R = U diag(1, 1, det(U V^T)) V^T: the rotation nearest to m in the Frobenius norm.
Eigen::Matrix3d rotation_orthonormalize(const Eigen::Matrix3d& m) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  const Eigen::Matrix3d v = svd.matrixV();
  Eigen::Vector3d signs(1.0, 1.0, (u * v.transpose()).determinant() < 0.0 ? -1.0 : 1.0);
  return u * signs.asDiagonal() * v.transpose();
}

Eigen::Vector4d rotation_to_quaternion(const Eigen::Matrix3d& m) {
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  double x, y, z, w;
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    w = s / 4.0;
    x = (m(2, 1) - m(1, 2)) / s;
    y = (m(0, 2) - m(2, 0)) / s;
    z = (m(1, 0) - m(0, 1)) / s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    x = s / 4.0;
    y = (m(0, 1) + m(1, 0)) / s;
    z = (m(0, 2) + m(2, 0)) / s;
    w = (m(2, 1) - m(1, 2)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    x = (m(0, 1) + m(1, 0)) / s;
    y = s / 4.0;
    z = (m(1, 2) + m(2, 1)) / s;
    w = (m(0, 2) - m(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    x = (m(0, 2) + m(2, 0)) / s;
    y = (m(1, 2) + m(2, 1)) / s;
    z = s / 4.0;
    w = (m(1, 0) - m(0, 1)) / s;
  }
  return Eigen::Vector4d(x, y, z, w);
}

bool mat3_equals(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (a(i, j) != b(i, j)) return false;
    }
  }
  return true;
}

}  // namespace corvane::core
