// The tests for the virtual root directory (/tavo by default) that the
// listing, stat, attribute and working-directory code share.
#include "clientfs/SelectClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/VirtualCwd.h"

bool AlternateFS::IsCloudRootPathForm(const std::string& p, bool localForm) {
  const GlobalOptions& o = *settings_;
  if (!o.cloud || o.cloudRoot.empty() || p.empty() || p[0] != '/') return false;
  const std::string& name = localForm && !cloudRootLocal_.empty() ? cloudRootLocal_ : o.cloudRoot;
  std::string_view rest = std::string_view(p).substr(1);
  if (rest.size() == name.size() + 1 && rest.back() == '/') rest.remove_suffix(1);
  return rest == name;
}

bool AlternateFS::IsCloudRootPath(const std::string& p) {
  return IsCloudRootPathForm(p, !cloudRootLocal_.empty());
}

bool AlternateFS::IsAboveCloudRoot(const std::string& p) {
  const GlobalOptions& o = *settings_;
  if (!o.cloud || o.cloudRoot.empty() || p.empty() || p[0] != '/') return false;
  const std::string& root = cloudRootLocal_.empty() ? o.cloudRoot : cloudRootLocal_;
  std::string_view q = p;
  if (q.size() > 1 && q.back() == '/') q.remove_suffix(1);
  if (q == "/") return false;
  std::string_view part = q.substr(1);
  return root.size() > part.size() && std::string_view(root).substr(0, part.size()) == part &&
         root[part.size()] == '/';
}

bool AlternateFS::MatchCloudPath(const char* path, bool plainUri) {
  if (path && path[0] != '/' && !cwd_->Snapshot()->cloudCwd.empty()) return false;
  if (!path) return true;
  Selection s = plainUri ? selector_.Select(path, kUriStrict, false)
                         : selector_.Select(path, settings_->uriMode, settings_->cloud != 0);
  return s.fs == selector_.GetLocalClientFS();
}
