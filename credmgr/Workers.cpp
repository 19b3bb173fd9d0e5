// The worker pool and progress lines the providers' bucket detection shares.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "credmgr/Cloud.h"

namespace tavo::credmgr {

void RunOnWorkers(int count, int workers, const std::function<void(int)>& task) {
  std::mutex mu;  // guards next
  int next = 0;
  auto work = [&] {
    for (;;) {
      int index;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= count) return;
        index = next++;
      }
      task(index);
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < std::min(count, std::max(workers, 1)); ++i) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();
}

void PrintProgressLine(int position, int total, const std::string& name) {
  std::printf("%d/%d %.2f %s \n", position, total, 100.0 * position / total, name.c_str());
}

}  // namespace tavo::credmgr
