// Voxel-medoid downsampling: every point_skip-th point is keyed by its voxel; after the keys
// are sorted (signed, stable) together with the points' positions, each run of equal keys is
// found and replaced by its medoid, the member nearest to the run's centroid.
#include <metal_stdlib>
using namespace metal;

// Parameters of the three kernels, 16 bytes.
struct DownsampleParams {
  float voxel_size;
  uint selected_count;
  uint point_skip;
  uint unique_count;
};

// Thread k takes the point k * point_skip.
kernel void downsample_build_keys(device const Point* input [[buffer(0)]],
                                  device Point* selected [[buffer(1)]],
                                  device uint* keys [[buffer(2)]],
                                  device uint* indices [[buffer(3)]],
                                  constant DownsampleParams& params [[buffer(4)]],
                                  uint gid [[thread_position_in_grid]]) {
  if (gid >= params.selected_count) return;
  Point p = input[gid * max(params.point_skip, 1u)];
  selected[gid] = p;
  keys[gid] = as_type<uint>(hash_grid(grid_pos(params.voxel_size, float3(p.x, p.y, p.z))));
  indices[gid] = gid;
}

// Each thread that starts a run of equal keys finds the run's end and claims a run slot; the
// slots come in whatever order the threads reach the counter.
kernel void downsample_rle(device const uint* keys [[buffer(0)]],
                           device uint* run_starts [[buffer(1)]],
                           device uint* run_ends [[buffer(2)]],
                           device atomic_uint* counter [[buffer(3)]],
                           constant DownsampleParams& params [[buffer(4)]],
                           uint gid [[thread_position_in_grid]]) {
  uint n = params.selected_count;
  if (gid >= n) return;
  uint key = keys[gid];
  if (gid > 0u && keys[gid - 1u] == key) return;
  uint ordered = key ^ 0x80000000u;
  uint left = gid;
  uint right = n;
  while (left < right) {
    uint mid = left + (right - left) / 2u;
    if ((keys[mid] ^ 0x80000000u) <= ordered) {
      left = mid + 1u;
    } else {
      right = mid;
    }
  }
  uint slot = atomic_fetch_add_explicit(&counter[0], 1u, memory_order_relaxed);
  run_starts[slot] = gid;
  run_ends[slot] = left;
}

// -1, 0 or 1 for a < b, neither, a > b: equal values (and NaN) pass to the next criterion.
inline int downsample_order(float a, float b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;
}

// Squared distance to the centroid, each operation rounded on its own.
inline float downsample_distance(Point p, float3 c) {
  float dx = p.x - c.x;
  float dy = p.y - c.y;
  float dz = p.z - c.z;
  float xx = dx * dx;
  float yy = dy * dy;
  float zz = dz * dz;
  float xy = xx + yy;
  return xy + zz;
}

// Whether p ranks before best: nearer the centroid, then the smaller t, x, y, z, then i.
inline bool downsample_before(Point p, float dp, Point best, float dbest) {
  int o = downsample_order(dp, dbest);
  if (o == 0) o = downsample_order(p.t, best.t);
  if (o == 0) o = downsample_order(p.x, best.x);
  if (o == 0) o = downsample_order(p.y, best.y);
  if (o == 0) o = downsample_order(p.z, best.z);
  if (o == 0) o = downsample_order(p.i, best.i);
  return o < 0;
}

// Thread j reduces run j: the centroid summed in kept order (the sort is stable), then the
// member ranked first.
kernel void downsample_medoids(device const Point* selected [[buffer(0)]],
                               device const uint* indices [[buffer(1)]],
                               device const uint* run_starts [[buffer(2)]],
                               device const uint* run_ends [[buffer(3)]],
                               device Point* medoids [[buffer(4)]],
                               device atomic_uint* counter [[buffer(5)]],
                               constant DownsampleParams& params [[buffer(6)]],
                               uint gid [[thread_position_in_grid]]) {
  if (gid >= params.selected_count) return;
  uint runs = atomic_load_explicit(&counter[0], memory_order_relaxed);
  if (gid >= runs) return;
  uint start = run_starts[gid];
  uint end = run_ends[gid];
  if (end <= start) return;
  float sx = 0.0f;
  float sy = 0.0f;
  float sz = 0.0f;
  for (uint k = start; k < end; ++k) {
    Point p = selected[indices[k]];
    sx = sx + p.x;
    sy = sy + p.y;
    sz = sz + p.z;
  }
  float m = float(end - start);
  float3 c = float3(sx / m, sy / m, sz / m);
  Point best = selected[indices[start]];
  float dbest = downsample_distance(best, c);
  for (uint k = start + 1u; k < end; ++k) {
    Point p = selected[indices[k]];
    float dp = downsample_distance(p, c);
    if (downsample_before(p, dp, best, dbest)) {
      best = p;
      dbest = dp;
    }
  }
  medoids[gid] = best;
}
