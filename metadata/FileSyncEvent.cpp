// The change event's names, record and text form.
#include "metadata/FileSyncEvent.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The uint8_t casts stop a byte of 0x80 or more from being sign-extended where char is signed.
// Bounds are the caller's job, here and in GetU64.
uint16_t GetU16(const std::string& in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | (static_cast<uint8_t>(in[at + 1]) << 8));
}

uint64_t GetU64(const std::string& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + static_cast<size_t>(i)]);
  return v;
}

void PutPath(std::string& out, const std::string& path) {
  PutU16(out, static_cast<uint16_t>(path.size()));
  out += path;
}

[[noreturn]] void Malformed(const char* text) { throw std::runtime_error(text); }

}  // namespace

std::string EventTypeName(uint8_t type) {
  // 0xFF has every bit set, so it must be caught before the tests below spell it out as a rename
  // with every flag.
  if (type == kEventMultipleChanges) return "MULTIPLE_CHANGES";
  std::string name;
  auto add = [&name](const char* part) {
    if (!name.empty()) name += '|';
    name += part;
  };
  // The low two bits are compared as one number, since RENAME (3) shares its bits with DELETED (1)
  // and CREATED (2). For 0x92 this adds CREATED, then the tests below add FILESIZE and COMPLETED.
  switch (type & 3) {
    case kEventRename: add("RENAME"); break;
    case kEventCreated: add("CREATED"); break;
    case kEventDeleted: add("DELETED"); break;
    default: break;
  }
  if (type & kEventModifiedTime) add("MODIFIED_TIME");
  if (type & kEventCreationTime) add("CREATION_TIME");
  if (type & kEventFileSize) add("FILESIZE");
  if (type & kEventPermSecurity) add("PERM_SECURITY");
  if (type & kEventIsDir) add("IS_DIR");
  if (type & kEventCompleted) add("COMPLETED");
  return name.empty() ? "EMPTY" : name;
}

// The type byte comes first, then the length-prefixed path, the fields the type announces and last
// the event's created time. CREATED|FILESIZE on "a/b" takes 1 + 5 + 8 + 8 = 22 bytes.
std::string SerializeFileSyncEvent(const FileSyncEvent& e) {
  const uint8_t type = e.event_;
  std::string out(1, static_cast<char>(type & 0x7F));
  // Times are microseconds in memory and nanoseconds in the record; the parser divides by 1000
  // again.
  const uint64_t created = static_cast<uint64_t>(e.event_created_timestamp_ * 1000);
  if (e.arg1_.empty() && type == kEventEmpty) return out;
  if (e.arg1_.empty() && type == kEventMultipleChanges) {
    PutU64(out, created);
    return out;
  }
  PutPath(out, e.arg1_);
  if (type == kEventEmpty) return out;
  // 0xFF would pass each field test below, so it is kept out of them and carries no second path,
  // change time or size.
  if (type != kEventMultipleChanges) {
    if ((type & 3) == kEventRename) PutPath(out, e.arg2_);
    if (type & (kEventModifiedTime | kEventCreationTime)) PutU64(out, static_cast<uint64_t>(e.timestamp_ * 1000));
    if (type & kEventFileSize) PutU64(out, e.filesize_);
  }
  PutU64(out, created);
  return out;
}

void ParseFileSyncEvent(const std::string& r, FileSyncEvent& e) {
  // The caller's old values go first, so a throw further down leaves a partly filled event, not
  // the previous one.
  e = FileSyncEvent{};
  e.filesize_ = 0;
  const size_t n = r.size();
  if (n == 0) Malformed("Event malformed 0");
  e.event_ = static_cast<uint8_t>(r[0]);
  if (e.event_ == kEventEmpty) return;
  // 0x7F is 0xFF as written without bit 7. This branch reports no malformed record: a path or time
  // that does not fit keeps its default.
  if (e.event_ == 0x7F) {
    e.event_ = kEventMultipleChanges;
    size_t p = 1;
    if (n >= 3) {
      const size_t len = GetU16(r, 1);
      p = 3;
      if (n >= len + 3) {
        e.arg1_ = r.substr(3, len);
        p = len + 3;
      }
    }
    if (n >= p + 8) e.event_created_timestamp_ = static_cast<int64_t>(GetU64(r, p)) / 1000;
    return;
  }
  if (n <= 2) Malformed("Event malormed 1");
  const size_t len1 = GetU16(r, 1);
  // Must precede substr, which would quietly shorten a path that runs past the end instead of
  // failing.
  if (n < len1 + 3) Malformed("Event malformed 2");
  e.arg1_ = r.substr(3, len1);
  // p is the offset of the next unread field, so the blocks below must keep the order in which
  // SerializeFileSyncEvent writes.
  size_t p = len1 + 3;
  if ((e.event_ & 3) == kEventRename) {
    if (n < p + 2) Malformed("Event malformed 3");
    const size_t len2 = GetU16(r, p);
    if (n < p + 2 + len2) Malformed("Event malformed 4");
    e.arg2_ = r.substr(p + 2, len2);
    p += 2 + len2;
  }
  if (e.event_ & (kEventModifiedTime | kEventCreationTime)) {
    if (n < p + 8) Malformed("Event malformed 5");
    e.timestamp_ = static_cast<int64_t>(GetU64(r, p)) / 1000;
    p += 8;
  }
  if (e.event_ & kEventFileSize) {
    if (n < p + 8) Malformed("Event malformed 6");
    e.filesize_ = GetU64(r, p);
    p += 8;
  }
  if (n < p + 8) Malformed("Event malformed 7");
  e.event_created_timestamp_ = static_cast<int64_t>(GetU64(r, p)) / 1000;
}

std::ostream& PrintFileSyncEvent(std::ostream& out, const FileSyncEvent& e) {
  out << "event: {\n" << std::hex;
  // The cast is needed because a uint8_t prints as a character. Hex output lasts through
  // timestamp_; std::dec ends it before the size.
  out << "event_: " << static_cast<unsigned>(e.event_);
  switch (e.event_ & 3) {
    case kEventDeleted: out << " DELETED"; break;
    case kEventCreated: out << " CREATED"; break;
    case kEventRename: out << " RENAME"; break;
    default: break;
  }
  if (e.event_ & kEventModifiedTime) out << " mtime";
  if (e.event_ & kEventCreationTime) out << " ctime";
  if (e.event_ & kEventFileSize) out << " filesize";
  if (e.event_ & kEventIsDir) out << " DIR";
  out << "\n";
  out << "arg1_: '" << e.arg1_ << "'\n";
  out << "arg2_: '" << e.arg2_ << "'\n";
  out << "timestamp_: " << e.timestamp_ << "\n";
  out << std::dec << "filesize_: " << e.filesize_ << "\n";
  out << "event_created_timestamp_: " << e.event_created_timestamp_ << "\n";
  out << "}\n";
  return out;
}

int64_t WallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
