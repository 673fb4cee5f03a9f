// The worker threads, how many there are, and when the idle trim is due.
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;

// Each worker's executor runs on a thread of its own, which knows its index.
TEST(Runtime, EachWorkerRunsOnItsOwnThreadAndKnowsItsIndex) {
  constexpr std::size_t kWorkers = 3;
  Runtime runtime(kWorkers);
  const Workers workers = runtime.workers();
  ASSERT_EQ(workers.executors.size(), kWorkers);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < kWorkers; ++i) {
    std::promise<std::pair<std::thread::id, std::optional<std::size_t>>> seen;
    asio::post(workers.executors[i], [&] { seen.set_value({std::this_thread::get_id(), current_worker()}); });
    auto [thread, index] = seen.get_future().get();
    EXPECT_EQ(index, i);
    EXPECT_NE(thread, std::this_thread::get_id());
    threads.insert(thread);
    EXPECT_TRUE(workers.executors[i] == runtime.worker(i).get_executor());
  }
  EXPECT_EQ(threads.size(), kWorkers);
  EXPECT_EQ(current_worker(), std::nullopt) << "the test thread is no worker";
}

// As many as the mask of the calling thread holds, whatever the machine has.
TEST(UsableCpus, CountsTheProcessorsOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(usable_cpus(), allowed.size());
  for (std::size_t wanted : {std::size_t{1}, std::min<std::size_t>(2, allowed.size())}) {
    std::size_t seen = 0;
    // On a thread of its own, so the test thread keeps its mask.
    std::thread pinned([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(allowed[i], &some);
      if (::pthread_setaffinity_np(::pthread_self(), sizeof some, &some) == 0) seen = usable_cpus();
    });
    pinned.join();
    EXPECT_EQ(seen, wanted);
  }
}

// --- TrimSchedule: a busy check uses 50 ms of CPU or more; two quiet ones
// after it make a trim due.

TEST(TrimSchedule, TrimsOnceWhenTheProcessGoesQuietAfterABusySpell) {
  struct Step {
    int cpu_ms;  // the process's CPU time at the check
    bool trim;
    int cpu_after_trim_ms = 0;  // when the trim itself took time
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"start-up is a busy spell", {{200, false}, {201, false}, {202, true}, {203, false}, {204, false}}},
      {"never busy, never trimmed", {{10, false}, {20, false}, {30, false}, {40, false}}},
      {"the threshold itself is busy", {{50, false}, {51, false}, {52, true}}},
      {"a busy check starts the count again", {{200, false}, {201, false}, {300, false}, {301, false}, {302, true}}},
      {"a trickle after a trim starts none", {{200, false}, {201, false}, {202, true}, {242, false}, {282, false}, {322, false}}},
      {"load after a trim makes the next", {{100, false}, {101, false}, {102, true}, {500, false}, {501, false}, {502, true}}},
      {"the trim's own time is no load", {{100, false}, {101, false}, {102, true, 400}, {401, false}, {402, false}, {403, false}}},
  };
  for (const Case& c : cases) {
    TrimSchedule schedule(50ms, 2);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const bool due = schedule.check(std::chrono::milliseconds(s.cpu_ms));
      EXPECT_EQ(due, s.trim) << c.name << ", check " << i;
      if (due) schedule.trimmed(std::chrono::milliseconds(std::max(s.cpu_ms, s.cpu_after_trim_ms)));
    }
  }
}

}  // namespace
}  // namespace tarnwick::runtime
