#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace network {

/// Bytes of payloads the log holds before it makes its slowest readers catch
/// up and forgets what every reader has taken: the log of a busy room stays
/// this small however long a reader does not write.
constexpr std::size_t broadcast_log_compact_bytes = 256 * 1024;
/// Entries the log holds before it does the same, for rooms of tiny payloads.
constexpr std::size_t broadcast_log_compact_entries = 8192;

/// One broadcast as the log keeps it: who it is for, and what the relay
/// counters file it under.
struct BroadcastEntry {
  // Where its payload starts in the log's bytes (from the first byte ever
  // appended) and how long it is.
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  // The header of the command, the index of the relay counter it counts in.
  std::uint8_t header = 0;
  // Whether a session of user `excluded_id` is left out.
  bool excluding = false;
  // Skipped by a session whose send rate has reached its send limit.
  bool throttled = false;
  // Only sessions of this group get it; every group when negative.
  std::int32_t group = -1;
  std::int32_t excluded_id = 0;
  // The server's seconds clock when it was broadcast: each recipient meters
  // it, and decides the throttle, at that time.
  std::int64_t now_seconds = 0;
};

/// The room's broadcasts, encoded once each and kept end to end, numbered by
/// a sequence that never repeats. Each session reads it from its own cursor
/// when it is about to write (or whenever its output is looked at), so a
/// broadcast costs one append here rather than one queue append per
/// recipient into a thousand cold queues; the recipient copies its run of
/// broadcasts while the log is hot in the cache. A reader that is idle and
/// has read everything asks to be told of the next broadcast (wait_next):
/// it reads that one at once and so has its write scheduled as before. Loop
/// thread only.
class BroadcastLog {
public:
  /// Something that reads the log: a session.
  class Reader {
  public:
    /// Reads every entry from its cursor to the log's end (BroadcastLog::read).
    virtual void take_broadcasts() = 0;

  protected:
    Reader() = default;
    ~Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

  private:
    friend class BroadcastLog;
    // The first sequence not read yet.
    std::uint64_t cursor_ = 0;
    // Its place among the log's readers, or none.
    std::size_t slot_ = no_slot;
    // Its place in the list told of the next broadcast, or none.
    std::size_t waiting_slot_ = no_slot;
    static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  };

  /// Compacts past `compact_bytes` payload bytes or `compact_entries` entries.
  explicit BroadcastLog(std::size_t compact_bytes = broadcast_log_compact_bytes,
                        std::size_t compact_entries = broadcast_log_compact_entries);
  ~BroadcastLog();
  BroadcastLog(const BroadcastLog&) = delete;
  BroadcastLog& operator=(const BroadcastLog&) = delete;

  /// Appends one broadcast (`entry`'s offset and size are set here), tells
  /// the readers waiting for it, and compacts when the log has grown past
  /// its bounds.
  void append(std::string_view payload, BroadcastEntry entry);
  /// The sequence the next broadcast gets.
  std::uint64_t end() const { return end_; }
  /// The sequence of the oldest entry still held.
  std::uint64_t begin() const { return end_ - entries_.size(); }
  /// Payload bytes held now.
  std::size_t held_bytes() const { return bytes_.size(); }

  /// Makes `reader` a reader from the log's end: it gets nothing broadcast before.
  void attach(Reader& reader);
  /// Forgets `reader` (before it goes away); what it has not read is left.
  void detach(Reader& reader);
  /// True when `reader` has read everything.
  bool caught_up(const Reader& reader) const { return reader.cursor_ == end_; }
  /// Hands `visit(entry, payload)` every entry from `reader`'s cursor on, in
  /// order, and moves the cursor to the end. A visit must not append.
  template <typename Visit>
  void read(Reader& reader, Visit visit);
  /// `reader`, caught up and idle, has its take_broadcasts() called at the
  /// next append (once; it asks again when it wants the one after).
  void wait_next(Reader& reader);
  /// Makes every reader that has not read what was appended before the
  /// last sweep read now, and forgets what all have read: called every
  /// sweep period, it bounds how long an entry waits for any reader to two
  /// periods, whatever becomes of the reader's writes. False when the log
  /// holds nothing more, so that the sweeps may stop.
  bool sweep();
  /// Has every reader read everything, as before anything reads what the
  /// sessions' queues, send windows or the relay counters hold.
  void catch_up_all();

  /// Counts every entry a reader takes in `relays` (by header) from now on;
  /// none: not counted. The counters must outlive their use.
  void count_relays_in(std::array<std::uint64_t, 256>* relays) { relays_ = relays; }
  std::array<std::uint64_t, 256>* relays() const { return relays_; }

private:
  /// Readers far behind read what they have not, then what all have read is forgotten.
  void compact();
  /// Readers whose cursor is before `sequence` take what they have not;
  /// then what every reader has taken is forgotten.
  void take_behind(std::uint64_t sequence);
  void drop_before(std::uint64_t sequence);

  std::size_t compact_bytes_;
  std::size_t compact_entries_;
  // The payloads of the entries held, end to end, and where the first of
  // them stands among all bytes ever appended.
  std::string bytes_;
  std::uint64_t bytes_begin_ = 0;
  // The entries held, the last of them numbered end_ - 1.
  std::vector<BroadcastEntry> entries_;
  std::uint64_t end_ = 0;
  // The readers attached, and those told of the next append.
  std::vector<Reader*> readers_;
  std::vector<Reader*> waiting_;
  std::vector<Reader*> telling_;
  // The end at the last sweep.
  std::uint64_t swept_end_ = 0;
  // The end when every reader was last made to catch up.
  std::uint64_t all_caught_up_at_ = 0;
  std::array<std::uint64_t, 256>* relays_ = nullptr;
};

template <typename Visit>
void BroadcastLog::read(Reader& reader, Visit visit) {
  const std::uint64_t first = begin();
  for (; reader.cursor_ < end_; ++reader.cursor_) {
    const BroadcastEntry& entry = entries_[static_cast<std::size_t>(reader.cursor_ - first)];
    visit(entry, std::string_view(bytes_.data() + (entry.offset - bytes_begin_), entry.size));
  }
}

}  // namespace network
