#include "game/account_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/logger.hpp"
#include "base/stop_signals.hpp"
#include "crypto/session_crypto.hpp"
#include "network/encoding.hpp"

namespace game {

namespace {

// Players compare trip codes with each other across server runs, so this
// table and its order must never change.
constexpr char trip_table[] =
    "0123456789"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "abcdefghijklmnopqrstuvwxyz"
    "!#$%&()*+-./:=?@";
constexpr std::size_t trip_table_chars = sizeof(trip_table) - 1;
static_assert(trip_table_chars == 78, "the trip table holds 78 characters");

constexpr std::size_t min_text_bytes = 1;

constexpr std::uint16_t join_key_name = static_cast<std::uint16_t>(property::name);
constexpr std::uint16_t join_key_trip_code = static_cast<std::uint16_t>(property::trip_code);
constexpr std::uint16_t join_key_free_text = static_cast<std::uint16_t>(property::free_text);

bool within(const std::string& text, std::size_t max_bytes) {
  return text.size() >= min_text_bytes && text.size() <= max_bytes;
}

// The stored encodings of the four value types. Equal values have equal
// encodings, so comparing encodings is comparing values.
std::string encode_value(std::int32_t value) { return network::encode_u32(static_cast<std::uint32_t>(value)); }
std::string encode_value(std::uint8_t value) { return network::encode_u8(value); }
std::string encode_value(std::uint16_t value) { return network::encode_u16(value); }
std::string encode_value(const std::string& value) { return network::encode_string(value); }

using Clock = std::chrono::steady_clock;

// Pending purges kept before those of accounts removed meanwhile (by the
// bound or at once) are dropped from the queue, in multiples of the bound:
// otherwise the queue, not the accounts, would grow with every logout.
constexpr std::size_t purge_queue_slack = 2;

}  // namespace

std::string trip_code(const std::string& secret) {
  const std::string digest = crypto::sha512_digest(secret);
  std::string code;
  code.reserve(trip_code_chars);
  for (std::size_t i = 0; i < trip_code_chars && i < digest.size(); ++i) {
    const auto b = static_cast<unsigned char>(digest[i]);
    code.push_back(trip_table[b % trip_table_chars]);
  }
  return code;
}

struct AccountStore::Impl {
  /// One property: its key, the account revision at which it last changed
  /// and its value in the body encoding.
  struct Entry {
    std::int32_t key = 0;
    std::int32_t revision = 0;
    std::string value;
  };
  /// An account's properties in key order, in one block: a map's node per
  /// property cost twice the memory, and an account has only a handful.
  class Account {
  public:
    using const_iterator = std::vector<Entry>::const_iterator;
    /// The property, or null.
    const Entry* find(std::int32_t key) const {
      const auto at = lower_bound(key);
      return at != entries_.end() && at->key == key ? &*at : nullptr;
    }
    /// The property, added (empty, revision 0) when missing.
    Entry& operator[](std::int32_t key) {
      if (entries_.empty()) entries_.reserve(typical_properties);
      auto at = lower_bound(key);
      if (at != entries_.end() && at->key == key) return *at;
      return *entries_.insert(at, Entry{key, 0, std::string()});
    }
    /// Adds `entry` unless its key is there already (restoring a state, whose
    /// properties come in key order: each goes at the end).
    void insert_if_absent(Entry entry) {
      const auto at = lower_bound(entry.key);
      if (at != entries_.end() && at->key == entry.key) return;
      entries_.insert(at, std::move(entry));
    }
    void reserve(std::size_t count) { entries_.reserve(count); }
    std::size_t size() const { return entries_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

  private:
    // The properties that an account online has after its login (name,
    // key, revision, online, port, address) and two more for a Join's.
    static constexpr std::size_t typical_properties = 8;

    std::vector<Entry>::iterator lower_bound(std::int32_t key) {
      return std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const Entry& entry, std::int32_t wanted) { return entry.key < wanted; });
    }
    std::vector<Entry>::const_iterator lower_bound(std::int32_t key) const {
      return std::lower_bound(entries_.begin(), entries_.end(), key,
                              [](const Entry& entry, std::int32_t wanted) { return entry.key < wanted; });
    }

    std::vector<Entry> entries_;
  };

  Impl(std::chrono::milliseconds delay, std::size_t bound)
      : max_accounts(bound), purge_delay(delay), compact_at(purge_queue_slack * std::max<std::size_t>(bound, 1)) {}

  // Guards everything up to the purge worker's part. Recursive because raising
  // a revision writes property 0 through the same routine while the change
  // holds the lock.
  mutable std::recursive_mutex mutex;
  std::map<std::uint32_t, Account> accounts;
  std::uint32_t last_id = 0;
  const std::size_t max_accounts;
  // Accounts made by create_account whose id no other client has been given,
  // each with whether a Revision is owed to the others once it is.
  std::unordered_map<std::uint32_t, bool> unannounced;
  // Offline accounts, the one offline longest first: the next to give way
  // when the bound is reached. A sequence number orders them.
  std::map<std::uint64_t, std::uint32_t> offline_order;
  std::unordered_map<std::uint32_t, std::uint64_t> offline_since;
  std::uint64_t offline_sequence = 0;

  // The purge worker: one thread for every pending purge, ordered by due time.
  const std::chrono::milliseconds purge_delay;
  mutable std::mutex purge_mutex;
  std::condition_variable purge_wakeup;
  std::multimap<Clock::time_point, std::uint32_t> pending_purges;
  // The purge taken off the queue and not yet done: export_state carries it
  // as due at once, so that an account it was about to remove is not handed
  // to another image without its purge.
  std::optional<std::uint32_t> purge_in_flight;
  std::size_t compact_at;
  bool stopping = false;
  std::thread purge_worker;

  // With `mutex` held.
  void erase_account(std::map<std::uint32_t, Account>::iterator account) {
    const std::uint32_t id = account->first;
    accounts.erase(account);
    unannounced.erase(id);
    mark_online(id);
  }

  // With `mutex` held: the account leaves the offline order.
  void mark_online(std::uint32_t id) {
    const auto since = offline_since.find(id);
    if (since == offline_since.end()) return;
    offline_order.erase(since->second);
    offline_since.erase(since);
  }

  // With `mutex` held: an account that was online joins the end of the order.
  void mark_offline(std::uint32_t id) {
    if (accounts.count(id) == 0 || offline_since.count(id) != 0) return;
    const std::uint64_t sequence = ++offline_sequence;
    offline_order.emplace(sequence, id);
    offline_since.emplace(id, sequence);
  }

  // With `mutex` held: makes room for one more account if offline ones can give it.
  void make_room() {
    while (accounts.size() >= max_accounts && !offline_order.empty()) {
      erase_account(accounts.find(offline_order.begin()->second));
    }
  }

  // With `purge_mutex` held: drops the purges of accounts that are gone.
  void compact_purges() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (auto it = pending_purges.begin(); it != pending_purges.end();) {
      if (accounts.count(it->second) == 0) {
        it = pending_purges.erase(it);
      } else {
        ++it;
      }
    }
    compact_at = purge_queue_slack * std::max({max_accounts, pending_purges.size(), std::size_t{1}});
  }

  std::int32_t revision(std::uint32_t id) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto account = accounts.find(id);
    if (account == accounts.end()) return 0;
    const Entry* entry = account->second.find(property::revision);
    if (entry == nullptr) return 0;
    network::BodyReader reader(entry->value);
    return static_cast<std::int32_t>(reader.read_u32());
  }

  template <typename Value>
  void set_property(std::uint32_t id, std::int32_t key, const Value& value, bool raise_revision) {
    if (id == 0) {
      base::log_error("Invalid session id");
      return;
    }
    std::string encoded = encode_value(value);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Account& account = accounts[id];
    const Entry* existing = account.find(key);
    if (existing != nullptr && existing->value == encoded) return;
    Entry& entry = account[key];
    entry.value = std::move(encoded);
    if (raise_revision) {
      // Unsigned arithmetic: the counter wraps instead of overflowing.
      const auto raised = static_cast<std::int32_t>(static_cast<std::uint32_t>(revision(id)) + 1u);
      entry.revision = raised;
      set_property(id, property::revision, raised, false);
    }
  }

  void purge_if_offline(std::uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const auto account = accounts.find(id);
    if (account == accounts.end()) return;
    const Entry* online = account->second.find(property::online);
    if (online != nullptr) {
      network::BodyReader reader(online->value);
      if (reader.read_u8() != 0) return;
    }
    erase_account(account);
  }

  void run_purges() {
    std::unique_lock<std::mutex> lock(purge_mutex);
    while (!stopping) {
      if (pending_purges.empty()) {
        purge_wakeup.wait(lock);
        continue;
      }
      const auto next = pending_purges.begin();
      // A copy: the wait lets the queue go, and compact_purges may drop this entry meanwhile.
      const Clock::time_point due = next->first;
      if (Clock::now() < due) {
        purge_wakeup.wait_until(lock, due);
        continue;
      }
      const std::uint32_t id = next->second;
      pending_purges.erase(next);
      purge_in_flight = id;
      // Never hold the queue while waiting for the accounts: schedule_purge
      // would then block behind a purge.
      lock.unlock();
      purge_if_offline(id);
      lock.lock();
      purge_in_flight.reset();
    }
  }
};

AccountStore::AccountStore(const std::string& /*path*/, std::chrono::milliseconds purge_delay,
                           std::size_t max_accounts)
    : impl_(std::make_unique<Impl>(purge_delay, max_accounts)) {}

AccountStore::~AccountStore() {
  {
    std::lock_guard<std::mutex> lock(impl_->purge_mutex);
    impl_->stopping = true;
  }
  impl_->purge_wakeup.notify_all();
  if (impl_->purge_worker.joinable()) impl_->purge_worker.join();
}

std::uint32_t AccountStore::create_account(const std::string& public_key) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->make_room();
  const std::uint32_t id = ++impl_->last_id;
  impl_->set_property(id, property::name, std::string("???"), true);
  impl_->set_property(id, property::public_key, public_key, false);
  impl_->set_property(id, property::revision, std::int32_t{1}, false);
  impl_->unannounced.emplace(id, false);
  return id;
}

void AccountStore::set_online(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->set_property(id, property::online, std::uint8_t{1}, true);
  impl_->mark_online(id);
}

void AccountStore::set_offline(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  impl_->set_property(id, property::online, std::uint8_t{0}, true);
  impl_->mark_offline(id);
}

void AccountStore::set_udp_port(std::uint32_t id, std::uint16_t port) {
  impl_->set_property(id, property::udp_port, port, true);
}

void AccountStore::set_address(std::uint32_t id, const std::string& text) {
  impl_->set_property(id, property::address, text, true);
}

void AccountStore::set_name(std::uint32_t id, const std::string& text) {
  if (!within(text, max_name_bytes)) return;
  impl_->set_property(id, property::name, text, true);
}

void AccountStore::set_trip(std::uint32_t id, const std::string& secret) {
  if (!within(secret, max_trip_secret_bytes)) return;
  impl_->set_property(id, property::trip_code, trip_code(secret), true);
}

void AccountStore::set_free_text(std::uint32_t id, const std::string& text) {
  if (!within(text, max_free_text_bytes)) return;
  impl_->set_property(id, property::free_text, text, true);
}

void AccountStore::apply_update(std::uint32_t id, const std::string& body) {
  network::BodyReader reader(body);
  while (!reader.empty()) {
    const std::uint16_t key = reader.read_u16();
    if (reader.overran()) return;
    if (key != join_key_name && key != join_key_trip_code && key != join_key_free_text) continue;
    const std::string value = reader.read_string();
    // A string cut short by the end of the body is not applied.
    if (reader.overran()) return;
    const std::size_t max_bytes = key == join_key_name        ? max_name_bytes
                                  : key == join_key_trip_code ? max_trip_secret_bytes
                                                              : max_free_text_bytes;
    if (!within(value, max_bytes)) continue;
    if (id == 0) {
      // One line for the whole body: the number of items must not decide how
      // many lines a peer makes us write.
      base::log_error("Invalid session id");
      return;
    }
    if (key == join_key_name) {
      impl_->set_property(id, property::name, value, true);
    } else if (key == join_key_trip_code) {
      set_trip(id, value);
    } else {
      impl_->set_property(id, property::free_text, value, true);
    }
  }
}

std::int32_t AccountStore::revision(std::uint32_t id) const { return impl_->revision(id); }

std::string AccountStore::public_key(std::uint32_t id) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto account = impl_->accounts.find(id);
  if (account == impl_->accounts.end()) return {};
  const Impl::Entry* entry = account->second.find(property::public_key);
  if (entry == nullptr) return {};
  network::BodyReader reader(entry->value);
  return reader.read_string();
}

std::string AccountStore::address(std::uint32_t id) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto account = impl_->accounts.find(id);
  if (account == impl_->accounts.end()) return {};
  const Impl::Entry* entry = account->second.find(property::address);
  if (entry == nullptr) return {};
  network::BodyReader reader(entry->value);
  return reader.read_string();
}

std::string AccountStore::name(std::uint32_t id) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto account = impl_->accounts.find(id);
  if (account == impl_->accounts.end()) return {};
  const Impl::Entry* entry = account->second.find(property::name);
  if (entry == nullptr) return {};
  network::BodyReader reader(entry->value);
  return reader.read_string();
}

std::size_t AccountStore::account_count() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  return impl_->accounts.size();
}

std::string AccountStore::updates_since(std::uint32_t id, std::uint32_t since) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto current = static_cast<std::uint32_t>(impl_->revision(id));
  if (current <= since) return {};
  std::string body = network::encode_u32(id) + network::encode_u32(current);
  // A non-zero revision means the account exists.
  for (const auto& entry : impl_->accounts.at(id)) {
    if (static_cast<std::uint32_t>(entry.revision) <= since) continue;
    body += network::encode_u16(static_cast<std::uint16_t>(entry.key));
    body += entry.value;
  }
  return body;
}

std::vector<std::uint32_t> AccountStore::user_ids() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  std::vector<std::uint32_t> ids;
  ids.reserve(impl_->accounts.size());
  for (const auto& account : impl_->accounts) ids.push_back(account.first);
  return ids;
}

void AccountStore::schedule_purge(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(impl_->purge_mutex);
    if (impl_->stopping) return;
    impl_->pending_purges.emplace(Clock::now() + impl_->purge_delay, id);
    if (impl_->pending_purges.size() >= impl_->compact_at) impl_->compact_purges();
    if (!impl_->purge_worker.joinable()) {
      // Started from the loop thread, whose mask lets the process signals
      // through; the worker must never take one.
      const base::StopSignalsBlocked blocked;
      impl_->purge_worker = std::thread([impl = impl_.get()] { impl->run_purges(); });
    }
  }
  impl_->purge_wakeup.notify_one();
}

std::size_t AccountStore::pending_purges() const {
  std::lock_guard<std::mutex> lock(impl_->purge_mutex);
  return impl_->pending_purges.size();
}

bool AccountStore::announced(std::uint32_t id) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  return impl_->accounts.count(id) != 0 && impl_->unannounced.count(id) == 0;
}

bool AccountStore::hold_revision_if_unannounced(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto found = impl_->unannounced.find(id);
  if (found == impl_->unannounced.end()) return false;
  found->second = true;
  return true;
}

bool AccountStore::announce(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  const auto found = impl_->unannounced.find(id);
  if (found == impl_->unannounced.end()) return false;
  const bool held = found->second;
  impl_->unannounced.erase(found);
  return held;
}

std::vector<std::uint32_t> AccountStore::announce_all() {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  std::vector<std::uint32_t> held;
  for (const auto& [id, owed] : impl_->unannounced) {
    if (owed) held.push_back(id);
  }
  impl_->unannounced.clear();
  std::sort(held.begin(), held.end());
  return held;
}

AccountStoreState AccountStore::export_state() const {
  std::lock_guard<std::mutex> purge_lock(impl_->purge_mutex);
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  AccountStoreState state;
  state.last_id = impl_->last_id;
  state.offline_sequence = impl_->offline_sequence;
  state.accounts.reserve(impl_->accounts.size());
  for (const auto& [id, account] : impl_->accounts) {
    AccountStoreState::Account& out = state.accounts.emplace_back();
    out.id = id;
    out.properties.reserve(account.size());
    for (const auto& entry : account) out.properties.push_back({entry.key, entry.revision, entry.value});
  }
  state.unannounced.reserve(impl_->unannounced.size());
  for (const auto& [id, owed] : impl_->unannounced) state.unannounced.push_back({id, owed});
  state.offline_order.reserve(impl_->offline_order.size());
  for (const auto& [sequence, id] : impl_->offline_order) state.offline_order.push_back({sequence, id});
  // Due times of the steady clock mean nothing to another image: what is left of each is carried.
  const auto now = Clock::now();
  const bool in_flight = impl_->purge_in_flight && impl_->accounts.count(*impl_->purge_in_flight) != 0;
  state.purges.reserve(impl_->pending_purges.size() + (in_flight ? 1 : 0));
  for (const auto& [due, id] : impl_->pending_purges) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    state.purges.push_back({std::max<std::int64_t>(left, 0), id});
  }
  if (in_flight) state.purges.push_back({0, *impl_->purge_in_flight});
  return state;
}

namespace {

// Longer than any purge delay a store is given; bounds what a state can ask for.
constexpr std::int64_t max_purge_wait_ms = std::int64_t{366} * 24 * 60 * 60 * 1000;

}  // namespace

void AccountStore::restore_state(AccountStoreState state) {
  std::map<std::uint32_t, Impl::Account> accounts;
  // Given in id order: each insertion goes at the end, at no search's cost.
  for (auto& given : state.accounts) {
    Impl::Account& account = accounts.emplace_hint(accounts.end(), given.id, Impl::Account())->second;
    account.reserve(given.properties.size());
    for (auto& property : given.properties) {
      Impl::Entry entry;
      entry.key = property.key;
      entry.revision = property.revision;
      entry.value = std::move(property.value);
      account.insert_if_absent(std::move(entry));
    }
  }
  std::unordered_map<std::uint32_t, bool> unannounced;
  for (const auto& entry : state.unannounced) unannounced[entry.id] = entry.owed;
  std::map<std::uint64_t, std::uint32_t> offline_order;
  std::unordered_map<std::uint32_t, std::uint64_t> offline_since;
  for (const auto& entry : state.offline_order) {
    offline_order[entry.sequence] = entry.id;
    offline_since[entry.id] = entry.sequence;
  }

  {
    std::lock_guard<std::mutex> purge_lock(impl_->purge_mutex);
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->accounts = std::move(accounts);
    impl_->last_id = state.last_id;
    impl_->unannounced = std::move(unannounced);
    impl_->offline_order = std::move(offline_order);
    impl_->offline_since = std::move(offline_since);
    impl_->offline_sequence = state.offline_sequence;
    impl_->pending_purges.clear();
    const auto now = Clock::now();
    for (const auto& purge : state.purges) {
      // No purge waits longer than a delay of this store's would have it wait.
      const std::int64_t left_ms = std::clamp<std::int64_t>(purge.left_ms, 0, max_purge_wait_ms);
      impl_->pending_purges.emplace(now + std::chrono::milliseconds(left_ms), purge.id);
    }
    if (!impl_->pending_purges.empty() && !impl_->purge_worker.joinable() && !impl_->stopping) {
      const base::StopSignalsBlocked blocked;
      impl_->purge_worker = std::thread([impl = impl_.get()] { impl->run_purges(); });
    }
  }
  impl_->purge_wakeup.notify_one();
}

std::vector<std::uint32_t> AccountStore::online_ids() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, account] : impl_->accounts) {
    const Impl::Entry* online = account.find(property::online);
    if (online == nullptr) continue;
    network::BodyReader reader(online->value);
    if (reader.read_u8() != 0) ids.push_back(id);
  }
  return ids;
}

bool AccountStore::discard_if_unannounced(std::uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
  if (impl_->unannounced.erase(id) == 0) return false;
  const auto account = impl_->accounts.find(id);
  if (account != impl_->accounts.end()) impl_->erase_account(account);
  return true;
}

}  // namespace game
