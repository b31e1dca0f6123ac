/* The floor for bench/graph_bench.py: a plain breadth-first search over a
 * compressed-row adjacency, and the counting sort that builds one.
 *
 * Compiled by the benchmark with `cc -O2 -shared -fPIC` and called through
 * ctypes on NumPy arrays. Node ids are 0..n-1, edges are 32-bit. */
#include <stdint.h>
#include <string.h>

/* Breadth-first from `seeds` (distinct), following the rows of (offsets,
 * targets), min_hops (0 or 1) to max_hops edges. A node is a result once, the
 * first time it is reached within the hop range; a seed is a result at depth 0
 * only when min_hops is 0, else when an edge reaches it. Stops at max_results
 * results (0: no cap): counted when a node is first reached, or, with
 * at_dequeue, when it is taken from the queue (a seed reached again is still
 * counted when reached). `stamp` (n words) must hold values below 2 * epoch;
 * nothing is cleared between calls. Writes the results to `out` (room for
 * max_results, or n when uncapped) and stats[0..2] = admitted nodes, edges
 * examined, results; returns the results. */
int64_t floor_bfs(const uint32_t *offsets, const uint32_t *targets, const uint32_t *seeds,
                  int64_t seed_count, int64_t min_hops, int64_t max_hops, int64_t max_results,
                  int64_t at_dequeue, uint32_t *stamp, uint32_t epoch, uint32_t *queue,
                  uint32_t *out, int64_t *stats) {
  const uint32_t seen = 2 * epoch, result = 2 * epoch + 1;
  int64_t head = 0, tail = 0, results = 0, edges = 0, depth = 0, level_end;
  if (max_results <= 0) max_results = INT64_MAX;
  for (int64_t i = 0; i < seed_count; ++i) {
    const uint32_t s = seeds[i];
    stamp[s] = min_hops == 0 ? result : seen;
    queue[tail++] = s;
    if (min_hops == 0 && !at_dequeue) {
      out[results++] = s;
      if (results >= max_results) goto done;
    }
  }
  level_end = tail;
  while (head < tail) {
    if (head == level_end) {
      ++depth;
      level_end = tail;
    }
    const uint32_t u = queue[head++];
    if (at_dequeue && depth >= min_hops) {
      out[results++] = u;
      if (results >= max_results) goto done;
    }
    if (depth >= max_hops) {
      if (!at_dequeue) break; /* the rest are this deep too: nothing left to do */
      continue;
    }
    for (uint32_t e = offsets[u], end = offsets[u + 1]; e < end; ++e) {
      const uint32_t v = targets[e];
      ++edges;
      if (stamp[v] >= seen) {
        if (stamp[v] == result) continue;
        stamp[v] = result; /* a seed reached again by an edge */
        out[results++] = v;
        if (results >= max_results) goto done;
        continue;
      }
      stamp[v] = result;
      queue[tail++] = v;
      if (!at_dequeue) {
        out[results++] = v;
        if (results >= max_results) goto done;
      }
    }
  }
done:
  stats[0] = tail;
  stats[1] = edges;
  stats[2] = results;
  return results;
}

/* Compressed rows of `m` edges (src[i] -> dst[i]) over n nodes, both ways:
 * out_offsets/out_targets by source and in_offsets/in_targets by target, each
 * row in edge order. Offsets have n + 1 entries. */
void floor_build_csr(int64_t n, int64_t m, const uint32_t *src, const uint32_t *dst,
                     uint32_t *out_offsets, uint32_t *out_targets, uint32_t *in_offsets,
                     uint32_t *in_targets) {
  memset(out_offsets, 0, (size_t)(n + 1) * sizeof(uint32_t));
  memset(in_offsets, 0, (size_t)(n + 1) * sizeof(uint32_t));
  for (int64_t i = 0; i < m; ++i) {
    ++out_offsets[src[i] + 1];
    ++in_offsets[dst[i] + 1];
  }
  for (int64_t v = 0; v < n; ++v) {
    out_offsets[v + 1] += out_offsets[v];
    in_offsets[v + 1] += in_offsets[v];
  }
  for (int64_t i = 0; i < m; ++i) {
    out_targets[out_offsets[src[i]]++] = dst[i];
    in_targets[in_offsets[dst[i]]++] = src[i];
  }
  /* The scatter moved each offset to the end of its row; shift back. */
  for (int64_t v = n; v > 0; --v) {
    out_offsets[v] = out_offsets[v - 1];
    in_offsets[v] = in_offsets[v - 1];
  }
  out_offsets[0] = 0;
  in_offsets[0] = 0;
}
