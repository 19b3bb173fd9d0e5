// Single-object operations queued as pool tasks: the task keeps the client
// alive until it runs, delivers the operation's result through its future,
// and a stopped pool refuses new tasks.
#include "cloud/s3/client/S3ClientTasks.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "cloud/s3/client/S3ClientFileOps.h"
#include "tests/support/CannedS3ClientTest.h"

namespace tavo::test {
namespace {

// Queues a removal and a creation behind a task that blocks the pool's single worker, so the test
// can drop its own client reference while both are still waiting. A weak pointer then shows that
// the tasks keep the client alive. After the release the results arrive through the futures: the
// 403 on the delete as -1, the 200 on the creation as 0.
class S3ClientTasks : public CannedS3ClientTest {};

TEST_F(S3ClientTasks, QueuedRemovalsAndCreationsOwnTheirClient) {
  auto client = ClientAnswering([](const http::HttpRequest& request, int) {
    return request.method == http::Method::Delete ? CannedStatus(403) : CannedStatus(200);
  });
  // One worker runs the tasks one after another, which lets the requests be checked by index.
  ThreadPool pool("dir_markers", 1, 1);
  std::promise<void> release;
  // A shared future can be copied, and so can the lambda that captures it, as a copyable task
  // wrapper such as std::function requires.
  std::shared_future<void> released = release.get_future().share();
  (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [released] { released.wait(); });
  std::weak_ptr<S3Client> watch = client;
  auto removed = EnqueueS3ClientUriFlags(pool, ThreadPool::TimePoint{}, S3ClientFileOps::Rm, client,
                                         At("d/.x/", "m"), 0);
  auto created = EnqueueS3ClientUriTwoFlags(pool, ThreadPool::TimePoint{}, S3ClientFileOps::CreateEmptyFile,
                                            client, At("d/.x/", "n"), false, false);
  // This has to come before the release: once the tasks have run, they no longer need to hold the
  // client and the check would prove nothing.
  client.reset();
  EXPECT_FALSE(watch.expired()) << "the queued tasks hold the client";
  // Without this the worker would stay blocked and the get calls below would never return.
  release.set_value();
  EXPECT_EQ(removed.get(), -1);
  EXPECT_EQ(created.get(), 0);
  auto requests = transport_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].url.find("/bucket/d/.x/m"), std::string::npos);
  EXPECT_NE(requests[1].url.find("/bucket/d/.x/n"), std::string::npos);

  pool.Stop(false);
  // The exception comes from queueing itself, so the null client is never used.
  EXPECT_THROW((void)EnqueueS3ClientUriFlags(pool, ThreadPool::TimePoint{}, S3ClientFileOps::Rm, nullptr,
                                             At("d/", "m"), 0),
               std::runtime_error);
}

}  // namespace
}  // namespace tavo::test
