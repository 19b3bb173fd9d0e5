// Hidden-folder locations, attribute entry keys, listing order and listing threads.
#include "metadata/MetadataHelpers.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "common/Blake3Hash.h"
#include "consolidation/NameDigest.h"

namespace {

// A directory (empty name) keeps its attributes in its parent's folder.
void ToParentWhenDirectory(CLOUDURI& loc) {
  if (!loc.name.empty()) return;
  if (!loc.prefix.empty() && loc.prefix.back() == '/') loc.prefix.pop_back();
  const size_t slash = loc.prefix.rfind('/');
  loc.prefix = slash == std::string::npos ? std::string() : loc.prefix.substr(0, slash + 1);
}

}  // namespace

CLOUDURI MakeHiddenFolderUri(CLOUDURI loc) {
  ToParentWhenDirectory(loc);
  if (loc.prefix == "/")
    loc.prefix.clear();
  else if (!loc.prefix.empty() && loc.prefix.back() != '/')
    loc.prefix += '/';
  loc.prefix += kHiddenFolderMarker;
  loc.prefix += '/';
  loc.name.clear();
  return loc;
}

std::string AttributeEntryKey(const CLOUDURI& location) {
  const Blake3Digest16 digest = Blake3Hash16(location.prefix + location.name);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

CLOUDURI MakeSingleAttributeUri(CLOUDURI loc, const std::string& name, bool hashName) {
  ToParentWhenDirectory(loc);
  if (loc.prefix == "/") loc.prefix.clear();
  loc.prefix += kHiddenFolderMarker;
  loc.prefix += "/S/";
  loc.name = hashName && !name.empty() ? HashedAttributeName(name) : name;
  return loc;
}

// The writers file every object of a long entry (its name links and the
// chunks of its record) under this digest text of the entry name.
std::string HashedAttributeName(const std::string& name) { return consolidation::NameDigestText(name); }

bool ListingRecordLess(const CloudList::RecordPtr& a, const CloudList::RecordPtr& b) {
  if (!a || !b) return !a && b;
  const bool aDir = a->kind == 'D', bDir = b->kind == 'D';
  if (aDir != bDir) return aDir;
  const size_t n = std::min(a->name.size(), b->name.size());
  const int c = std::memcmp(a->name.data(), b->name.data(), n);
  if (c != 0) return c < 0;
  return a->name.size() < b->name.size();
}

std::thread StartListingThread(const std::string& name, std::function<void()> runner) {
  sigset_t all, old;
  sigfillset(&all);
  sigdelset(&all, SIGSEGV);
  const bool blocked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  struct Restore {
    bool blocked;
    sigset_t* old;
    ~Restore() {
      if (blocked) pthread_sigmask(SIG_SETMASK, old, nullptr);
    }
  } restore{blocked, &old};
  // The new thread inherits the blocked mask.
  return std::thread([name, runner = std::move(runner)]() {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    runner();
  });
}
