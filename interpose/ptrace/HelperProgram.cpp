#include "interpose/ptrace/HelperProgram.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/EnvMap.h"

std::string FindHelperProgram(const std::string& folder, const std::string& name) {
  if (name.empty()) return {};
  std::vector<std::string> candidates;
  if (name[0] == '/') {
    candidates.push_back(name);
  } else if (!folder.empty() && folder[0] == '/') {
    std::string base = folder.back() == '/' ? folder : folder + "/";
    candidates = {base + "bin/internal/" + name, base + "tools/" + name, base + name};
  }
  for (const std::string& candidate : candidates) {
    // A folder passes the access check too ("tools/" of a source tree).
    struct stat st {};
    if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return candidate;
    }
  }
  return {};
}

char* const* EnvWithout(std::vector<char*>& out, char* const* envp, const char* name) {
  if (!envp) envp = GetEnviron();
  if (!envp) return nullptr;
  const size_t length = strlen(name);
  bool dropped = false;
  out.clear();
  for (char* const* entry = envp; *entry; ++entry) {
    if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      dropped = true;
      continue;
    }
    out.push_back(*entry);
  }
  if (!dropped) return envp;
  out.push_back(nullptr);
  return out.data();
}
