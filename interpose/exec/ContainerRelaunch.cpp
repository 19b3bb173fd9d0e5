#include "interpose/exec/ContainerRelaunch.h"

#include <stdio.h>
#include <string.h>

#include "common/Folders.h"
#include "libc/RealFunctions.h"

namespace {

constexpr char kInterceptEntry[] = "TAVO_INTERCEPT_DOCKER=1";
constexpr char kOptionsEntry[] = "TAVO_OPTIONS=";
constexpr char kDockerOptionsEntry[] = "TAVO_DOCKER_OPTIONS=";

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// argv[0] names a program called docker (after '/' or '\\', or alone).
bool NamesDocker(const char* program) {
  size_t length = strlen(program);
  if (length < 6 || strcmp(program + length - 6, "docker") != 0) return false;
  if (length == 6) return true;
  char before = program[length - 7];
  return before == '/' || before == '\\';
}

// The installation prefix: the library's path cut after its second-to-last
// '/', so ".../lib/preload.so" gives the folder above lib, with its '/'.
std::string PrefixOf(const std::string& library) {
  size_t last = library.rfind('/');
  if (last == std::string::npos || last == 0) return {};
  size_t before = library.rfind('/', last - 1);
  if (before == std::string::npos) return {};
  return library.substr(0, before + 1);
}

}  // namespace

std::optional<DockerRelaunch> PlanDockerRelaunch(int argc, char* const* argv, char* const* envp,
                                                 const std::string& libraryPath,
                                                 const std::string& credentials) {
  if (argc < 3 || !argv || !argv[0] || !NamesDocker(argv[0]) || strcmp(argv[1], "run") != 0)
    return std::nullopt;
  bool asked = false;
  for (char* const* e = envp; e && *e; ++e) asked = asked || strcmp(*e, kInterceptEntry) == 0;
  if (!asked) return std::nullopt;

  DockerRelaunch plan;
  std::string options = kOptionsEntry;
  bool dockerOptions = false;
  for (char* const* e = envp; *e; ++e) {
    // The relaunched client must not relaunch again.
    if (strcmp(*e, kInterceptEntry) != 0) plan.environment.emplace_back(*e);
    if (dockerOptions) continue;
    if (StartsWith(*e, kDockerOptionsEntry)) {
      options = std::string(kOptionsEntry) + (*e + strlen(kDockerOptionsEntry));
      dockerOptions = true;
    } else if (StartsWith(*e, kOptionsEntry)) {
      options = *e;
    }
  }
  const std::string prefix = PrefixOf(libraryPath);
  plan.arguments = {argv[0],
                    argv[1],
                    "-v",
                    prefix + ":/opt/tavo:ro",
                    "-v",
                    prefix + "etc/ld.so.preload:/etc/ld.so.preload:ro",
                    "-v",
                    credentials + ":/opt/tavo-config/creds/" + "bindpoint/" + ":ro",
                    "-e",
                    "TAVO_CREDENTIALS=/opt/tavo-config/creds",
                    "-e",
                    options,
                    "--tmpfs",
                    "/tavodb"};
  for (int i = 2; i < argc; ++i) plan.arguments.emplace_back(argv[i]);
  return plan;
}

void RelaunchDockerRun(int argc, char** argv, char** envp) {
  if (InStaticLauncher) return;
  // Cheap tests first: every program loads preload, few of them are docker.
  if (argc < 3 || !argv || !argv[0] || !NamesDocker(argv[0])) return;
  std::string credentials = GetCredentialsDir(false);
  std::optional<DockerRelaunch> plan =
      PlanDockerRelaunch(argc, argv, envp, GetPreloadLibraryPath(), credentials);
  if (!plan) return;
  // The container can read every credential in that folder: say so on
  // each run that asks for it.
  real_fprintf(stderr,
               "tavo: WARNING: the container reads every credential in %s (bound read-only)\n",
               credentials.c_str());
  std::vector<char*> arguments, environment;
  for (std::string& a : plan->arguments) arguments.push_back(a.data());
  arguments.push_back(nullptr);
  for (std::string& e : plan->environment) environment.push_back(e.data());
  environment.push_back(nullptr);
  real_execve("/proc/self/exe", arguments.data(), environment.data());
  perror("[TAVO] Failed to relaunch process");
}
