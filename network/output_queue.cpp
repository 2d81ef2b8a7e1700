#include "network/output_queue.hpp"

#include <algorithm>

#include "crypto/cfb_batch.hpp"
#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"

namespace network {

namespace {

// Marks a queued payload that goes out encrypted; the other bits hold its size.
constexpr std::uint32_t encrypted_bit = 0x80000000u;
constexpr std::size_t max_payload_bytes = encrypted_bit - 1;

std::size_t size_of(std::uint32_t entry) { return entry & ~encrypted_bit; }
bool is_encrypted(std::uint32_t entry) { return (entry & encrypted_bit) != 0; }

// True when a buffer of `capacity` that held `used` this time is worth
// freeing now: over what an idle session keeps, and over four times the use.
bool shrinks_to(std::size_t capacity, std::size_t used, std::size_t kept) {
  return capacity > kept && capacity / 4 > used;
}

}  // namespace

std::size_t queued_frame_bytes(std::string_view payload, bool encrypted) {
  return payload.size() + (encrypted ? 2 : 1) + (encrypted ? 0 : stuffing_added_bytes(payload));
}

OutputQueue::~OutputQueue() {
  if (total_) total_->bytes_ -= in_total_;
}

void OutputQueue::share_total(std::shared_ptr<QueueTotal> total) {
  if (total_) total_->bytes_ -= in_total_;
  in_total_ = 0;
  total_ = std::move(total);
  sync_total();
}

void OutputQueue::sync_total() {
  if (!total_) return;
  total_->bytes_ -= in_total_;
  in_total_ = counted_bytes();
  total_->bytes_ += in_total_;
}

OutputQueue::Pushed OutputQueue::push(std::string_view payload, bool encrypted, bool exempt, std::int64_t now_seconds) {
  return insert(payload, encrypted, exempt, now_seconds, sizes_.size(), payloads_.size());
}

void OutputQueue::set_mark() {
  marked_ = true;
  mark_frames_ = sizes_.size();
  mark_bytes_ = payloads_.size();
}

OutputQueue::Pushed OutputQueue::push_at_mark(std::string_view payload, bool encrypted, std::int64_t now_seconds) {
  const bool at_mark = marked_;
  marked_ = false;
  if (!at_mark) return push(payload, encrypted, false, now_seconds);
  return insert(payload, encrypted, false, now_seconds, mark_frames_, mark_bytes_);
}

std::size_t OutputQueue::bound_passed(std::int64_t now_seconds) {
  const std::size_t counted = counted_bytes();
  if (counted > max_bytes_) return max_bytes_;
  if (counted <= soft_bytes_) {
    past_soft_since_.reset();
    return 0;
  }
  if (!past_soft_since_) past_soft_since_ = now_seconds;
  // A reader that caught up meanwhile has been seen below the bound and started afresh.
  if (now_seconds - *past_soft_since_ >= soft_seconds_) return soft_bytes_;
  if (total_ && total_->exceeded()) return soft_bytes_;
  return 0;
}

void OutputQueue::push_within_soft(std::string_view payloads, const std::vector<std::uint32_t>& sizes,
                                   bool encrypted, std::size_t frame_bytes) {
  payloads_.append(payloads);
  const std::uint32_t bit = encrypted ? encrypted_bit : 0;
  for (const std::uint32_t size : sizes) sizes_.push_back(size | bit);
  queued_bytes_ += frame_bytes;
  sync_total();
  // As a push that stays below the soft bound finds the queue.
  past_soft_since_.reset();
}

OutputQueue::Pushed OutputQueue::insert(std::string_view payload, bool encrypted, bool exempt,
                                        std::int64_t now_seconds, std::size_t at_frame, std::size_t at_byte) {
  // Frames are encrypted in the order they are queued, when the write that
  // takes them starts: one pass of the stream over all of them costs far
  // less than one per frame, and the bytes are the same.
  Pushed pushed;
  pushed.frame_bytes = queued_frame_bytes(payload, encrypted);
  if (exempt) exempt_queued_bytes_ += pushed.frame_bytes;
  queued_bytes_ += pushed.frame_bytes;
  sync_total();
  pushed.bound_bytes = payload.size() > max_payload_bytes ? max_bytes_ : bound_passed(now_seconds);
  if (pushed.bound_bytes > 0) {
    clear();
    return pushed;
  }
  const std::uint32_t entry = static_cast<std::uint32_t>(payload.size()) | (encrypted ? encrypted_bit : 0);
  if (at_frame == sizes_.size()) {
    payloads_.append(payload);
    sizes_.push_back(entry);
  } else {
    payloads_.insert(at_byte, payload);
    sizes_.insert(sizes_.begin() + static_cast<std::ptrdiff_t>(at_frame), entry);
  }
  pushed.accepted = true;
  return pushed;
}

std::size_t OutputQueue::framed_room() const {
  // Room for the frames at their longest, taken once and cut to what they
  // need, so that a frame costs no growth of the buffer.
  std::size_t room = ready_frame_slack_bytes;
  for (const std::uint32_t entry : sizes_) room += ready_frame_room(size_of(entry));
  return room;
}

template <typename EncryptRun>
char* OutputQueue::frame_queued(char* out, std::size_t& stuffing, EncryptRun&& encrypt_run) const {
  const std::size_t count = sizes_.size();
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count;) {
    if (!is_encrypted(sizes_[i])) {
      const std::size_t size = sizes_[i];
      out = write_ready_frame(out, std::string_view(payloads_.data() + offset, size), false);
      offset += size;
      ++i;
      continue;
    }
    // A run of encrypted payloads lies end to end: the stream runs over all
    // of it at once, then each is framed.
    std::size_t run_end = i;
    std::size_t run_bytes = 0;
    for (; run_end < count && is_encrypted(sizes_[run_end]); ++run_end) run_bytes += size_of(sizes_[run_end]);
    const std::string_view run = encrypt_run(offset, run_bytes);
    std::size_t run_offset = 0;
    for (; i < run_end; ++i) {
      const std::size_t size = size_of(sizes_[i]);
      char* const frame_end =
          write_ready_frame(out, std::string_view(run.data() + run_offset, size), true, run.size() - run_offset);
      stuffing += static_cast<std::size_t>(frame_end - out) - (size + 2);
      out = frame_end;
      run_offset += size;
    }
    offset += run_bytes;
  }
  return out;
}

std::size_t OutputQueue::frame_into_write(crypto::CfbStream& encryptor) {
  ++writes_;
  const std::size_t count = sizes_.size();
  const std::size_t payload_bytes = payloads_.size();
  char* const start = writing_.room_for(framed_room());
  std::size_t stuffing = 0;
  // Encrypted in place, what seal() handed to a batch aside (it is encrypted already).
  char* const end = frame_queued(start, stuffing, [&](std::size_t at, std::size_t bytes) {
    const std::size_t unsealed = std::max(at, sealed_bytes_);
    if (at + bytes > unsealed) encryptor.process(&payloads_[unsealed], at + bytes - unsealed);
    return std::string_view(payloads_.data() + at, payloads_.size() - at);
  });
  writing_.set_size(static_cast<std::size_t>(end - start));
  payloads_.clear();
  sizes_.clear();
  sealed_bytes_ = 0;
  sealed_frames_ = 0;
  // Room that a burst (the answer to a Join) left far beyond what is queued
  // now goes at once, not when the session falls quiet: a session that keeps
  // receiving a few relays would otherwise keep it for as long as it plays.
  if (shrinks_to(payloads_.capacity(), payload_bytes, kept_output_capacity_bytes)) std::string().swap(payloads_);
  if (shrinks_to(sizes_.capacity(), count, kept_queued_frames)) std::vector<std::uint32_t>().swap(sizes_);
  writing_bytes_ = queued_bytes_;
  exempt_writing_bytes_ = exempt_queued_bytes_;
  queued_bytes_ = 0;
  exempt_queued_bytes_ = 0;
  return stuffing;
}

std::size_t OutputQueue::frame_copy_into(std::string& out, crypto::CfbStream& encryptor) const {
  const std::size_t start = out.size();
  out.resize(start + framed_room());
  char* const begin = &out[start];
  std::size_t stuffing = 0;
  // Each run of encrypted payloads is encrypted in a copy of its own, so
  // that the queue stays as it was.
  std::string run;
  char* const end = frame_queued(begin, stuffing, [&](std::size_t at, std::size_t bytes) {
    run.assign(payloads_.data() + at, bytes);
    // What seal() handed to a batch is encrypted already, and the stream is past it.
    const std::size_t unsealed = std::max(at, sealed_bytes_);
    if (at + bytes > unsealed) encryptor.process(&run[unsealed - at], at + bytes - unsealed);
    return std::string_view(run);
  });
  out.resize(start + static_cast<std::size_t>(end - begin));
  return stuffing;
}

void OutputQueue::seal(crypto::CfbBatch& batch, crypto::CfbStream& encryptor) {
  if (marked_) return;
  const std::size_t count = sizes_.size();
  std::size_t offset = sealed_bytes_;
  for (std::size_t i = sealed_frames_; i < count;) {
    if (!is_encrypted(sizes_[i])) {
      offset += sizes_[i];
      ++i;
      continue;
    }
    const std::size_t run_begin = offset;
    for (; i < count && is_encrypted(sizes_[i]); ++i) offset += size_of(sizes_[i]);
    batch.add(encryptor, &payloads_[run_begin], offset - run_begin);
  }
  sealed_bytes_ = offset;
  sealed_frames_ = count;
}

void OutputQueue::end_write() {
  const bool oversized = shrinks_to(writing_.capacity(), writing_.size(), kept_output_capacity_bytes);
  writing_.clear();
  if (oversized) writing_.release();
  writing_bytes_ = 0;
  exempt_writing_bytes_ = 0;
  sync_total();
  if (counted_bytes() <= soft_bytes_) past_soft_since_.reset();
}

void OutputQueue::clear() {
  payloads_.clear();
  sizes_.clear();
  sealed_bytes_ = 0;
  sealed_frames_ = 0;
  queued_bytes_ = 0;
  exempt_queued_bytes_ = 0;
  marked_ = false;
  sync_total();
  if (counted_bytes() <= soft_bytes_) past_soft_since_.reset();
}

std::vector<QueuedFrame> OutputQueue::queued_frames() const {
  std::vector<QueuedFrame> frames;
  frames.reserve(sizes_.size());
  std::size_t offset = 0;
  for (const std::uint32_t entry : sizes_) {
    const std::size_t size = size_of(entry);
    frames.push_back(QueuedFrame{payloads_.substr(offset, size), is_encrypted(entry)});
    offset += size;
  }
  return frames;
}

void OutputQueue::restore_write(std::string_view framed) {
  char* const room = writing_.room_for(framed.size());
  if (!framed.empty()) std::copy(framed.begin(), framed.end(), room);
  writing_.set_size(framed.size());
  writing_bytes_ = framed.size();
  exempt_writing_bytes_ = 0;
  sync_total();
}

bool OutputQueue::holds_spare_room() const {
  return payloads_.capacity() > kept_output_capacity_bytes || writing_.capacity() > kept_output_capacity_bytes ||
         sizes_.capacity() > kept_queued_frames;
}

void OutputQueue::trim() {
  // A burst leaves no memory behind on a session that then goes quiet.
  if (payloads_.empty() && payloads_.capacity() > kept_output_capacity_bytes) std::string().swap(payloads_);
  if (writing_.empty() && writing_.capacity() > kept_output_capacity_bytes) writing_.release();
  if (sizes_.empty() && sizes_.capacity() > kept_queued_frames) std::vector<std::uint32_t>().swap(sizes_);
}

bool OutputQueue::holds_room() const {
  return payloads_.capacity() > std::string().capacity() || writing_.capacity() > 0 || sizes_.capacity() > 0;
}

void OutputQueue::release_room() {
  // A thousand idle sessions each keeping a write's room add up to megabytes.
  if (payloads_.empty()) std::string().swap(payloads_);
  if (writing_.empty()) writing_.release();
  if (sizes_.empty()) std::vector<std::uint32_t>().swap(sizes_);
}

}  // namespace network
