#pragma once

namespace base {

/// Whether `fd` is the stream that systemd named in JOURNAL_STREAM: the
/// service manager sets it to "DEVICE:INODE" of the journal socket it gave
/// the service as standard output or error. A descriptor that has been
/// redirected since (a shell's `>file`) no longer matches, so lines written
/// there stay plain. `journal_stream` is the variable's value (nullptr: unset).
bool is_journal_stream(int fd, const char* journal_stream);

/// The same with the process's own JOURNAL_STREAM.
bool is_journal_stream(int fd);

}  // namespace base
