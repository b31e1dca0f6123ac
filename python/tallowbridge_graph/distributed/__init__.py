"""A sharded index on Ray: the ``Index`` API over several Ray actors.

``ShardedIndex`` spreads documents over shards, each a Ray actor that owns one
native ``Index``. A document goes to the shard chosen by a stable hash of its
id (BLAKE2b of the UTF-8 bytes, not Python's salted ``hash``), so adding a
document id again replaces it on the shard that holds it. Searches ask every
shard and merge, and return what one ``Index`` holding the same documents
returns (documents, texts, metadata, scores, order), with two differences:

* ``chunk_id`` is a pair ``(shard, chunk id in that shard)``, the global
  identity of a chunk;
* exactly tied scores are ordered by document id (Unicode code points, which
  is UTF-8 byte order), then by the chunk's position in its document, rather
  than by the smaller chunk id; the order does not depend on the shard count.

How each search stays exact:

* vector search: every shard returns its best ``limit`` hits together with
  every hit tied with the last of them, and the merge keeps the global order;
* keyword search: a first round gathers the collection statistics of BM25
  (live chunk count, total length, document frequency of each query term)
  from every shard, and each shard then scores with their sum, so every score
  is the one a single index computes;
* hybrid search: the shards return their vector and keyword candidates (the
  keyword ones scored with the summed statistics), the merge forms the global
  candidate lists of the single index, and the engine's own fusion
  (``_native.fuse_hybrid``) scores and orders them once.

Every call waits for every shard. A shard whose actor died makes the call
raise ``ShardUnavailableError`` and the index refuses every later call: a
result is complete or not given. Reload the index from its last save. A call
that waits longer than the liveness interval asks the shards it waits for
whether they are alive (on a control thread of the actor that busy calls do
not hold up) and keeps waiting while they are.

Writes wait for the reads a shard is serving (and reads for writes) instead of
failing with the borrow errors of ``Index``; reads run in parallel on the
actor's threads, since the engine releases the interpreter lock.

The shards run as Ray actors, or with ``executor="in_process"`` as objects
of this process on a thread pool (no Ray needed; nothing can die there).

``save`` writes one ``Index`` directory per shard into a fresh generation
directory and then publishes a small manifest by an atomic rename, so a crash
leaves the old or the new sharded state. With actors on several machines the
path must be storage every machine sees. The generations directory must be a
real directory: a save refuses a symbolic link there before it writes a
generation or removes anything, and its clean-up removes a link it finds
among the generations, never what the link points to. Loads and validations
follow links, so a saved index moved behind one stays readable.
"""

from tallowbridge_graph.distributed.driver import (
    DEFAULT_CANDIDATES,
    EXECUTORS,
    LIVENESS_INTERVAL,
    PLACEMENT_TIMEOUT,
    ShardedIndex,
)
from tallowbridge_graph.distributed.executor import ShardUnavailableError, ray
from tallowbridge_graph.distributed.manifest import FORMAT, FORMAT_VERSION, GENERATIONS, MANIFEST
from tallowbridge_graph.distributed.merge import Hit, ShardedChunkId, Where, _merge, shard_of

__all__ = ["ShardedIndex", "ShardUnavailableError", "shard_of"]
