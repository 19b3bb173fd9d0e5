/*
 * Creates the wrapper's own pool, which callers then reach through Pool().
 */
#include "readers/ThreadPoolWrapper.h"

ThreadPoolWrapper::ThreadPoolWrapper(int maxThreads)
    : pool_(std::make_shared<ThreadPool>("gen_int_cch", maxThreads, 1)) {}
