// detectfeatures: seven probes on threads of their own, one printer of
// their report lines, then the capability lines merged into the stored
// credential file, which is replaced whole so that a failed write leaves
// the old keys in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "credmgr/CredStore.h"
#include "credmgr/FeatureDetect.h"
#include "credmgr/Import.h"
#include "credmgr/Listing.h"
#include "credmgr/Platform.h"
#include "credmgr/S3Cloud.h"
#include "credmgr/Selection.h"
#include "credmgr/Text.h"

namespace tavo::credmgr {

namespace {
constexpr size_t kQueueCapacity = 10;
constexpr size_t kMaxLine = 64 * 1024;

// Report lines from the probes to the printer: Put waits while the queue
// is full, Take gives false once the queue is closed and empty.
class LineQueue {
 public:
  void Put(std::string line) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return lines_.size() < kQueueCapacity; });
    lines_.push_back(std::move(line));
    ready_.notify_one();
  }
  bool Take(std::string* line) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    room_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;  // guards lines_ and closed_
  std::condition_variable room_, ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

std::string Bool(bool b) { return b ? "true" : "false"; }

void RunProbes(Features& f, s3::S3ProtocolClient& client, const std::string& bucket, const Options& options) {
  LineQueue queue;
  std::thread printer([&queue] {
    std::string line;
    while (queue.Take(&line)) ProbeSay(line);
  });
  const std::string p = kTestPrefix;
  auto say = [&queue](const std::string& what, bool verdict) { queue.Put(what + ": " + Bool(verdict)); };
  std::vector<std::function<void()>> probes = {
      [&] { say("Metadata character set support", f.CheckMetadataCharsetSupport(client, bucket)); },
      [&] {
        f.CheckLongKeysSupport(client, bucket);
        say("Long keys support", f.LongKeySupport);
      },
      [&] {
        const int64_t length = f.CheckLongPathElementSupport(client, bucket);
        queue.Put("Long path elements supported length: " + std::to_string(length));
      },
      [&] {
        ChunkSizes sizes = f.CheckMultipartUploadChunkSizeLimits(client, bucket, options.maxChunkSizeDetect,
                                                                 options.minChunkSizeSearchIterations);
        const bool copies = f.CheckServerSideMultipartCopy(client, bucket, p + "SSC_source_mp", p + "SSC_copy_mp");
        say("Multipart upload support", f.MultiPartUploadSupport);
        queue.Put("Multipart upload chunk size limits: " + std::to_string(sizes.MinMB) + " " +
                  std::to_string(sizes.MaxMB));
        say("Server-side part copy support", copies);
      },
      [&] { say("Server-side copy support", f.CheckServerSideCopy(client, bucket, p + "SSC_source", p + "SSC_copy")); },
      [&] { say("Multi-objects delete", f.CheckMultiObjectsDelete(client, bucket, "multi_delete")); },
      [&] { say("Ranged download support", f.CheckRangeDownload(client, bucket, p + "_range")); },
  };
  std::vector<std::thread> running;
  for (auto& probe : probes) running.emplace_back(probe);
  for (std::thread& t : running) t.join();
  queue.Close();
  printer.join();
}

std::string AbsolutePath(const std::string& path, Error* error) {
  if (StartsWith(path, "/")) return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    *error = std::string(std::strerror(errno));
    return path;
  }
  return JoinPath(cwd, path);
}

std::string KeyOf(const std::string& line) { return Trim(line.substr(0, line.find('='))); }
std::string ValueOf(const std::string& line) {
  const size_t eq = line.find('=');
  return eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
}

// Writes lines into a new file beside path with path's mode and renames it
// over path.
Error ReplaceFile(const std::string& path, const std::vector<std::string>& lines, mode_t mode) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  const bool written = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    const int why = written ? errno : err;
    unlink(temp.c_str());
    return std::string(std::strerror(why));
  }
  return {};
}

Outcome SaveCaps(const std::string& path, const std::string& name, const std::string& caps) {
  // A missing file is created private: it is meant to hold keys.
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::printf("Failed opening file: %s", std::strerror(errno));
    return Fail(1, "[Error] can't open " + Quote(name) + ".\n");
  }
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  Result<std::string> text = ReadWholeFile(path);
  Error failed = text.error;
  std::vector<std::string> lines;
  if (!failed) {
    for (const std::string& line : Lines(text.value))
      if (line.size() > kMaxLine) failed = std::string("token too long");
  }
  if (!failed) failed = ReplaceFile(path, MergeCapLines(text.value, caps), st.st_mode & 07777);
  if (failed) {
    std::printf("Failed writing to file: %s", failed->c_str());
    return Fail(1, "[error] unable to write to " + Quote(name) + "\n");
  }
  return std::nullopt;
}
}  // namespace

std::vector<std::string> MergeCapLines(const std::string& fileText, const std::string& caps) {
  std::vector<std::string> kept;
  for (const std::string& raw : Lines(fileText))
    if (std::string line = Trim(raw); !line.empty()) kept.push_back(line);
  for (const std::string& cap : Lines(caps)) {
    bool matched = false;
    for (std::string& line : kept) {
      if (KeyOf(line) != KeyOf(cap)) continue;
      matched = true;
      if (ValueOf(line) != ValueOf(cap)) line = cap;
    }
    if (!matched) kept.push_back(cap);
  }
  return kept;
}

Outcome DetectFeaturesAction(const CommandContext& context, Options& options) {
  options.s->Stop();
  const std::vector<std::string>& args = context.args;
  if (args.empty() || args.size() > 2)
    return Fail(2, "[Error] Invalid arguments. Two arguments are required.\nRun 'tavo creds detectfeatures -h' for "
                   "details.");
  Result<ProcessedUri> processed = ProcessURI(args[0]);
  if (!processed.ok()) return Fail(2, *processed.error);
  if (processed.value.provider != "s3") return std::nullopt;
  const std::string bucket = processed.value.bucket;

  std::string name, path;
  if (args.size() == 2) {
    name = args[1];
    if (IsValid("s3", options.home, name).value) {
      path = options.home + "s3/credstore/" + name;
    } else {
      Error error;
      path = AbsolutePath(name, &error);
      Println(path);
      if (error) Println(*error);
    }
  } else {
    Result<std::string> picked = SelectCredfile({"s3"}, options.home);
    if (!picked.ok()) return Fail(2, *picked.error);
    name = picked.value;
    path = options.home + "s3/credstore/" + name;
  }

  options.s->StartWithSuffix(" Verifying access to " + bucket + " using " + name);
  Examined examined = ExamineCredfile(path);
  if (!examined.client || examined.error) {
    options.s->Stop();
    return Fail(2, "[Error] failed parsing credentials file");
  }
  auto* s3 = dynamic_cast<S3Cloud*>(examined.client.get());
  if (!s3) {
    options.s->Stop();
    return Fail(2, "[Error] features detection is only available for s3 credentials");
  }
  std::optional<BucketInfo> info = s3->AvailableBucket(bucket, *options.s);
  if (!info) {
    options.s->Stop();
    return Fail(2, "[Error] Cannot access " + Quote(args[0]) + " using " + Quote(name) +
                       ".\nPlease check your remote permissions or use an alternative credential file.");
  }
  std::shared_ptr<s3::S3ProtocolClient> session = s3->SessionFor(info->Region);

  options.s->Stop();
  options.s->StartWithSuffix("Detecting S3 provider capabilities...");
  Features features;
  RunProbes(features, *session, bucket, options);
  options.s->Stop();
  options.s->StartWithSuffix("Saving capabilities to credentials file...");
  Outcome saved = SaveCaps(path, name, features.EncodeCaps());
  options.s->Stop();
  return saved;
}

}  // namespace tavo::credmgr
