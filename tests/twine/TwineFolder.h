// A Twine folder for the tests: a local folder (Twine root and direct-access
// root at once) whose objects live under a second folder through the
// testLocal back end ("testLocal://?DIR/cloud/"), files made and migrated
// with the real creation sequence, and what a path holds read back from
// whichever form it is in. One test process (or fork child) at a time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "clientfs/ClientFile.h"
#include "clientfs/TestLocalClientFS.h"
#include "tests/support/TestEnv.h"
#include "twine/CloudPath.h"
#include "twine/ShadowCreation.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

namespace tavo::test {

class TwineFolder {
 public:
  // Objects under cloudRoot through cloud; by default the testLocal folder.
  explicit TwineFolder(ClientFS* cloud = nullptr, const std::string& cloudRoot = "") : cloud_(cloud ? cloud : &local_) {
    root_ = tmp_ / "local/";
    cloudDir_ = tmp_ / "cloud/";
    (void)mkdir(root_.c_str(), 0755);
    (void)mkdir(cloudDir_.c_str(), 0755);
    (void)chmod(tmp_.path().c_str(), 0755);
    cloudRoot_ = cloud ? cloudRoot : "testLocal://?" + cloudDir_;
  }
  const std::string& root() const { return root_; }
  const std::string& cloudRoot() const { return cloudRoot_; }
  const std::string& cloudDir() const { return cloudDir_; }
  ClientFS& cloud() { return *cloud_; }
  std::string Path(const std::string& name) const { return root_ + name; }
  std::string Shadow(const std::string& name) const { return twine::ShadowPathBeside(Path(name)); }
  std::string UriFor(const std::string& name) const { return cloudRoot_ + std::to_string(++serial_) + "." + name; }

  // A manager over this folder; migrating as TAVO_MOUNT would make it.
  std::unique_ptr<twine::TTFSSynchronizerManager> Manager(bool migrating, bool start = true, int64_t minSize = 0,
                                                          int64_t minAge = 0) {
    auto m = std::make_unique<twine::TTFSSynchronizerManager>();
    m->Configure(root_, "", cloudRoot_, cloud_, migrating, minSize, minAge);
    m->ResolveDirectAccessPath();
    if (start) m->Start();
    return m;
  }

  // Writes name with text and migrates it; the object's URI.
  std::string Migrated(const std::string& name, const std::string& text, mode_t mode = 0644) {
    WriteFileText(Path(name), text);
    (void)chmod(Path(name).c_str(), mode);
    std::string uri = UriFor(name);
    if (!twine::MigrateFileToObject(Path(name), uri, *cloud_)) return "";
    return uri;
  }

  // What the path holds: the local file when it exists, else the object its
  // shadow names; "<none>" when neither can be read.
  std::string Content(const std::string& name) {
    struct stat st;
    if (lstat(Path(name).c_str(), &st) == 0) return ReadFileText(Path(name));
    std::string uri = twine::ReadShadowUri(Shadow(name));
    if (uri.empty()) return "<none>";
    std::unique_ptr<ClientFile> object = cloud_->open(twine::CloudPathOf(uri).c_str(), O_RDONLY, 0);
    if (!object) return "<none>";
    std::string out;
    char buffer[65536];
    for (int64_t at = 0;;) {
      ssize_t n = object->pread(buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    object->close();
    return out;
  }

  bool ObjectExists(const std::string& uri) {
    struct stat st;
    return cloud_->stat(twine::CloudPathOf(uri).c_str(), &st, false, nullptr) == 0;
  }

  // The names in a folder (hidden names included).
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }
  // The objects of the testLocal cloud folder that no shadow or temporary shadow names.
  std::set<std::string> UnnamedObjects() {
    std::set<std::string> named;
    for (const std::string& n : Names(root_))
      if (twine::IsHiddenTwineName(n)) named.insert(twine::ReadShadowUri(root_ + n));
    std::set<std::string> unnamed;
    for (const std::string& o : Names(cloudDir_))
      if (!named.count(cloudRoot_ + o)) unnamed.insert(o);
    return unnamed;
  }

 private:
  TempDir tmp_;
  std::string root_, cloudDir_, cloudRoot_;
  TestWrapLocalClientFS local_;
  ClientFS* cloud_;
  mutable int serial_ = 1700000000;
};

}  // namespace tavo::test
