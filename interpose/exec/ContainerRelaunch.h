// docker run, relaunched so that the container it starts is intercepted
// too: the installation folder, its ld.so.preload and the credentials
// folder are bound read-only into the container, the credentials location
// and the option text are passed, and a tmpfs holds the shared store. Only
// when the run's own environment holds exactly TAVO_INTERCEPT_DOCKER=1,
// which the relaunched client does not inherit. Runs from preload's
// initialisers, before any other thread exists; allocates.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct DockerRelaunch {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

// The relaunch of argv with envp, for a library at libraryPath and the
// credentials folder credentials; nothing when this is not such a run.
[[nodiscard]] std::optional<DockerRelaunch> PlanDockerRelaunch(int argc, char* const* argv,
                                                               char* const* envp,
                                                               const std::string& libraryPath,
                                                               const std::string& credentials);

// Warns that the container reads the credentials folder, then executes
// "/proc/self/exe" with the plan; returns only when that failed (after a
// message), and the program then runs as it was started.
void RelaunchDockerRun(int argc, char** argv, char** envp);
