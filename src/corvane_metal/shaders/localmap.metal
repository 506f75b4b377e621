// The single-resolution voxel map: a scan's points keyed by voxel, sorted, grouped into runs of
// one voxel each, given a slot, and merged into it; then the eviction scores of a full map.

// Per-insertion parameters of slot assignment: the pass (0: existing voxels and free slots, 1:
// evicted slots) and the stamp that marks the slots this insertion has claimed.
struct AssignParams {
  uint phase;
  uint stamp;
};

// Counters shared by the kernels of one insertion.
constant uint COUNTER_RUNS = 0u;
constant uint COUNTER_ADD = 1u;
constant uint COUNTER_LRU = 2u;
constant uint COUNTER_UPDATES = 3u;
constant uint COUNTER_INSERTS = 4u;
constant uint COUNTER_DROPPED = 5u;

inline float4 params_quat(constant BuildVoxelsParams& params) {
  return float4(params.pose_quat[0], params.pose_quat[1], params.pose_quat[2], params.pose_quat[3]);
}

inline float3 params_trans(constant BuildVoxelsParams& params) {
  return float3(params.pose_trans[0], params.pose_trans[1], params.pose_trans[2]);
}

inline bool finite_point(float3 p) { return isfinite(p.x) && isfinite(p.y) && isfinite(p.z); }

// Thread i: the voxel key of point i in the world; a point that is not finite gets EMPTY_KEY
// and so stays out of the map.
kernel void calculate_keys(device const Point* cloud [[buffer(0)]],
                           device int* sorted_keys [[buffer(1)]],
                           device uint* sorted_indices [[buffer(2)]],
                           constant BuildVoxelsParams& params [[buffer(3)]],
                           uint gid [[thread_position_in_grid]]) {
  if (gid >= params.n_points) return;
  Point c = cloud[gid];
  float3 p = iso_transform(params_quat(params), params_trans(params), float3(c.x, c.y, c.z));
  sorted_keys[gid] = finite_point(p) ? hash_grid(grid_pos(params.resolution, p)) : EMPTY_KEY;
  sorted_indices[gid] = gid;
}

// Thread i: point sorted_indices[i], moved to the world.
kernel void reorder_points(device const Point* cloud [[buffer(0)]],
                           device Point* sorted_points [[buffer(1)]],
                           device const uint* sorted_indices [[buffer(2)]],
                           constant BuildVoxelsParams& params [[buffer(3)]],
                           uint gid [[thread_position_in_grid]]) {
  if (gid >= params.n_points) return;
  Point c = cloud[sorted_indices[gid]];
  float3 p = iso_transform(params_quat(params), params_trans(params), float3(c.x, c.y, c.z));
  Point out = c;
  out.x = p.x;
  out.y = p.y;
  out.z = p.z;
  sorted_points[gid] = out;
}

// Thread i at the start of a run of equal keys records the run; runs land in the order the
// threads reach the counter.
kernel void rle(device const int* sorted_keys [[buffer(0)]],
                device int* unique_keys [[buffer(1)]],
                device uint* run_starts [[buffer(2)]],
                device uint* run_ends [[buffer(3)]],
                device atomic_uint* counters [[buffer(4)]],
                constant BuildVoxelsParams& params [[buffer(5)]],
                uint gid [[thread_position_in_grid]]) {
  uint n = params.n_points;
  if (gid >= n) return;
  int k = sorted_keys[gid];
  if (k == EMPTY_KEY) return;
  if (gid > 0u && sorted_keys[gid - 1u] == k) return;
  uint left = gid;
  uint right = n;
  while (left < right) {
    uint mid = left + (right - left) / 2u;
    if (sorted_keys[mid] <= k) {
      left = mid + 1u;
    } else {
      right = mid;
    }
  }
  uint slot = atomic_fetch_add_explicit(&counters[COUNTER_RUNS], 1u, memory_order_relaxed);
  run_starts[slot] = gid;
  run_ends[slot] = left;
  unique_keys[slot] = k;
}

// Slot assignment in two passes with a barrier between them.
// Pass 0 (thread i for run i): a stored key keeps its slot and claims it with the insertion's
// stamp; a new key is noted at its run's start position in run_at (run index + 1).
// Pass 1 (one thread): the new keys in key order take the next free slot while there is one,
// then slots in eviction order, passing over the slots claimed in pass 0, so that a voxel the
// scan updates is never evicted by it and no slot is handed out twice. When the order is used up
// the rest are dropped (target NOT_FOUND). The result depends only on the keys, never on the
// order in which threads run.
kernel void assign_indices(device const int* unique_keys [[buffer(0)]],
                           device atomic_int* table_keys [[buffer(1)]],
                           device const uint* table_vals [[buffer(2)]],
                           device int* dist_keys [[buffer(3)]],
                           device const uint* lru_mapping [[buffer(4)]],
                           device uint* target_indices [[buffer(5)]],
                           device uint* update_flags [[buffer(6)]],
                           device atomic_uint* counters [[buffer(7)]],
                           constant BuildVoxelsParams& params [[buffer(8)]],
                           device uint* slot_claims [[buffer(9)]],
                           constant AssignParams& assign [[buffer(10)]],
                           device uint* run_at [[buffer(11)]],
                           device const uint* run_starts [[buffer(12)]],
                           uint gid [[thread_position_in_grid]]) {
  uint runs = atomic_load_explicit(&counters[COUNTER_RUNS], memory_order_relaxed);
  if (assign.phase == 0u) {
    if (gid >= runs) return;
    int k = unique_keys[gid];
    target_indices[gid] = NOT_FOUND;
    update_flags[gid] = 0u;
    if (k == EMPTY_KEY) return;
    uint s = hashmap_lookup_atomic(table_keys, table_vals, params.table_cap, k);
    if (s != NOT_FOUND) {
      target_indices[gid] = s;
      update_flags[gid] = 1u;
      slot_claims[s] = assign.stamp;
      atomic_fetch_add_explicit(&counters[COUNTER_UPDATES], 1u, memory_order_relaxed);
      return;
    }
    atomic_fetch_add_explicit(&counters[COUNTER_INSERTS], 1u, memory_order_relaxed);
    run_at[run_starts[gid]] = gid + 1u;
    return;
  }
  if (gid != 0u) return;
  uint add = atomic_load_explicit(&counters[COUNTER_ADD], memory_order_relaxed);
  uint lru = atomic_load_explicit(&counters[COUNTER_LRU], memory_order_relaxed);
  uint dropped = 0u;
  for (uint pos = 0u; pos < params.n_points; ++pos) {
    uint v = run_at[pos];
    if (v == 0u) continue;
    uint r = v - 1u;
    uint s = NOT_FOUND;
    if (add < params.dist_cap) {
      s = add;
      add += 1u;
    } else {
      while (lru < params.dist_cap) {
        uint candidate = lru_mapping[lru];
        lru += 1u;
        if (slot_claims[candidate] != assign.stamp) {
          s = candidate;
          break;
        }
      }
    }
    if (s == NOT_FOUND) {
      dropped += 1u;
      continue;
    }
    slot_claims[s] = assign.stamp;
    target_indices[r] = s;
    dist_keys[s] = unique_keys[r];
  }
  atomic_store_explicit(&counters[COUNTER_ADD], add, memory_order_relaxed);
  atomic_store_explicit(&counters[COUNTER_LRU], lru, memory_order_relaxed);
  atomic_store_explicit(&counters[COUNTER_DROPPED], dropped, memory_order_relaxed);
}

// The Cholesky factor of cov, or where it fails the part filled so far with the square roots of
// the eigenvalues on its diagonal.
inline void voxel_transform(thread const float* cov, thread float* transform) {
  if (cholesky_3x3(cov, transform)) return;
  float3 l = symmetric_eigen_3x3(cov);
  transform[0] = sqrt(max(0.0f, l.x));
  transform[4] = sqrt(max(0.0f, l.y));
  transform[8] = sqrt(max(0.0f, l.z));
}

// Thread i merges run i into its slot: a new voxel, or the stored one blended towards the
// scan's Gaussian by how well the two agree.
kernel void build_voxels(device const Point* sorted_points [[buffer(0)]],
                         device const uint* sorted_indices [[buffer(1)]],
                         device const uint* run_starts [[buffer(2)]],
                         device const uint* run_ends [[buffer(3)]],
                         device const int* unique_keys [[buffer(4)]],
                         device const uint* target_indices [[buffer(5)]],
                         device const uint* update_flags [[buffer(6)]],
                         device VoxelDistribution* dists [[buffer(7)]],
                         device atomic_uint* counters [[buffer(8)]],
                         constant BuildVoxelsParams& params [[buffer(9)]],
                         uint gid [[thread_position_in_grid]]) {
  if (gid >= atomic_load_explicit(&counters[COUNTER_RUNS], memory_order_relaxed)) return;
  int k = unique_keys[gid];
  uint start = run_starts[gid];
  uint end = run_ends[gid];
  uint b = target_indices[gid];
  if (end <= start || k == EMPTY_KEY || b == NOT_FOUND) return;
  uint c = end - start;
  float fc = float(c);

  float3 sum = float3(0.0f);
  for (uint j = start; j < end; ++j) sum += float3(sorted_points[j].x, sorted_points[j].y, sorted_points[j].z);
  float3 m = sum / fc;
  float sxx = 0.0f, sxy = 0.0f, sxz = 0.0f, syy = 0.0f, syz = 0.0f, szz = 0.0f;
  for (uint j = start; j < end; ++j) {
    float3 e = float3(sorted_points[j].x, sorted_points[j].y, sorted_points[j].z) - m;
    sxx += e.x * e.x;
    sxy += e.x * e.y;
    sxz += e.x * e.z;
    syy += e.y * e.y;
    syz += e.y * e.z;
    szz += e.z * e.z;
  }
  float cs[9] = {sxx / fc, sxy / fc, sxz / fc, sxy / fc, syy / fc, syz / fc, sxz / fc, syz / fc, szz / fc};
  float ms[3] = {m.x, m.y, m.z};

  VoxelDistribution d;
  if (update_flags[gid] != 0u) {
    d = dists[b];
    d.last_scan = params.scan_number;
    float delta[3] = {d.mean[0] - ms[0], d.mean[1] - ms[1], d.mean[2] - ms[2]};
    float decay = max(1.0f, log(float(d.point_count)));
    float s_eff = params.sensitivity / decay;
    float r[9];
    for (int q = 0; q < 9; ++q) r[q] = d.cov[q];
    regularize_cov(r);
    float l[9];
    float3 dv = float3(delta[0], delta[1], delta[2]);
    float m2 = cholesky_3x3(r, l) ? mahalanobis_sq(dv, l) : dot(dv, dv);
    float alpha = exp(-m2 / (2.0f * s_eff));
    if (alpha >= 1e-5f) {
      for (int q = 0; q < 3; ++q) d.mean[q] = d.mean[q] * (1.0f - alpha) + ms[q] * alpha;
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
          int q = 3 * row + col;
          d.cov[q] = d.cov[q] * (1.0f - alpha) + cs[q] * alpha + delta[row] * delta[col] * alpha * (1.0f - alpha);
        }
      }
      float cov[9];
      for (int q = 0; q < 9; ++q) cov[q] = d.cov[q];
      float t[9];
      voxel_transform(cov, t);
      for (int q = 0; q < 9; ++q) d.transform[q] = t[q];
      d.point_count = d.point_count > 0xFFFFFFFFu - c ? 0xFFFFFFFFu : d.point_count + c;
    }
  } else {
    d.lock_flag = 0;
    d.point_count = c;
    for (int q = 0; q < 3; ++q) d.mean[q] = ms[q];
    for (int q = 0; q < 9; ++q) d.cov[q] = cs[q];
    d.last_scan = params.scan_number;
    float t[9];
    voxel_transform(cs, t);
    for (int q = 0; q < 9; ++q) d.transform[q] = t[q];
  }
  dists[b] = d;
}

// Thread j: the eviction key of slot j, 0 for an empty slot, else 2^30 plus the scaled points
// per scan since its last refresh. A voxel refreshed by a later scan than the current one counts
// as refreshed now.
kernel void lru_score(device const VoxelDistribution* dists [[buffer(0)]],
                      device uint* lru_keys [[buffer(1)]],
                      device uint* lru_mapping [[buffer(2)]],
                      constant BuildVoxelsParams& params [[buffer(3)]],
                      uint gid [[thread_position_in_grid]]) {
  if (gid >= params.dist_cap) return;
  uint c = dists[gid].point_count;
  uint last = dists[gid].last_scan;
  uint age = params.scan_number >= last ? params.scan_number - last : 0u;
  uint key = 0u;
  if (c != 0u) {
    float scaled = float(c) / (float(age) + 1.0f) * 1000.0f;
    uint capped = scaled < 1073741823.0f ? uint(scaled) : 1073741823u;
    key = 1073741824u + capped;
  }
  lru_keys[gid] = key;
  lru_mapping[gid] = gid;
}
