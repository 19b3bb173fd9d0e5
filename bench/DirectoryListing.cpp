// Listing a 10,000-file folder: the test-cloud form through preload against
// the same local folder without preload, and `ls` of the local folder with
// and without preload. Prints each time and the ratios.
//   bench_DirectoryListing [files]
// The program runs itself as the lister (TAVO_BENCH_LIST_DIR set): it
// opens, reads and closes the folder ten times and prints the names seen.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kListVariable = "TAVO_BENCH_LIST_DIR";
constexpr int kPasses = 10;

struct ListWhenAsked {
  ListWhenAsked() {
    const char* path = getenv(kListVariable);
    if (!path) return;
    long names = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
      DIR* dir = opendir(path);
      if (!dir) exit(1);
      while (readdir(dir)) ++names;
      closedir(dir);
    }
    printf("%ld\n", names);
    exit(0);
  }
} listWhenAsked;

double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system((command + " > /dev/null").c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  char folder[] = "/tmp/tavo-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  for (int i = 0; i < files; ++i) {
    std::string name = std::string(folder) + "/f" + std::to_string(i);
    int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
  }
  std::string preload = std::string(TAVO_BINARY_DIR) + "/preload.so";
  std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  std::string under = "LD_PRELOAD=" + preload + " TAVO_OPTIONS=+debugtest ";
  std::string list = std::string(kListVariable) + "=";

  double local = Seconds(list + folder + " " + self);
  double cloud = Seconds(under + list + "'testLocal://?" + folder + "' " + self);
  double ls = Seconds(std::string("ls -1 ") + folder);
  double lsUnder = Seconds(under + "ls -1 " + folder);
  printf("%d files, %d passes of opendir/readdir/closedir\n", files, kPasses);
  printf("local folder, no preload:    %.3f s\n", local);
  printf("test-cloud folder, preload:  %.3f s  (ratio %.2f)\n", cloud, cloud / local);
  printf("ls -1 local, no preload:     %.3f s\n", ls);
  printf("ls -1 local, preload:        %.3f s  (ratio %.2f)\n", lsUnder, lsUnder / ls);
  // The tools a user runs: the test-cloud folder through preload against
  // the same local folder directly.
  std::string cloudFolder = std::string("'testLocal://?") + folder + "'";
  for (const char* tool : {"ls -l", "find"}) {
    double direct = Seconds(std::string(tool) + " " + folder);
    double routed = Seconds(under + tool + " " + cloudFolder);
    printf("%-6s local, no preload:     %.3f s\n", tool, direct);
    printf("%-6s test cloud, preload:   %.3f s  (ratio %.2f)\n", tool, routed, routed / direct);
  }
  std::system((std::string("rm -rf --one-file-system ") + folder).c_str());
  return 0;
}
