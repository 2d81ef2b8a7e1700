#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {
class CfbBatch;
class CfbStream;
}

namespace network {

/// Bytes queued for a peer and not yet written. A reader that falls behind
/// for a moment (a burst of chat) may go past the soft bound for up to
/// soft_queued_write_seconds; a peer that stays past it longer, or reaches
/// the hard bound, does not read and is disconnected, as Redis closes a
/// client past its output buffer's hard limit, or past its soft limit for
/// longer than its soft seconds.
constexpr std::size_t soft_queued_write_bytes = 1024 * 1024;
constexpr std::int64_t soft_queued_write_seconds = 10;
constexpr std::size_t max_queued_write_bytes = 8 * 1024 * 1024;
/// What all sessions of a server may have queued together: past it, a
/// session past its soft bound is disconnected at once, so that memory stays
/// bounded however many sessions fall behind together.
constexpr std::size_t max_total_queued_write_bytes = 256 * 1024 * 1024;
/// Output buffer capacity a session keeps once everything queued is written
/// and it has stopped writing (see OutputQueue::trim).
constexpr std::size_t kept_output_capacity_bytes = 4 * 1024;
/// Capacity, in frames, of the list of queued sizes that a session keeps once idle.
constexpr std::size_t kept_queued_frames = 32;

/// What a queued frame of `payload` counts toward a queue's bounds and its
/// send window when queued: the marker of an encrypted frame, the payload,
/// the terminator, and the stuffing of a clear frame (an encrypted frame's
/// stuffing is known once it is encrypted).
std::size_t queued_frame_bytes(std::string_view payload, bool encrypted);

/// The bytes of one write, laid out in place: growing it leaves the new room
/// uninitialised, since the frames are written straight into it.
class WriteBuffer {
public:
  /// Room for `bytes` from the start, for a buffer that holds nothing; a
  /// larger room than held so far is allocated anew.
  char* room_for(std::size_t bytes) {
    if (bytes > capacity_) {
      data_.reset(new char[bytes]);
      capacity_ = bytes;
    }
    return data_.get();
  }
  void set_size(std::size_t size) { size_ = size; }
  void clear() { size_ = 0; }
  /// Frees the room (the buffer must be empty).
  void release() {
    data_.reset();
    capacity_ = 0;
  }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// One frame queued and not framed yet: its payload as queued (plain) and
/// whether it goes out encrypted.
struct QueuedFrame {
  std::string payload;
  bool encrypted = false;

  friend bool operator==(const QueuedFrame& a, const QueuedFrame& b) {
    return a.payload == b.payload && a.encrypted == b.encrypted;
  }
  friend bool operator!=(const QueuedFrame& a, const QueuedFrame& b) { return !(a == b); }
};

/// The bytes that the output queues sharing it count toward their bounds,
/// together. Loop thread only.
class QueueTotal {
public:
  explicit QueueTotal(std::size_t max_bytes = max_total_queued_write_bytes) : max_bytes_(max_bytes) {}
  std::size_t bytes() const { return bytes_; }
  bool exceeded() const { return bytes_ > max_bytes_; }

private:
  friend class OutputQueue;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
};

/// The frames queued for one peer and the write that carries them: plain
/// payloads in the order queued, bounded in bytes, framed (encrypted,
/// stuffed, terminated) into one write buffer when a write starts. Knows no
/// socket, no clock and no session: the session decides when to write and
/// meters what this reports.
class OutputQueue {
public:
  /// What push() did with one payload.
  struct Pushed {
    /// What the frame takes as far as is known now: the marker of an
    /// encrypted frame, the payload, the terminator, and the stuffing of a
    /// clear frame. An encrypted frame's stuffing is known once it is
    /// encrypted, and frame_into_write() reports it.
    std::size_t frame_bytes = 0;
    /// False when the payload took the queue past a bound: then the queue
    /// has been emptied (the write buffer stays) and the peer is to be cut off.
    bool accepted = false;
    /// The bound it went past, when not accepted.
    std::size_t bound_bytes = 0;
  };

  /// Frames queued and being written, exempt ones aside, may take up to
  /// `max_bytes`, and more than `soft_bytes` for less than `soft_seconds`
  /// (of the clock that push() is given).
  explicit OutputQueue(std::size_t max_bytes = max_queued_write_bytes, std::size_t soft_bytes = soft_queued_write_bytes,
                       std::int64_t soft_seconds = soft_queued_write_seconds)
      : max_bytes_(max_bytes), soft_bytes_(soft_bytes), soft_seconds_(soft_seconds) {}
  ~OutputQueue();
  OutputQueue(OutputQueue&&) = delete;
  OutputQueue& operator=(OutputQueue&&) = delete;

  /// Counts this queue's bytes into `total` from now on; past the total's
  /// bound, a queue past its soft bound takes no more.
  void share_total(std::shared_ptr<QueueTotal> total);

  /// Queues `payload` after the others, at `now_seconds`; it goes out
  /// through the write's stream when `encrypted`. An `exempt` frame does not
  /// count toward the bounds (see exemption_free).
  Pushed push(std::string_view payload, bool encrypted, bool exempt = false, std::int64_t now_seconds = 0);
  /// Frame bytes that may still be pushed before the queue goes past its
  /// soft bound: a push that stays within it is accepted whatever the time
  /// and the shared total.
  std::size_t soft_room() const {
    const std::size_t counted = counted_bytes();
    return counted < soft_bytes_ ? soft_bytes_ - counted : 0;
  }
  /// Queues payloads after the others as push() does one by one, for
  /// payloads that together take no more than soft_room(): `payloads` end to
  /// end, cut by `sizes`, all going out encrypted or all not, taking
  /// `frame_bytes` (their Pushed::frame_bytes summed). One append for a run
  /// of broadcasts instead of one per frame.
  void push_within_soft(std::string_view payloads, const std::vector<std::uint32_t>& sizes, bool encrypted,
                        std::size_t frame_bytes);
  /// Keeps the place after what is queued now for an answer that is not
  /// made yet: frames queued later wait behind it.
  void set_mark();
  /// Forgets the mark: the answer will not come.
  void unmark() { marked_ = false; }
  /// True from set_mark() until push_at_mark(), unmark() or clear().
  bool marked() const { return marked_; }
  /// As push(), at the mark (at the end when there is none); the mark is gone then.
  Pushed push_at_mark(std::string_view payload, bool encrypted, std::int64_t now_seconds = 0);
  /// True when no exempt frame waits, queued or in the write buffer: an
  /// answer of the server's state queued now may be exempt. A second one
  /// queued while the first waits counts in full, so that a peer that asks
  /// again without reading is still cut off.
  bool exemption_free() const { return exempt_queued_bytes_ == 0 && exempt_writing_bytes_ == 0; }

  /// Frames every queued payload into the write buffer, in order, and
  /// empties the queue (it must be unmarked, and the write buffer empty).
  /// Each run of encrypted payloads, which lie end to end, goes through
  /// `encryptor` in one pass. Returns the stuffing that the encrypted frames took.
  std::size_t frame_into_write(crypto::CfbStream& encryptor);
  /// Hands the encrypted payloads queued since the last seal() or write to
  /// `batch`, for `encryptor`, which the next write must be given: the
  /// write then frames them as they are and encrypts only what came after.
  /// The queue must not change until the batch has run. A marked queue
  /// hands nothing (a payload may still come before the mark).
  void seal(crypto::CfbBatch& batch, crypto::CfbStream& encryptor);
  /// The framed bytes of the write in flight; empty between writes.
  const WriteBuffer& write_buffer() const { return writing_; }
  /// The write buffer has been written whole: it is emptied, and freed when
  /// it is far larger than this write needed.
  void end_write();
  /// Drops every queued frame and the mark; the write buffer stays.
  void clear();

  bool empty() const { return sizes_.empty(); }
  std::size_t frame_count() const { return sizes_.size(); }
  /// Bytes that count toward the bound: queued and being written, exempt frames aside.
  std::size_t counted_bytes() const {
    return queued_bytes_ + writing_bytes_ - exempt_queued_bytes_ - exempt_writing_bytes_;
  }
  /// The bound that what is queued goes past at `now_seconds`, or 0: the
  /// hard one, or the soft one once it has been past it for its seconds (or
  /// while the shared total is past its own bound). A push() past a bound
  /// is refused; this tells a queue that no push looks at any more.
  std::size_t bound_passed(std::int64_t now_seconds);
  /// True while the queue has been past its soft bound since a push or a write looked.
  bool past_soft() const { return past_soft_since_.has_value(); }
  /// How many times frame_into_write() has run.
  std::uint64_t writes() const { return writes_; }

  /// The frames queued now, in order (for a handover to another process).
  std::vector<QueuedFrame> queued_frames() const;
  /// Appends every queued frame to `out` framed as frame_into_write() would
  /// frame it, the encrypted ones through `encryptor` (a stream standing
  /// where the write's would, which moves on past them), for a handover to
  /// another process; the queue does not change. Returns the stuffing that
  /// the encrypted frames took.
  std::size_t frame_copy_into(std::string& out, crypto::CfbStream& encryptor) const;
  /// Makes `framed` (frames laid out for the socket already, as of another
  /// process's write in flight) the write buffer; it must be empty.
  void restore_write(std::string_view framed);

  /// True when a buffer holds more room than an idle session keeps.
  bool holds_spare_room() const;
  /// Frees the room over what an idle session keeps, of every buffer that
  /// holds nothing now.
  void trim();
  /// True when a buffer has room of its own, in use or not.
  bool holds_room() const;
  /// Frees the room of every buffer that holds nothing now: for a session
  /// that has stopped writing, whose next write allocates it again.
  void release_room();

private:
  /// What the queued frames take framed, at most, with the slack that
  /// write_ready_frame may scribble on.
  std::size_t framed_room() const;
  /// Frames every queued payload at `out`, in order, and returns the end;
  /// adds the stuffing of the encrypted frames to `stuffing`. Each run of
  /// encrypted payloads is handed to `encrypt_run(offset, bytes)` (its place
  /// among the payloads), which returns its bytes encrypted, followed by any
  /// bytes that may be read past it.
  template <typename EncryptRun>
  char* frame_queued(char* out, std::size_t& stuffing, EncryptRun&& encrypt_run) const;
  Pushed insert(std::string_view payload, bool encrypted, bool exempt, std::int64_t now_seconds, std::size_t at_frame,
                std::size_t at_byte);
  /// Brings the shared total in line with counted_bytes().
  void sync_total();

  std::size_t max_bytes_;
  std::size_t soft_bytes_;
  std::int64_t soft_seconds_;
  // Since when the queue has been past its soft bound without a break, at
  // the pushes and writes that looked; none while it is not.
  std::optional<std::int64_t> past_soft_since_;
  // The total shared with the server's other queues, and what this one put in it.
  std::shared_ptr<QueueTotal> total_;
  std::size_t in_total_ = 0;
  // Payloads queued since the last write started, end to end and not yet
  // encrypted, and the size of each (with a bit for those that go out
  // encrypted). The next write takes all of them, in order.
  std::string payloads_;
  std::vector<std::uint32_t> sizes_;
  // What the queued frames take (Pushed::frame_bytes), and the part of it
  // that is exempt from the bound.
  std::size_t queued_bytes_ = 0;
  std::size_t exempt_queued_bytes_ = 0;
  // The framed bytes of the write in flight, and the queued bytes of its
  // frames, all and exempt, which still count until it is written.
  WriteBuffer writing_;
  std::size_t writing_bytes_ = 0;
  std::size_t exempt_writing_bytes_ = 0;
  // The place of a pending answer: the frames and payload bytes ahead of it.
  bool marked_ = false;
  std::size_t mark_frames_ = 0;
  std::size_t mark_bytes_ = 0;
  // The leading payload bytes and frames handed to a batch by seal().
  std::size_t sealed_bytes_ = 0;
  std::size_t sealed_frames_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace network
