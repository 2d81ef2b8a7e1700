// The signing threads: every signature they make is the server key's, and
// their end drops what they had not begun.

#include "game/signing_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "tests/crypto/pss_verify.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto wait_limit = 5s;
// Signing does not depend on the modulus size, so a small key keeps this fast.
constexpr unsigned small_key_bits = 1024;

const crypto::ServerKey& small_key() {
  static const crypto::ServerKey key(small_key_bits);
  return key;
}

bool signed_by(const crypto::ServerKey& key, const std::string& message, const std::string& signature) {
  return crypto_test::pss_sha1_verifies(key.public_key_der(), message, signature);
}

/// What the jobs handed back, from whichever thread.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, game::SignatureOutcome>> got;
  std::vector<bool> stop_signals_blocked;

  game::SignatureDone recorder(std::string message) {
    return [this, message](game::SignatureOutcome outcome) {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      const bool blocked =
          sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
      std::lock_guard<std::mutex> lock(mutex);
      got.emplace_back(message, std::move(outcome));
      stop_signals_blocked.push_back(blocked);
      changed.notify_all();
    };
  }

  bool wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, wait_limit, [&] { return got.size() >= count; });
  }
};

TEST(SigningPool, EveryThreadSignsWithTheServersKeyAndTakesNoStopSignal) {
  struct Case {
    const char* name;
    std::size_t threads;
  };
  // None asked for still makes one thread.
  const Case cases[] = {{"one thread", 1}, {"none asked for", 0}, {"three threads", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes outcomes;
    constexpr std::size_t jobs = 12;
    {
      game::SigningPool pool(small_key(), c.threads);
      EXPECT_EQ(pool.thread_count(), std::max<std::size_t>(1, c.threads));
      for (std::size_t i = 0; i < jobs; ++i) {
        const std::string message = "sealed key " + std::to_string(i);
        pool.sign(message, outcomes.recorder(message));
      }
      ASSERT_TRUE(outcomes.wait(jobs));
    }
    for (std::size_t i = 0; i < outcomes.got.size(); ++i) {
      const auto& [message, outcome] = outcomes.got[i];
      SCOPED_TRACE(message);
      EXPECT_TRUE(outcome.error.empty()) << outcome.error;
      EXPECT_TRUE(signed_by(small_key(), message, outcome.signature));
      EXPECT_TRUE(outcomes.stop_signals_blocked[i]);
    }
  }
}

TEST(SigningPool, BothSignersHandTheOutcomeToTheLoopAndNeverBeforeTheyReturn) {
  struct Case {
    const char* name;
    bool pooled;
  };
  const Case cases[] = {{"inline", false}, {"pooled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop outlives the pool, as the server's outlives it: a signing
    // thread may still be inside its post when the loop runs the outcome.
    boost::asio::io_context loop;
    game::SigningPool pool(small_key(), 2);
    const game::Signer signer = c.pooled ? pool.signer() : game::inline_signer(small_key());
    std::vector<std::string> signatures;
    std::vector<std::thread::id> threads;
    auto work = boost::asio::make_work_guard(loop);
    for (int i = 0; i < 3; ++i) {
      signer("sealed key " + std::to_string(i), loop, [&, i](game::SignatureOutcome outcome) {
        EXPECT_TRUE(signed_by(small_key(), "sealed key " + std::to_string(i), outcome.signature));
        signatures.push_back(outcome.signature);
        threads.push_back(std::this_thread::get_id());
        if (signatures.size() == 3) work.reset();
      });
    }
    // Nothing runs until the loop does, on the loop's thread.
    EXPECT_TRUE(signatures.empty());
    std::thread timeout([&loop] {
      for (int i = 0; i < 500 && !loop.stopped(); ++i) std::this_thread::sleep_for(10ms);
      loop.stop();
    });
    loop.run();
    timeout.join();
    ASSERT_EQ(signatures.size(), 3u);
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
}

TEST(SigningPool, EndingDropsTheJobsNoThreadHasBegunAndWaitsForTheRunningOne) {
  constexpr std::size_t queued = 10;
  std::promise<void> first_started;
  std::promise<void> let_first_finish;
  auto finish = let_first_finish.get_future().share();
  std::atomic<int> finished{0};
  auto pool = std::make_unique<game::SigningPool>(small_key(), 1);
  pool->sign("first", [&](game::SignatureOutcome) {
    first_started.set_value();
    finish.wait();
    ++finished;
  });
  for (std::size_t i = 0; i < queued; ++i) pool->sign("later", [&](game::SignatureOutcome) { ++finished; });
  ASSERT_EQ(first_started.get_future().wait_for(wait_limit), std::future_status::ready);
  // Stopped while the first job runs: the queued ones are never begun, and
  // ending the pool waits for the running one.
  pool->stop();
  pool->sign("after the stop", [&](game::SignatureOutcome) { ++finished; });
  std::thread ender([&] { pool.reset(); });
  let_first_finish.set_value();
  ender.join();
  EXPECT_EQ(finished.load(), 1) << "only the running job finished";
}

}  // namespace

namespace {

// Runs default_signing_threads() on a thread held to the first `cpus` CPUs
// this process may use; nothing when there are fewer.
std::optional<std::size_t> default_threads_on(std::size_t cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  if (taken < cpus) return std::nullopt;
  std::optional<std::size_t> threads;
  std::thread held([&] {
    if (pthread_setaffinity_np(pthread_self(), sizeof(chosen), &chosen) == 0) threads = game::default_signing_threads();
  });
  held.join();
  return threads;
}

}  // namespace

TEST(SigningPool, StartsOneThreadPerUsableCpuBesideTheLoopsUpToTheBound) {
  struct Case {
    std::size_t cpus;
    std::size_t threads;
  };
  const Case cases[] = {
      {0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {64, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    EXPECT_EQ(game::signing_threads_for(c.cpus), c.threads);
  }
  // A process held to a few CPUs of a larger machine counts only those.
  const std::size_t held_cases[] = {1, 2, 3};
  for (const std::size_t cpus : held_cases) {
    SCOPED_TRACE(cpus);
    const auto threads = default_threads_on(cpus);
    if (!threads) continue;
    EXPECT_EQ(*threads, game::signing_threads_for(cpus));
  }
}
