#include "graph/query/query_controls.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tallowbridge::graph {
namespace {

using Clock = std::chrono::steady_clock;

// now + `ms`, or the clock's last time point when that lies beyond it.
Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t ms) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (room.count() <= 0 || ms >= static_cast<std::uint64_t>(room.count())) {
    return Clock::time_point::max();
  }
  return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// The one message the query thread sends the timer: "the query is over".
struct Channel {
  std::mutex mutex;
  std::condition_variable wake;
  bool sent = false;

  void send() {
    {
      const std::lock_guard lock(mutex);
      sent = true;
    }
    wake.notify_one();
  }
};

// The timer: sets the query token at the deadline (and `timed_out`) or when
// the caller's token is set; ends without touching either token once the
// message arrives.
void run_timer(Channel& channel, std::uint64_t timeout_ms, bool& timed_out,
               CancellationToken query_token, std::optional<CancellationToken> caller_token) {
  const Clock::time_point deadline = saturating_deadline(Clock::now(), timeout_ms);
  std::unique_lock lock(channel.mutex);
  for (;;) {
    if (caller_token && caller_token->is_cancelled()) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    Clock::time_point until = deadline;
    if (caller_token) until = std::min(until, now + kTimerPollInterval);
    if (channel.wake.wait_until(lock, until, [&] { return channel.sent; })) return;
  }
  lock.unlock();
  query_token.cancel();
}

// Sends the message and joins the timer, also when the query throws.
class TimerGuard {
 public:
  TimerGuard(Channel& channel, std::thread& timer) : channel_(channel), timer_(timer) {}
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;
  ~TimerGuard() {
    channel_.send();
    timer_.join();
  }

 private:
  Channel& channel_;
  std::thread& timer_;
};

GraphExpected<GraphResult> timed_out_if_cancelled(GraphExpected<GraphResult> outcome,
                                                  std::uint64_t timeout_ms) {
  if (!outcome && outcome.error().kind() == GraphErrorKind::Cancelled) {
    return graph_fail(graph_errors::TimedOut{"graph query exceeded timeout of " +
                                             std::to_string(timeout_ms) + " ms"});
  }
  return outcome;
}

}  // namespace

GraphExpected<GraphResult> execute_query_with_controls(
    const CancellationToken* cancellation, std::optional<std::uint64_t> timeout_ms,
    const std::function<GraphExpected<GraphResult>(const CancellationToken*)>& run) {
  if (!timeout_ms) return run(cancellation);

  CancellationToken query_token;
  if (*timeout_ms == 0) {
    query_token.cancel();
    return timed_out_if_cancelled(run(&query_token), 0);
  }

  // The query also reads the caller's token itself, at every state it takes,
  // so a caller's cancellation does not wait for the timer's next look.
  if (cancellation != nullptr) query_token = CancellationToken::watching(*cancellation);
  Channel channel;
  bool timed_out = false;  // written by the timer, read only after the join
  std::optional<CancellationToken> caller_token;
  if (cancellation != nullptr) caller_token = *cancellation;
  std::thread timer;
  try {
    timer = std::thread(run_timer, std::ref(channel), *timeout_ms, std::ref(timed_out), query_token,
                        std::move(caller_token));
  } catch (const std::system_error& e) {
    return graph_fail(graph_errors::Core{
        std::string("could not start the graph query timer thread: ") + e.what()});
  }
  GraphExpected<GraphResult> outcome = [&] {
    const TimerGuard guard(channel, timer);
    return run(&query_token);
  }();
  if (!timed_out) return outcome;
  return timed_out_if_cancelled(std::move(outcome), *timeout_ms);
}

}  // namespace tallowbridge::graph
