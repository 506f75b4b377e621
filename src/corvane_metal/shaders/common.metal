// Records shared with the host, constants and math helpers used by every kernel.
//
// This text is compiled as Metal Shading Language on Apple devices and as C++ for the
// emulated device. Rules that keep both readings equal: records are built from scalars and
// scalar arrays only; functions never differ only by address space; wrapping arithmetic is
// done in unsigned types; float-to-int conversions are clamped first.
#include <metal_stdlib>
#include <metal_atomic>
using namespace metal;

// One preprocessed point, 20 bytes.
struct Point {
  float x;
  float y;
  float z;
  float i;
  float t;
};

// A point with the normal of its plane, 32 bytes.
struct PointNormal {
  float x;
  float y;
  float z;
  float intensity;
  float nx;
  float ny;
  float nz;
  float _pad;
};

// One voxel slot, 96 bytes; point_count 0 marks an empty slot.
struct VoxelDistribution {
  int lock_flag;
  float transform[9];
  uint point_count;
  float mean[3];
  float cov[9];
  uint last_scan;
};

// Parameters of the single-resolution map's kernels, 64 bytes.
struct BuildVoxelsParams {
  float pose_quat[4];
  float pose_trans[3];
  float _pad0;
  float resolution;
  uint scan_number;
  float sensitivity;
  float min_dist;
  uint unique_key_count;
  uint table_cap;
  uint dist_cap;
  uint n_points;
};

// A free hash-table slot; no voxel with this key is ever stored.
constant int EMPTY_KEY = -2147483647 - 1;
// A lookup that found nothing.
constant uint NOT_FOUND = 0xFFFFFFFFu;

// q = (x, y, z, w).
inline float3 quat_rotate(float4 q, float3 v) {
  float3 u = float3(q.x, q.y, q.z);
  float3 t = 2.0f * cross(u, v);
  return v + q.w * t + cross(u, t);
}

inline float3 iso_transform(float4 q, float3 t, float3 p) { return quat_rotate(q, p) + t; }

// floor(v) as a cell index, saturating at the int limits; NaN gives 0.
inline int floor_to_cell(float v) {
  float f = floor(v);
  if (isnan(f)) return 0;
  if (f >= 2147483648.0f) return 2147483647;
  if (f < -2147483648.0f) return -2147483647 - 1;
  return int(f);
}

inline int3 grid_pos(float resolution, float3 p) {
  float inv = 1.0f / resolution;
  return int3(floor_to_cell(p.x * inv), floor_to_cell(p.y * inv), floor_to_cell(p.z * inv));
}

// The voxel key: x*73856093 + y*471943 + z*83492791, wrapping.
inline int hash_grid(int3 c) {
  uint h = as_type<uint>(c.x) * 73856093u + as_type<uint>(c.y) * 471943u + as_type<uint>(c.z) * 83492791u;
  return as_type<int>(h);
}

// The 32-bit MurmurHash3 finaliser.
inline uint hash_fn(int key) {
  uint h = as_type<uint>(key);
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Lower factor L (row-major, upper part zero) with L*L^T = A, reading A's lower triangle.
// On failure L holds the columns filled so far.
inline bool cholesky_3x3(thread const float* A, thread float* L) {
  for (int k = 0; k < 9; ++k) L[k] = 0.0f;
  if (!(A[0] > 0.0f)) return false;
  L[0] = sqrt(A[0]);
  L[3] = A[3] / L[0];
  L[6] = A[6] / L[0];
  float s = A[4] - L[3] * L[3];
  if (!(s > 0.0f)) return false;
  L[4] = sqrt(s);
  L[7] = (A[7] - L[6] * L[3]) / L[4];
  s = A[8] - (L[6] * L[6] + L[7] * L[7]);
  if (!(s > 0.0f)) return false;
  L[8] = sqrt(s);
  return true;
}

inline bool cholesky_3x3_device(device const float* A, thread float* L) {
  float a[9];
  for (int k = 0; k < 9; ++k) a[k] = A[k];
  return cholesky_3x3(a, L);
}

// x with L*L^T*x = b.
inline float3 cholesky_solve_3x3(thread const float* L, float3 b) {
  float3 y;
  y.x = b.x / L[0];
  y.y = (b.y - L[3] * y.x) / L[4];
  y.z = (b.z - L[6] * y.x - L[7] * y.y) / L[8];
  float3 x;
  x.z = y.z / L[8];
  x.y = (y.y - L[7] * x.z) / L[4];
  x.x = (y.x - L[3] * x.y - L[6] * x.z) / L[0];
  return x;
}

inline float mahalanobis_sq(float3 d, thread const float* L) { return dot(d, cholesky_solve_3x3(L, d)); }

inline void regularize_cov(thread float* cov) {
  cov[0] += 1e-6f;
  cov[4] += 1e-6f;
  cov[8] += 1e-6f;
}

// Eigenvalues of a symmetric 3x3 matrix (row-major), unordered, by the trigonometric method.
inline float3 symmetric_eigen_3x3(thread const float* A) {
  float a00 = A[0], a01 = A[1], a02 = A[2], a11 = A[4], a12 = A[5], a22 = A[8];
  float trace = a00 + a11 + a22;
  float c2 = (a00 * a11 + a00 * a22 + a11 * a22) - (a01 * a01 + a02 * a02 + a12 * a12);
  float det = a00 * (a11 * a22 - a12 * a12) - a01 * (a01 * a22 - a12 * a02) + a02 * (a01 * a12 - a11 * a02);
  float p = -trace;
  float q = c2;
  float r = -det;
  float a = (3.0f * q - p * p) / 3.0f;
  float b = (2.0f * (p * p * p) - 9.0f * p * q + 27.0f * r) / 27.0f;
  // a <= 0 in exact arithmetic; rounding may leave it slightly positive.
  float neg_a = max(-a, 0.0f);
  float angle = 0.0f;
  if (a != 0.0f) {
    float arg = (-b / 2.0f) / sqrt(neg_a * neg_a * neg_a / 27.0f);
    angle = acos(clamp(arg, -1.0f, 1.0f));
  }
  float s = 2.0f * sqrt(neg_a / 3.0f);
  float e = p / 3.0f;
  float two_pi = 6.28318530718f;
  return float3(s * cos(angle / 3.0f) - e, s * cos((angle + two_pi) / 3.0f) - e,
                s * cos((angle + 2.0f * two_pi) / 3.0f) - e);
}

// Slot of key in the table, or NOT_FOUND. Probing ends at a free slot; the table is never
// more than half full.
inline uint hashmap_lookup(device const int* table_keys, device const uint* table_vals, uint table_cap, int key) {
  if (key == EMPTY_KEY) return NOT_FOUND;
  uint s = hash_fn(key) & (table_cap - 1u);
  for (uint probe = 0u; probe < table_cap; ++probe) {
    int k = table_keys[s];
    if (k == key) return table_vals[s];
    if (k == EMPTY_KEY) return NOT_FOUND;
    s = (s + 1u) & (table_cap - 1u);
  }
  return NOT_FOUND;
}

// The same for kernels that bind the keys as atomics.
inline uint hashmap_lookup_atomic(device atomic_int* table_keys, device const uint* table_vals, uint table_cap,
                                  int key) {
  if (key == EMPTY_KEY) return NOT_FOUND;
  uint s = hash_fn(key) & (table_cap - 1u);
  for (uint probe = 0u; probe < table_cap; ++probe) {
    int k = atomic_load_explicit(&table_keys[s], memory_order_relaxed);
    if (k == key) return table_vals[s];
    if (k == EMPTY_KEY) return NOT_FOUND;
    s = (s + 1u) & (table_cap - 1u);
  }
  return NOT_FOUND;
}

// Plane-query neighbourhoods: the cell, its 6 faces, 12 edges, then 8 corners (the CPU
// map's order; pooling depends on it).
constant uint NEARBY6 = 6u;
constant uint NEARBY18 = 18u;
constant uint NEARBY26 = 26u;

constant int NEIGHBOR_OFFSETS[27][3] = {
    {0, 0, 0},   {-1, 0, 0},  {1, 0, 0},   {0, 1, 0},  {0, -1, 0},  {0, 0, -1},  {0, 0, 1},
    {1, 1, 0},   {-1, 1, 0},  {1, -1, 0},  {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},  {1, 0, -1},
    {-1, 0, -1}, {0, 1, 1},   {0, -1, 1},  {0, 1, -1}, {0, -1, -1}, {1, 1, 1},   {-1, 1, 1},
    {1, -1, 1},  {1, 1, -1},  {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1}};

// Writes the cells around g in pooling order and returns their count (7, 19 or 27).
inline uint neighbor_cells(uint nbtype, int3 g, thread int3* cells) {
  uint count = nbtype == NEARBY6 ? 7u : (nbtype == NEARBY18 ? 19u : 27u);
  for (uint k = 0u; k < count; ++k) {
    cells[k] = g + int3(NEIGHBOR_OFFSETS[k][0], NEIGHBOR_OFFSETS[k][1], NEIGHBOR_OFFSETS[k][2]);
  }
  return count;
}

// A pooled Gaussian being accumulated in a thread.
struct GaussianAccumulator {
  uint count;
  float mean[3];
  float cov[9];
};

// Merges a voxel into the accumulator, weighted by the point counts.
inline void pool_dist(thread GaussianAccumulator& acc, device const VoxelDistribution& other) {
  if (other.point_count == 0u) return;
  if (acc.count == 0u) {
    acc.count = other.point_count;
    for (int r = 0; r < 3; ++r) acc.mean[r] = other.mean[r];
    for (int k = 0; k < 9; ++k) acc.cov[k] = other.cov[k];
    return;
  }
  float n1 = float(acc.count);
  float n2 = float(other.point_count);
  float n = n1 + n2;
  float delta[3];
  for (int r = 0; r < 3; ++r) delta[r] = acc.mean[r] - other.mean[r];
  float w = n1 * n2 / n;
  for (int r = 0; r < 3; ++r) acc.mean[r] = (n1 * acc.mean[r] + n2 * other.mean[r]) / n;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      acc.cov[3 * r + c] = (n1 * acc.cov[3 * r + c] + n2 * other.cov[3 * r + c] + delta[r] * delta[c] * w) / n;
    }
  }
  acc.count = n >= 4294967296.0f ? 0xFFFFFFFFu : uint(n);
}
