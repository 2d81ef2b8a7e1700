#include "network/broadcast_log.hpp"

#include <algorithm>

namespace network {

BroadcastLog::BroadcastLog(std::size_t compact_bytes, std::size_t compact_entries)
    : compact_bytes_(compact_bytes), compact_entries_(compact_entries) {}

BroadcastLog::~BroadcastLog() {
  // Sessions may outlive the server that made the log; they keep it alive
  // through their reference, so every reader detaches itself.
  for (Reader* reader : readers_) reader->slot_ = Reader::no_slot;
  for (Reader* reader : waiting_) {
    if (reader) reader->waiting_slot_ = Reader::no_slot;
  }
}

void BroadcastLog::append(std::string_view payload, BroadcastEntry entry) {
  entry.offset = bytes_begin_ + bytes_.size();
  entry.size = static_cast<std::uint32_t>(payload.size());
  bytes_.append(payload);
  entries_.push_back(entry);
  ++end_;
  // Those told read the entry now, as the registry walk used to deliver it,
  // and so have their writes scheduled; a reader that asks again while it
  // is being told lands in the emptied list, for the next append.
  telling_.swap(waiting_);
  for (Reader*& reader : telling_) {
    if (reader) reader->waiting_slot_ = Reader::no_slot;
  }
  for (std::size_t i = 0; i < telling_.size(); ++i) {
    if (Reader* const reader = telling_[i]) reader->take_broadcasts();
  }
  telling_.clear();
  if (bytes_.size() > compact_bytes_ || entries_.size() > compact_entries_) compact();
}

void BroadcastLog::attach(Reader& reader) {
  if (reader.slot_ != Reader::no_slot) return;
  reader.cursor_ = end_;
  reader.slot_ = readers_.size();
  readers_.push_back(&reader);
}

void BroadcastLog::detach(Reader& reader) {
  if (reader.waiting_slot_ != Reader::no_slot) {
    waiting_[reader.waiting_slot_] = nullptr;
    reader.waiting_slot_ = Reader::no_slot;
  }
  // A reader being told now is in the list that append() walks.
  std::replace(telling_.begin(), telling_.end(), &reader, static_cast<Reader*>(nullptr));
  if (reader.slot_ == Reader::no_slot) return;
  Reader* const last = readers_.back();
  readers_[reader.slot_] = last;
  last->slot_ = reader.slot_;
  readers_.pop_back();
  reader.slot_ = Reader::no_slot;
}

void BroadcastLog::wait_next(Reader& reader) {
  if (reader.waiting_slot_ != Reader::no_slot || reader.slot_ == Reader::no_slot) return;
  reader.waiting_slot_ = waiting_.size();
  waiting_.push_back(&reader);
}

void BroadcastLog::catch_up_all() {
  if (all_caught_up_at_ == end_) return;
  take_behind(end_);
  all_caught_up_at_ = end_;
}

bool BroadcastLog::sweep() {
  const std::uint64_t before = swept_end_;
  swept_end_ = end_;
  take_behind(before);
  return !entries_.empty();
}

void BroadcastLog::compact() {
  // Readers in the older half are far behind what a write interval leaves
  // (a reader that writes takes at every write): one that does not write
  // (its peer does not read, or it waits for an answer) takes its entries
  // into its own queue now, where the queue's bounds apply as they always did.
  take_behind(begin() + entries_.size() / 2);
}

void BroadcastLog::take_behind(std::uint64_t sequence) {
  // Taking never appends, so the readers stay as they are during the walk.
  std::uint64_t oldest = end_;
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    Reader& reader = *readers_[i];
    if (reader.cursor_ < sequence) reader.take_broadcasts();
    oldest = std::min(oldest, reader.cursor_);
  }
  drop_before(oldest);
}

void BroadcastLog::drop_before(std::uint64_t sequence) {
  const std::uint64_t first = begin();
  if (sequence <= first) return;
  const std::size_t count = static_cast<std::size_t>(sequence - first);
  if (count == entries_.size()) {
    bytes_begin_ += bytes_.size();
    bytes_.clear();
    entries_.clear();
    return;
  }
  const std::uint64_t kept_offset = entries_[count].offset;
  bytes_.erase(0, static_cast<std::size_t>(kept_offset - bytes_begin_));
  bytes_begin_ = kept_offset;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace network
