// The plane query of the single-resolution map: per point, the voxels around its predicted
// world position pooled into one Gaussian, a plane fitted, and the plane kept when the point's
// distance to it passes the score test.

// Parameters of plane_krnl, 84 bytes.
struct PlanesParams {
  float lidar_to_imu_quat[4];
  float lidar_to_imu_pos[3];
  float _pad0;
  float pose_quat[4];
  float pose_pos[3];
  float _pad1;
  uint cloud_size;
  uint table_cap;
  float resolution;
  float sphericity_threshold;
  uint nbtype;
};

// The plane n . x + d = 0 (plane = (n, d)) of a pooled Gaussian; false for too few points, a
// degenerate or not flat enough spread, or a result that is not finite.
inline bool plane_fit(uint count, thread const float* mean, thread const float* cov, float threshold,
                      thread float4& plane) {
  if (count < 3u) return false;
  float3 l = symmetric_eigen_3x3(cov);
  if (!isfinite(l.x) || !isfinite(l.y) || !isfinite(l.z)) return false;
  float t;
  if (l.x > l.y) { t = l.x; l.x = l.y; l.y = t; }
  if (l.y > l.z) { t = l.y; l.y = l.z; l.z = t; }
  if (l.x > l.y) { t = l.x; l.x = l.y; l.y = t; }
  float lmin = l.x;
  float lmax = l.z;
  if (lmax < 1e-9f) return false;
  if (lmin / lmax > threshold) return false;
  float3 r0 = float3(cov[0] - lmin, cov[1], cov[2]);
  float3 r1 = float3(cov[3], cov[4] - lmin, cov[5]);
  float3 r2 = float3(cov[6], cov[7], cov[8] - lmin);
  float3 v01 = cross(r0, r1);
  float3 v12 = cross(r1, r2);
  float3 v20 = cross(r2, r0);
  float m01 = dot(v01, v01);
  float m12 = dot(v12, v12);
  float m20 = dot(v20, v20);
  float3 normal = (m01 > m12 && m01 > m20) ? v01 : (m12 > m20 ? v12 : v20);
  float len = sqrt(dot(normal, normal));
  if (!(len >= 1e-9f)) return false;
  normal = normal / len;
  float d = -(normal.x * mean[0] + normal.y * mean[1] + normal.z * mean[2]);
  if (!isfinite(normal.x) || !isfinite(normal.y) || !isfinite(normal.z) || !isfinite(d)) return false;
  plane = float4(normal.x, normal.y, normal.z, d);
  return true;
}

// Thread i: the plane of point i, or eight zeros when it has none.
kernel void plane_krnl(device const Point* cloud [[buffer(0)]],
                       device const int* table_keys [[buffer(1)]],
                       device const uint* table_vals [[buffer(2)]],
                       device const VoxelDistribution* dists [[buffer(3)]],
                       device atomic_uint* out_size [[buffer(4)]],
                       device PointNormal* out [[buffer(5)]],
                       constant PlanesParams& params [[buffer(6)]],
                       uint gid [[thread_position_in_grid]]) {
  if (gid >= params.cloud_size) return;
  PointNormal none;
  none.x = 0.0f;
  none.y = 0.0f;
  none.z = 0.0f;
  none.intensity = 0.0f;
  none.nx = 0.0f;
  none.ny = 0.0f;
  none.nz = 0.0f;
  none._pad = 0.0f;
  out[gid] = none;

  Point c = cloud[gid];
  float3 p = float3(c.x, c.y, c.z);
  float4 q_ext = float4(params.lidar_to_imu_quat[0], params.lidar_to_imu_quat[1], params.lidar_to_imu_quat[2],
                        params.lidar_to_imu_quat[3]);
  float3 t_ext = float3(params.lidar_to_imu_pos[0], params.lidar_to_imu_pos[1], params.lidar_to_imu_pos[2]);
  float4 q_pose = float4(params.pose_quat[0], params.pose_quat[1], params.pose_quat[2], params.pose_quat[3]);
  float3 t_pose = float3(params.pose_pos[0], params.pose_pos[1], params.pose_pos[2]);
  float3 p_w = iso_transform(q_pose, t_pose, iso_transform(q_ext, t_ext, p));
  if (!isfinite(p_w.x) || !isfinite(p_w.y) || !isfinite(p_w.z)) return;

  int3 cells[27];
  uint count = neighbor_cells(params.nbtype, grid_pos(params.resolution, p_w), cells);
  GaussianAccumulator acc;
  acc.count = 0u;
  for (int r = 0; r < 3; ++r) acc.mean[r] = 0.0f;
  for (int k = 0; k < 9; ++k) acc.cov[k] = 0.0f;
  for (uint k = 0u; k < count; ++k) {
    uint s = hashmap_lookup(table_keys, table_vals, params.table_cap, hash_grid(cells[k]));
    if (s == NOT_FOUND || dists[s].point_count == 0u) continue;
    pool_dist(acc, dists[s]);
  }

  float4 plane;
  if (!plane_fit(acc.count, acc.mean, acc.cov, params.sphericity_threshold, plane)) return;
  float3 n = float3(plane.x, plane.y, plane.z);
  float dist = dot(n, p_w) + plane.w;
  float l2 = dot(p, p);
  float score = 1.0f - 0.9f * fabs(dist) / sqrt(sqrt(max(l2, 1e-9f)));
  if (!(score > 0.9f)) return;

  PointNormal hit;
  hit.x = c.x;
  hit.y = c.y;
  hit.z = c.z;
  hit.intensity = plane.w;
  hit.nx = n.x;
  hit.ny = n.y;
  hit.nz = n.z;
  hit._pad = 0.0f;
  out[gid] = hit;
}
