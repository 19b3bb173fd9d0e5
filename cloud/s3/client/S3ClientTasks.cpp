#include "cloud/s3/client/S3ClientTasks.h"

#include <utility>

std::future<int> EnqueueS3ClientUriFlags(ThreadPool& pool, ThreadPool::TimePoint start, S3UriFlagsOp op,
                                         std::shared_ptr<S3Client> client, CLOUDURI uri, uint32_t flags) {
  return pool.enqueueWithStartTime(start, op, std::move(client), std::move(uri), flags);
}

std::future<int> EnqueueS3ClientUriTwoFlags(ThreadPool& pool, ThreadPool::TimePoint start, S3UriTwoFlagsOp op,
                                            std::shared_ptr<S3Client> client, CLOUDURI uri, bool first,
                                            bool second) {
  return pool.enqueueWithStartTime(start, op, std::move(client), std::move(uri), first, second);
}
