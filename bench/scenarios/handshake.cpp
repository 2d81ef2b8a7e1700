// handshake: loops of Login, Register, Hello, each starting the next
// connection when one completes; beside it, what RSA signing costs on one
// core here, as the server signs once per login, measured right before and
// right after the loops (this machine's rate drifts), and the share of its
// signing threads' capacity the handshakes reach.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/cpu_span.hpp"
#include "bench/suite/process_probe.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/stamps.hpp"
#include "bench/suite/worker_pool.hpp"
#include "crypto/openssl_key.hpp"
#include "crypto/server_key.hpp"
#include "game/signing_pool.hpp"

namespace bench {

namespace {

// A few handshakes per signing thread: each also waits on round trips and on
// the client's own RSA work, which would leave a thread with one idle.
constexpr std::size_t handshake_concurrency = 32;
/// The size of a sealed session key, which is what the server signs.
constexpr std::size_t signed_text_bytes = 384;

/// Signatures of a sealed session key's size per CPU second of this thread,
/// over `seconds` of wall time.
double signatures_per_second(const std::function<std::string(const std::string&)>& sign, double seconds) {
  const std::string sealed(signed_text_bytes, 's');
  const double cpu_from = thread_cpu_seconds();
  const auto wall_from = SteadyClock::now();
  std::size_t signatures = 0;
  while (std::chrono::duration<double>(SteadyClock::now() - wall_from).count() < seconds) {
    sign(sealed);
    ++signatures;
  }
  return static_cast<double>(signatures) / std::max(1e-9, thread_cpu_seconds() - cpu_from);
}

/// The same with OpenSSL's EVP calls alone, outside the server's code:
/// RSASSA-PSS over SHA-1 with a 3072-bit key, the digest context made once.
double openssl_signatures_per_second(double seconds) {
  const crypto::OpensslKey key =
      crypto::openssl_generate_rsa_key(crypto::server_key_modulus_bits, crypto::server_key_public_exponent);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* key_context = nullptr;
  if (!context || EVP_DigestSignInit(context.get(), &key_context, EVP_sha1(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, 20) != 1) {
    throw std::runtime_error("setting up RSASSA-PSS failed");
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> each(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return signatures_per_second(
      [&](const std::string& message) {
        std::string signature(EVP_PKEY_get_size(key.get()), '\0');
        std::size_t size = signature.size();
        if (EVP_MD_CTX_copy_ex(each.get(), context.get()) != 1 ||
            EVP_DigestSign(each.get(), reinterpret_cast<unsigned char*>(&signature[0]), &size,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
          throw std::runtime_error("RSASSA-PSS signing failed");
        }
        signature.resize(size);
        return signature;
      },
      seconds);
}

}  // namespace

void run_handshake(Generator& generator, std::vector<Row>& rows) {
  WorkerPool& pool = generator.pool();
  const bool quick = generator.quick();
  const double seconds_each = quick ? 0.5 : 3.0;
  const crypto::ServerKey key;
  const auto server_key_signatures = [&key](const std::string& message) { return key.sign(message); };
  const double rate_before = signatures_per_second(server_key_signatures, seconds_each);
  const auto server = generator.server(100);
  Counters counters(pool.size());
  const auto endpoint = server->endpoint();
  // Each of the loops runs on one thread: when a handshake completes, that
  // connection closes and the next one starts, until `running` goes false.
  struct Loop {
    std::shared_ptr<GameConnection> current;
  };
  std::atomic<bool> running{true};
  std::vector<Loop> loops(handshake_concurrency);
  std::function<void(std::size_t)> start_next = [&](std::size_t index) {
    const std::size_t thread = index % pool.size();
    ThreadCounters* mine = &counters.at(thread);
    GameConnection::Callbacks callbacks;
    callbacks.ready = [mine, index, &running, &start_next](GameConnection& done) {
      ++mine->ready;
      done.close();
      if (running) start_next(index);
    };
    callbacks.ended = [mine](GameConnection&, const std::string& what) {
      mine->last_end = what;
      ++mine->ended;
    };
    loops[index].current = std::make_shared<GameConnection>(pool.context(thread), generator.key(thread), Goal::hello,
                                                            "h", generator.udp_sink_port(), std::move(callbacks));
    loops[index].current->start(endpoint);
  };
  const auto stop_loops = [&] {
    running = false;
    pool.run_on_each([&](std::size_t thread) {
      for (std::size_t i = thread; i < loops.size(); i += pool.size()) {
        if (loops[i].current) loops[i].current->close();
      }
    });
  };
  // The loops' callbacks use the locals above: they stop also when a mark below throws.
  struct StopAtExit {
    const std::function<void()> stop;
    ~StopAtExit() { stop(); }
  } stop_at_exit{stop_loops};
  for (std::size_t i = 0; i < handshake_concurrency; ++i) {
    pool.post(i % pool.size(), [i, &start_next] { start_next(i); });
  }
  sleep_for_seconds(quick ? 0.5 : 2.0);
  const CpuMark from = mark_cpu(server->pid(), pool);
  const std::uint64_t done_from = counters.sum(&ThreadCounters::ready);
  sleep_for_seconds(quick ? 2.0 : 10.0);
  const std::uint64_t done_to = counters.sum(&ThreadCounters::ready);
  const CpuSpan span(from, mark_cpu(server->pid(), pool));
  stop_loops();
  if (counters.sum(&ThreadCounters::ended) > 0) {
    throw std::runtime_error("a handshake failed: " + counters.describe_ends(pool));
  }
  const double handshakes = static_cast<double>(done_to - done_from);

  const double rate_after = signatures_per_second(server_key_signatures, seconds_each);
  const double library_rate = openssl_signatures_per_second(seconds_each);
  const double server_key_rate = (rate_before + rate_after) / 2;
  // The server the generator starts inherits its CPUs, so it counts them as this does.
  const std::size_t signing_threads = game::default_signing_threads();
  const double capacity = static_cast<double>(signing_threads) * server_key_rate;
  const double handshakes_per_second = handshakes / span.wall_seconds;

  Row row;
  row.scenario = "handshake";
  row.setting = format("Login, Register, Hello with %zu at a time (2048-bit client keys)", handshake_concurrency);
  row.figure = format("**%.0f** handshakes/s, **%.0f %%** of %zu signing threads x one core's rate",
                      handshakes_per_second, 100.0 * handshakes_per_second / std::max(1e-9, capacity),
                      signing_threads);
  row.reference = format(
      "RSA-3072 PSS/SHA-1 signatures per second on one core: this build's signing key (crypto::ServerKey) "
      "**%.0f**, the mean of %.0f right before and %.0f right after; OpenSSL alone %.0f",
      server_key_rate, rate_before, rate_after, library_rate);
  row.server_cpu = span.server_text();
  if (span.server_seconds) {
    row.server_cpu += format(", %.2f ms per handshake", 1000.0 * *span.server_seconds / std::max(1.0, handshakes));
  }
  row.generator_cpu = span.generator_text();
  rows.push_back(row);
}

}  // namespace bench
