// A time-out around one graph query.
//
// The query runs on the calling thread with a cancellation token of its own;
// a timer thread sets that token when the time is up (the query then fails
// with Cancelled, reported as TimedOut) or when the caller's token is set
// (reported as Cancelled). The timer sleeps until the deadline, but wakes
// every kTimerPollInterval while it has a caller's token to watch, and ends
// as soon as the query finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "graph/model/graph_error.h"
#include "graph/query/query.h"

namespace tallowbridge::graph {

// How often the timer looks at the caller's token.
inline constexpr std::chrono::milliseconds kTimerPollInterval{5};

// Runs one query, `run(token)`, under an optional time-out:
//   - no time-out: `run(cancellation)`, unchanged;
//   - 0 ms: `run` gets a token that is already set (the caller's is not
//     consulted); a Cancelled outcome becomes TimedOut "graph query exceeded
//     timeout of 0 ms", so a query that takes no state still succeeds;
//   - N ms: `run` gets a fresh token that a timer thread sets at the deadline
//     or once the caller's token is set, and that also reads as set whenever
//     the caller's token is (so a token cancelled before or during the call
//     stops the query at its next state); a Cancelled outcome after the
//     deadline passed becomes TimedOut "graph query exceeded timeout of N ms".
// Any other outcome, success included, is returned as it is. The deadline
// saturates, so any N is accepted. When the timer thread cannot be started,
// the query is not run and the result is a Core error "could not start the
// graph query timer thread: " followed by the system's reason.
GraphExpected<GraphResult> execute_query_with_controls(
    const CancellationToken* cancellation, std::optional<std::uint64_t> timeout_ms,
    const std::function<GraphExpected<GraphResult>(const CancellationToken*)>& run);

}  // namespace tallowbridge::graph
