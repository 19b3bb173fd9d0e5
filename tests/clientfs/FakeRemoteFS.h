// A RemoteClientFS for router tests: a chosen scheme, links served from a
// map (path -> text, with a hard-link mark), every call recorded in order.
#pragma once

#include <errno.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clientfs/RemoteClientFS.h"

class FakeRemoteFS : public RemoteClientFS {
 public:
  explicit FakeRemoteFS(std::string scheme, std::vector<std::string>* log = nullptr,
                        int bucketComponents = 1)
      : scheme_(std::move(scheme)), log_(log), bucketComponents_(bucketComponents) {}

  struct Link {
    std::string text;
    bool hard = false;
  };
  std::map<std::string, Link> links;  // inner path -> link
  int readlinkError = EINVAL;         // for paths that are not links
  std::vector<std::string> calls;

  std::string_view SchemeName() const override { return scheme_; }
  std::string_view HelperName() const override { return "fakehelper"; }
  int BucketComponentCount(const char*) override { return bucketComponents_; }

  std::string readlink(const char* path, bool* hard) override {
    calls.push_back(std::string("readlink ") + path);
    auto it = links.find(path);
    if (hard) *hard = it != links.end() && it->second.hard;
    if (it == links.end()) {
      errno = readlinkError;
      return {};
    }
    return it->second.text;
  }
  bool symlink(const char* text, const char* path) override {
    calls.push_back(std::string("symlink ") + text + " " + path);
    return true;
  }
  int rename(const char* from, const char* to, bool) override {
    calls.push_back(std::string("rename ") + from + " " + to);
    return 0;
  }
  bool link(const char* from, const char* to) override {
    calls.push_back(std::string("link ") + from + " " + to);
    return true;
  }

  void OnForkPrepare() override { Note("prepare"); }
  void OnForkChild() override { Note("child"); }
  void OnForkParent() override { Note("parent"); }
  void AttachToManager() override { Note("attach"); }
  void Shutdown(bool destroy) override { Note(destroy ? "shutdown 1" : "shutdown 0"); }

  std::unique_ptr<ClientFile> remoteOpen(const char*, int, mode_t, int) override {
    errno = ENOSYS;
    return nullptr;
  }
  int remoteRm(const char*, int) override { return Fail(); }
  int mkdir(const char*, mode_t) override { return Fail(); }
  int rmdir(const char*) override { return Fail(); }
  int readDir(const char*, DirEntryList*, uint8_t) override { return Fail(); }
  std::unique_ptr<ClientFile> creat(const char*, int, mode_t) override { return nullptr; }
  bool setAttr(const char*, const NFSSetAttrib&) override { return Fail() == 0; }
  int statfs(struct statfs*, const char*) override { return Fail(); }

 private:
  int Fail() {
    errno = ENOSYS;
    return -1;
  }
  void Note(const char* what) {
    if (log_) log_->push_back(scheme_ + " " + what);
  }
  std::string scheme_;
  std::vector<std::string>* log_;
  int bucketComponents_;
};
