#include "common/Statistics.h"

#include "common/EnvMap.h"
#include "libc/RealFunctions.h"

namespace {

const char* NameOrPlaceholder(const char* name) { return name && *name ? name : "<noName>"; }

bool ReportOutOfRange() { return GetEnv("QK_LM_ATTEMPTS") != nullptr; }

}  // namespace

void FileTransferStats::AddRead(int kind, uint64_t bytesRead, uint64_t fileBytes, uint64_t time,
                                int count, const char* name) {
  activity_.fetch_add(1);
  if (bytesRead == 0 && fileBytes == ~uint64_t{0}) return;
  if (bytesRead > kTransferSizeLimit || fileBytes > kTransferSizeLimit) {
    if (ReportOutOfRange())
      real_fprintf(stderr,
                   "Logging out of range read file size! Name '%s', bytesXfer %zu bytesFile %zu "
                   "threshold %zu\n",
                   NameOrPlaceholder(name), static_cast<size_t>(bytesRead),
                   static_cast<size_t>(fileBytes), static_cast<size_t>(kTransferSizeLimit));
    if (bytesRead > kTransferSizeLimit) bytesRead = 0;
    if (fileBytes > kTransferSizeLimit) fileBytes = 0;
  }
  Counters& c = kinds_[kind];
  c.reads.fetch_add(static_cast<uint64_t>(count));
  c.bytesRead.fetch_add(bytesRead);
  c.readFileBytes.fetch_add(fileBytes);
  lastTransferTime_.exchange(time);
}

void FileTransferStats::AddWrite(int kind, uint64_t bytesWritten, uint64_t time, int count,
                                 const char* name) {
  activity_.fetch_add(1);
  if (bytesWritten > kTransferSizeLimit) {
    if (ReportOutOfRange())
      real_fprintf(stderr, "Logging out of range write file size! Name '%s', bytesXfer %zu threshold %zu\n",
                   NameOrPlaceholder(name), static_cast<size_t>(bytesWritten),
                   static_cast<size_t>(kTransferSizeLimit));
    bytesWritten = 0;
  }
  Counters& c = kinds_[kind];
  c.writes.fetch_add(static_cast<uint64_t>(count));
  c.bytesWritten.fetch_add(bytesWritten);
  lastTransferTime_.exchange(time);
}

void ActivityStats::Start(int mode, time_t now) {
  mode_.exchange(mode);
  time_t unset = 0;
  if (now != 0) startTime_.compare_exchange_strong(unset, now);
}

bool ActivityStats::Changed() const { return activity_.load() != lastReported_.load(); }

void ActivityStats::MarkReported() { lastReported_.exchange(activity_.load()); }

bool ActivityStats::ShouldReport() {
  int mode = mode_.load();
  if (mode < 0) return true;
  if (mode != 0 && activity_.load() != lastReported_.load()) return true;

  const Counters& cloud = kinds_[kCloudRaw];
  const Counters& cloudComp = kinds_[kCloudComp];
  const Counters& cloudVirt = kinds_[kCloudVirt];
  const Counters& localVirt = kinds_[kLocalVirt];
  uint64_t written = cloud.bytesWritten + cloudVirt.bytesWritten + localVirt.bytesWritten;
  uint64_t counts = cloud.reads + cloudComp.reads + cloud.writes + cloudVirt.writes + localVirt.writes;
  uint64_t bytes = cloud.bytesRead + cloudComp.bytesRead + written;
  uint64_t fileBytes = cloud.readFileBytes + cloudComp.readFileBytes + written;
  if (counts < 100 && bytes < 100000000 && fileBytes < 1000000000) return false;
  if (mode > 0) mode_.compare_exchange_strong(mode, 0);  // a concurrent change wins
  return true;
}

namespace {

void AppendUpDown(std::string& out, const FileTransferStats::Counters& c) {
  out += " up " + std::to_string(c.writes.load()) + "=" + std::to_string(c.bytesWritten.load());
  out += " down " + std::to_string(c.reads.load()) + "=" + std::to_string(c.bytesRead.load()) +
         "/" + std::to_string(c.readFileBytes.load());
}

void AppendDown(std::string& out, const FileTransferStats::Counters& c) {
  out += " down " + std::to_string(c.reads.load()) + "=" + std::to_string(c.bytesRead.load()) +
         "/" + std::to_string(c.readFileBytes.load());
}

}  // namespace

std::string FormatActivityStats(ActivityStats& stats, bool force, time_t now) {
  stats.lastReportTime_.exchange(now);
  stats.lastReported_.exchange(stats.activity_.load());
  int mode = stats.mode_.load();
  int shown = mode;
  do {
    if (mode > 0) {
      shown = mode;
      break;
    }
    shown = force ? 1 : mode - 1;
  } while (!stats.mode_.compare_exchange_weak(mode, shown));

  std::string out = "Activity " + std::to_string(shown) + " ";
  out += "Cloud: ";
  out += " raw:";
  AppendUpDown(out, stats.Kind(kCloudRaw));
  out += " virt:";
  AppendUpDown(out, stats.Kind(kCloudVirt));
  out += " comp:";
  AppendDown(out, stats.Kind(kCloudComp));
  out += " Local: ";
  out += " virt:";
  AppendUpDown(out, stats.Kind(kLocalVirt));
  out += " comp:";
  AppendDown(out, stats.Kind(kLocalComp));
  return out;
}
