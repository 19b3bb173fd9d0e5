#include "interpose/context/EtagDBFetcher.h"

#include <map>
#include <mutex>

#include "clientfs/RemoteClientFS.h"

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<EtagDBFetcher>> fetchers;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: read by exit-time code
  return *registry;
}

}  // namespace

std::string EtagDBFetcher::FetchEtag(const CLOUDURI& uri) {
  std::string text = CLOUDURI::ToUri(uri);
  RemoteClientFS::VersionTag tag = fs_->GetVersionTag(text.c_str());
  return tag.text;
}

void RegisterEtagDBFetcher(const std::string& etagDatabasePath, const std::string& name,
                           RemoteClientFS* fs) {
  if (etagDatabasePath.empty() || !fs) return;
  auto fetcher = std::make_shared<EtagDBFetcher>(fs);
  Registry& r = GetRegistry();
  std::shared_ptr<EtagDBFetcher> old;
  std::lock_guard<std::mutex> guard(r.mutex);
  old.swap(r.fetchers[name + "_DB"]);
  r.fetchers[name + "_DB"] = std::move(fetcher);
}

std::shared_ptr<EtagDBFetcher> FindEtagDBFetcher(const std::string& key) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.fetchers.find(key);
  return it == r.fetchers.end() ? nullptr : it->second;
}

void ClearEtagDBFetchers() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.fetchers.clear();
}
