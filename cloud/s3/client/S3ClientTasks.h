// S3ClientTasks: single-object operations of S3ClientFileOps queued as
// tasks on a ThreadPool, as the repair of dead directory markers runs its
// removals and creations. Each task owns its copies of the client pointer
// (which keeps the client alive while the task waits) and of the location;
// its result, or the exception it threw, arrives through the future.
// Throws std::runtime_error "enqueue on stopped ThreadPool" when the pool
// is stopping. Any thread.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "common/CloudUri.h"
#include "common/ThreadPool.h"

class S3Client;

// The forms of S3ClientFileOps::Rm (and RmDir) and of CreateEmptyFile.
using S3UriFlagsOp = int (*)(const std::shared_ptr<S3Client>&, CLOUDURI, uint32_t);
using S3UriTwoFlagsOp = int (*)(const std::shared_ptr<S3Client>&, CLOUDURI, bool, bool);

[[nodiscard]] std::future<int> EnqueueS3ClientUriFlags(ThreadPool& pool, ThreadPool::TimePoint start,
                                                       S3UriFlagsOp op, std::shared_ptr<S3Client> client,
                                                       CLOUDURI uri, uint32_t flags);
[[nodiscard]] std::future<int> EnqueueS3ClientUriTwoFlags(ThreadPool& pool, ThreadPool::TimePoint start,
                                                          S3UriTwoFlagsOp op, std::shared_ptr<S3Client> client,
                                                          CLOUDURI uri, bool first, bool second);
