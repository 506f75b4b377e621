// The four-level map: a hash index per level over its sorted cells, a plane fit per stored
// cell, and the per-point query from the finest level to the coarsest with a fit cache for
// neighbourhoods around keys that hold no cell.

// One stored cell, 72 bytes.
struct MRCell {
  int key[3];
  uint scan;
  ulong count;
  float mean[3];
  float cov[9];
};

// The plane fitted to a cell's neighbourhood, 68 bytes.
struct MRFit {
  uint status;
  float mean[3];
  float normal[3];
  float tangent[6];
  float extent[2];
  float quality;
  float d;
};

// Parameters of mr_query, 108 bytes.
struct MRQueryParams {
  float lidar_to_imu_quat[4];
  float lidar_to_imu_pos[3];
  float _pad0;
  float pose_quat[4];
  float pose_trans[3];
  float _pad1;
  float resolution;
  uint table_cap;
  uint n;
  uint level_sizes[4];
  uint fitcache_cap;
  uint fitcache_gen;
  uint fitcache_epoch;
  uint _pad2;
};

// Parameters of the per-level kernels, 16 bytes.
struct MRCacheParams {
  uint n;
  float resolution;
  uint cap;
  uint _pad;
};

constant uint MR_EMPTY_SLOT = 0xffffffffu;
constant uint MR_FC_FREE = 0u;
constant uint MR_FC_WRITING = 1u;
constant uint MR_FC_GEN_BIAS = 2u;
constant uint MR_FC_PROBES = 16u;

constant uint MR_FIT_INSUFFICIENT = 0u;
constant uint MR_FIT_CONFLICTING = 1u;
constant uint MR_FIT_USABLE = 2u;

// floor(v / edge) as a cell index, saturating.
inline int mr_coordinate(float v, float edge) { return floor_to_cell(v / edge); }

inline int mr_neighbor(int c, int d) {
  if (d > 0 && c == 2147483647) return c;
  if (d < 0 && c == -2147483647 - 1) return c;
  return c + d;
}

inline uint mr_slot(int3 key, uint cap) { return hash_fn(hash_grid(key)) & (cap - 1u); }

inline bool mr_key_eq(device const MRCell& c, int3 key) {
  return c.key[0] == key.x && c.key[1] == key.y && c.key[2] == key.z;
}

// Index of the cell with this key, or MR_EMPTY_SLOT.
inline uint mr_find_cell(device const MRCell* cells, device const uint* table, uint cap, int3 key) {
  uint s = mr_slot(key, cap);
  for (uint probe = 0u; probe < cap; ++probe) {
    uint idx = table[s];
    if (idx == MR_EMPTY_SLOT) return MR_EMPTY_SLOT;
    if (mr_key_eq(cells[idx], key)) return idx;
    s = (s + 1u) & (cap - 1u);
  }
  return MR_EMPTY_SLOT;
}

// A pooled Gaussian in a thread.
struct MRGaussian {
  ulong count;
  float mean[3];
  float cov[9];
};

// Merges b into a, weighted by the point counts.
inline void mr_pool(thread MRGaussian& a, device const MRCell& b) {
  if (b.count == 0ul) return;
  if (a.count == 0ul) {
    a.count = b.count;
    for (int r = 0; r < 3; ++r) a.mean[r] = b.mean[r];
    for (int k = 0; k < 9; ++k) a.cov[k] = b.cov[k];
    return;
  }
  float na = float(a.count);
  float nb = float(b.count);
  float n = na + nb;
  float delta[3];
  for (int r = 0; r < 3; ++r) delta[r] = a.mean[r] - b.mean[r];
  float cross_w = na * nb / n;
  for (int r = 0; r < 3; ++r) a.mean[r] = (na * a.mean[r] + nb * b.mean[r]) / n;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      a.cov[3 * r + c] = (na * a.cov[3 * r + c] + nb * b.cov[3 * r + c] + delta[r] * delta[c] * cross_w) / n;
    }
  }
  a.count = n >= 18446744073709551616.0f ? 0xfffffffffffffffful : ulong(n);
}

// Unit eigenvector of cov for eigenvalue lambda, from the largest cross product of the rows of
// cov - lambda I; (0, 0, 1) when all of them vanish.
inline float3 mr_eigenvector(thread const float* cov, float lambda) {
  float3 r0 = float3(cov[0] - lambda, cov[1], cov[2]);
  float3 r1 = float3(cov[3], cov[4] - lambda, cov[5]);
  float3 r2 = float3(cov[6], cov[7], cov[8] - lambda);
  float3 v01 = cross(r0, r1);
  float3 v12 = cross(r1, r2);
  float3 v20 = cross(r2, r0);
  float m01 = dot(v01, v01);
  float m12 = dot(v12, v12);
  float m20 = dot(v20, v20);
  float3 v = (m01 > m12 && m01 > m20) ? v01 : (m12 > m20 ? v12 : v20);
  float len = sqrt(dot(v, v));
  if (len > 1e-9f) return v / len;
  return float3(0.0f, 0.0f, 1.0f);
}

inline MRFit mr_zero_fit() {
  MRFit f;
  f.status = MR_FIT_INSUFFICIENT;
  for (int k = 0; k < 3; ++k) {
    f.mean[k] = 0.0f;
    f.normal[k] = 0.0f;
  }
  for (int k = 0; k < 6; ++k) f.tangent[k] = 0.0f;
  f.extent[0] = 0.0f;
  f.extent[1] = 0.0f;
  f.quality = 0.0f;
  f.d = 0.0f;
  return f;
}

inline MRFit mr_fit(thread const MRGaussian& g, float r) {
  MRFit f = mr_zero_fit();
  if (g.count < 6ul) return f;
  f.status = MR_FIT_CONFLICTING;
  for (int k = 0; k < 9; ++k) {
    if (!isfinite(g.cov[k])) return f;
  }
  float cov[9];
  for (int k = 0; k < 9; ++k) cov[k] = g.cov[k];
  float3 l = symmetric_eigen_3x3(cov);
  float val[3] = {l.x, l.y, l.z};
  int idx[3] = {0, 1, 2};
  int t;
  if (val[idx[1]] < val[idx[0]]) {
    t = idx[0];
    idx[0] = idx[1];
    idx[1] = t;
  }
  if (val[idx[2]] < val[idx[0]]) {
    t = idx[0];
    idx[0] = idx[2];
    idx[2] = t;
  }
  if (val[idx[2]] < val[idx[1]]) {
    t = idx[1];
    idx[1] = idx[2];
    idx[2] = t;
  }
  float small = max(val[idx[0]], 0.0f);
  float middle = val[idx[1]];
  float large = val[idx[2]];
  if (!isfinite(middle) || !isfinite(large)) return f;
  if (middle < 1e-4f) {
    f.status = MR_FIT_INSUFFICIENT;
    return f;
  }
  float thick = 0.15f * r;
  if (small > thick * thick || small > 0.1f * middle) return f;
  f.status = MR_FIT_USABLE;
  float3 n = mr_eigenvector(cov, val[idx[0]]);
  float3 t0 = mr_eigenvector(cov, middle);
  t0 = t0 - n * dot(t0, n);
  float t0_len = sqrt(dot(t0, t0));
  if (t0_len > 1e-6f) {
    t0 = t0 / t0_len;
  } else {
    float ax = fabs(n.x), ay = fabs(n.y), az = fabs(n.z);
    float3 a = (ax <= ay && ax <= az) ? float3(1.0f, 0.0f, 0.0f)
                                      : (ay <= az ? float3(0.0f, 1.0f, 0.0f) : float3(0.0f, 0.0f, 1.0f));
    t0 = normalize(cross(n, a));
  }
  float3 t1 = cross(n, t0);
  for (int k = 0; k < 3; ++k) f.mean[k] = g.mean[k];
  f.normal[0] = n.x;
  f.normal[1] = n.y;
  f.normal[2] = n.z;
  f.tangent[0] = t0.x;
  f.tangent[1] = t0.y;
  f.tangent[2] = t0.z;
  f.tangent[3] = t1.x;
  f.tangent[4] = t1.y;
  f.tangent[5] = t1.z;
  f.extent[0] = 3.0f * sqrt(max(middle, 0.0f)) + 0.5f * r;
  f.extent[1] = 3.0f * sqrt(max(large, 0.0f)) + 0.5f * r;
  float q = 0.04f * r;
  f.quality = (small + q * q) * (1.0f / max(middle - small, 1e-6f) + 1.0f / max(large - small, 1e-6f));
  f.d = -(n.x * g.mean[0] + n.y * g.mean[1] + n.z * g.mean[2]);
  return f;
}

// The fit of the 27 cells around key (dx outermost, dz innermost), pooled in that order.
inline MRFit mr_neighborhood(device const MRCell* cells, device const uint* table, uint cap, uint n, int3 key,
                             float r) {
  MRGaussian g;
  g.count = 0ul;
  for (int k = 0; k < 3; ++k) g.mean[k] = 0.0f;
  for (int k = 0; k < 9; ++k) g.cov[k] = 0.0f;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      uint prev = MR_EMPTY_SLOT;
      for (int dz = -1; dz <= 1; ++dz) {
        int3 nk = int3(mr_neighbor(key.x, dx), mr_neighbor(key.y, dy), mr_neighbor(key.z, dz));
        uint idx;
        if (prev != MR_EMPTY_SLOT && prev + 1u < n && mr_key_eq(cells[prev + 1u], nk)) {
          idx = prev + 1u;
        } else {
          idx = mr_find_cell(cells, table, cap, nk);
        }
        prev = idx;
        if (idx != MR_EMPTY_SLOT) mr_pool(g, cells[idx]);
      }
    }
  }
  return mr_fit(g, r);
}

kernel void mr_table_init(device uint* table [[buffer(0)]], constant MRCacheParams& params [[buffer(1)]],
                          uint gid [[thread_position_in_grid]]) {
  if (gid >= params.cap) return;
  table[gid] = MR_EMPTY_SLOT;
}

// Thread i enters cell i. A weak compare-exchange may fail without cause: a slot still seen
// empty is tried again, so no cell ends up behind an empty slot.
kernel void mr_table_build(device atomic_uint* table [[buffer(0)]], device const MRCell* cells [[buffer(1)]],
                           constant MRCacheParams& params [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  if (gid >= params.n) return;
  int3 key = int3(cells[gid].key[0], cells[gid].key[1], cells[gid].key[2]);
  uint s = mr_slot(key, params.cap);
  uint probe = 0u;
  while (probe < params.cap) {
    uint expected = MR_EMPTY_SLOT;
    if (atomic_compare_exchange_weak_explicit(&table[s], &expected, gid, memory_order_relaxed, memory_order_relaxed)) {
      return;
    }
    if (expected == MR_EMPTY_SLOT) continue;
    s = (s + 1u) & (params.cap - 1u);
    ++probe;
  }
}

kernel void mr_cache_fits(device const MRCell* cells [[buffer(0)]], device MRFit* fits [[buffer(1)]],
                          device const uint* table [[buffer(2)]], constant MRCacheParams& params [[buffer(3)]],
                          uint gid [[thread_position_in_grid]]) {
  if (gid >= params.n) return;
  int3 key = int3(cells[gid].key[0], cells[gid].key[1], cells[gid].key[2]);
  fits[gid] = mr_neighborhood(cells, table, params.cap, params.n, key, params.resolution);
}

inline uint mr_fc_slot(int3 key, uint level, uint cap) {
  return (hash_fn(hash_grid(key)) * 2654435761u + level * 2246822519u) & (cap - 1u);
}

inline bool mr_fc_key_eq(device const int* keys, uint slot, uint level, int3 key) {
  return keys[4u * slot] == int(level) && keys[4u * slot + 1u] == key.x && keys[4u * slot + 2u] == key.y &&
         keys[4u * slot + 3u] == key.z;
}

// The fit around a key without a stored cell: from the cache when a query of an earlier
// generation since the last insertion computed it, else computed and offered to the cache.
inline MRFit mr_cached_neighborhood(device const MRCell* cells, device const uint* table, uint n, int3 key, uint level,
                                    device atomic_uint* fc_flags, device int* fc_keys, device MRFit* fc_fits,
                                    constant MRQueryParams& params) {
  uint cap = params.fitcache_cap;
  uint s = mr_fc_slot(key, level, cap);
  uint free_slot = MR_EMPTY_SLOT;
  for (uint probe = 0u; probe < MR_FC_PROBES; ++probe) {
    uint flag = atomic_load_explicit(&fc_flags[s], memory_order_relaxed);
    if (flag == MR_FC_FREE) {
      if (free_slot == MR_EMPTY_SLOT) free_slot = s;
      break;
    }
    if (flag != MR_FC_WRITING) {
      uint g = flag - MR_FC_GEN_BIAS;
      if (g < params.fitcache_epoch) {
        if (free_slot == MR_EMPTY_SLOT) free_slot = s;
      } else if (g < params.fitcache_gen && mr_fc_key_eq(fc_keys, s, level, key)) {
        return fc_fits[s];
      }
    }
    s = (s + 1u) & (cap - 1u);
  }
  MRFit fit = mr_neighborhood(cells, table, params.table_cap, n, key, params.resolution);
  if (free_slot != MR_EMPTY_SLOT) {
    uint seen = atomic_load_explicit(&fc_flags[free_slot], memory_order_relaxed);
    bool claimable = seen == MR_FC_FREE || (seen != MR_FC_WRITING && seen - MR_FC_GEN_BIAS < params.fitcache_epoch);
    // A weak compare-exchange may fail without cause: tried again while the flag is unchanged.
    bool claimed = false;
    uint expected = seen;
    while (claimable && !claimed) {
      claimed = atomic_compare_exchange_weak_explicit(&fc_flags[free_slot], &expected, MR_FC_WRITING,
                                                      memory_order_relaxed, memory_order_relaxed);
      if (expected != seen) break;
    }
    if (claimed) {
      fc_keys[4u * free_slot] = int(level);
      fc_keys[4u * free_slot + 1u] = key.x;
      fc_keys[4u * free_slot + 2u] = key.y;
      fc_keys[4u * free_slot + 3u] = key.z;
      fc_fits[free_slot] = fit;
      atomic_store_explicit(&fc_flags[free_slot], params.fitcache_gen + MR_FC_GEN_BIAS, memory_order_relaxed);
    }
  }
  return fit;
}

// Thread i: the plane of point i selected from the finest level to the coarsest, or eight
// zeros when it has none.
kernel void mr_query(device const Point* cloud [[buffer(0)]], device const MRCell* cells0 [[buffer(1)]],
                     device const MRCell* cells1 [[buffer(2)]], device const MRCell* cells2 [[buffer(3)]],
                     device const MRCell* cells3 [[buffer(4)]], device const MRFit* fits0 [[buffer(5)]],
                     device const MRFit* fits1 [[buffer(6)]], device const MRFit* fits2 [[buffer(7)]],
                     device const MRFit* fits3 [[buffer(8)]], device const uint* table0 [[buffer(9)]],
                     device const uint* table1 [[buffer(10)]], device const uint* table2 [[buffer(11)]],
                     device const uint* table3 [[buffer(12)]], device atomic_uint* fc_flags [[buffer(13)]],
                     device int* fc_keys [[buffer(14)]], device MRFit* fc_fits [[buffer(15)]],
                     device PointNormal* out [[buffer(16)]], constant MRQueryParams& params [[buffer(17)]],
                     uint gid [[thread_position_in_grid]]) {
  if (gid >= params.n) return;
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
  float3 t_pose = float3(params.pose_trans[0], params.pose_trans[1], params.pose_trans[2]);
  float3 w = iso_transform(q_pose, t_pose, iso_transform(q_ext, t_ext, p));
  if (!isfinite(w.x) || !isfinite(w.y) || !isfinite(w.z)) return;

  float r = params.resolution;
  bool selected = false;
  MRFit s = mr_zero_fit();
  for (uint l = 0u; l < 4u; ++l) {
    if (params.level_sizes[l] == 0u) continue;
    device const MRCell* cells = l == 0u ? cells0 : (l == 1u ? cells1 : (l == 2u ? cells2 : cells3));
    device const MRFit* fits = l == 0u ? fits0 : (l == 1u ? fits1 : (l == 2u ? fits2 : fits3));
    device const uint* table = l == 0u ? table0 : (l == 1u ? table1 : (l == 2u ? table2 : table3));
    float edge = r * 0.5f * float(1u << l);
    int3 key = int3(mr_coordinate(w.x, edge), mr_coordinate(w.y, edge), mr_coordinate(w.z, edge));
    uint idx = mr_find_cell(cells, table, params.table_cap, key);
    MRFit f;
    if (idx != MR_EMPTY_SLOT) {
      f = fits[idx];
    } else {
      f = mr_cached_neighborhood(cells, table, params.level_sizes[l], key, l, fc_flags, fc_keys, fc_fits, params);
    }
    if (f.status == MR_FIT_INSUFFICIENT) continue;
    if (f.status == MR_FIT_CONFLICTING) break;
    float3 fm = float3(f.mean[0], f.mean[1], f.mean[2]);
    float3 delta = w - fm;
    float3 t0 = float3(f.tangent[0], f.tangent[1], f.tangent[2]);
    float3 t1 = float3(f.tangent[3], f.tangent[4], f.tangent[5]);
    if (fabs(dot(delta, t0)) > f.extent[0] || fabs(dot(delta, t1)) > f.extent[1]) continue;
    if (!selected) {
      s = f;
      selected = true;
      continue;
    }
    float3 ns = float3(s.normal[0], s.normal[1], s.normal[2]);
    float3 nf = float3(f.normal[0], f.normal[1], f.normal[2]);
    float3 sm = float3(s.mean[0], s.mean[1], s.mean[2]);
    float cosine = min(fabs(dot(ns, nf)), 1.0f);
    if (!(cosine >= 0.98f && 1.0f - cosine * cosine <= s.quality + f.quality)) break;
    if (fabs(dot(ns, fm - sm)) > 0.15f * r || fabs(dot(nf, fm - sm)) > 0.15f * r) break;
    if (f.quality < s.quality) s = f;
  }
  if (!selected) return;
  float3 n = float3(s.normal[0], s.normal[1], s.normal[2]);
  float dist = dot(n, w) + s.d;
  float score = 1.0f - 0.9f * fabs(dist) / sqrt(sqrt(max(dot(p, p), 1e-9f)));
  if (!(score > 0.9f)) return;

  PointNormal hit;
  hit.x = c.x;
  hit.y = c.y;
  hit.z = c.z;
  hit.intensity = s.d;
  hit.nx = n.x;
  hit.ny = n.y;
  hit.nz = n.z;
  hit._pad = 0.0f;
  out[gid] = hit;
}
