/*
 * Submit, on the caller's thread, queues a job under the mutex and wakes the event thread. There
 * Run swaps the queue out, Start attaches each job to the multi handle, and whatever curl reports
 * as done goes through Finish to Complete, which calls the caller back. The map of running jobs
 * belongs to the event thread alone and so needs no lock.
 */
#include "cloud/http/AsyncHttpTransport.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/http/CurlTransfer.h"

namespace tavo::http {

namespace {
// The transfer holds a reference to request, so a job must keep one heap address while its
// unique_ptr moves from queue to map to Finish.
struct Job {
  HttpRequest request;
  Completion done;
  std::unique_ptr<CurlTransfer> transfer;
  CURL* easy = nullptr;
};
}  // namespace

struct AsyncHttpTransport::Impl {
  TransportConfig config;
  CURLM* multi = nullptr;
  std::mutex mu;              // guards queued and stopping
  std::deque<std::unique_ptr<Job>> queued;
  bool stopping = false;
  std::map<CURL*, std::unique_ptr<Job>> running;  // event thread only
  std::atomic<size_t> inFlight{0};
  // The multi handle and its thread come with the first request: a client
  // made only to answer from the metadata store sends none, and then
  // neither starts curl nor keeps a thread.
  std::once_flag started;
  std::thread loop;

  void StartLoop() {
    multi = NewMultiHandle();
    // curl reads a total limit of 0 as no limit, so 0 becomes 1.
    long cap = config.maxConnections ? config.maxConnections : 1;
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, cap);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, cap);
    loop = std::thread([this] { Run(); });
  }

  void Complete(std::unique_ptr<Job> job, HttpResponse response) {
    Completion done = std::move(job->done);
    job.reset();  // the completion may destroy the request's body source
    // Dropped before the callback, so a completion that asks InFlight no longer counts itself.
    --inFlight;
    if (done) done(std::move(response));
  }

  void Start(std::unique_ptr<Job> job) {
    job->easy = NewEasyHandle();
    job->transfer = std::make_unique<CurlTransfer>(config, job->request);
    if (!job->easy || !job->transfer->Prepare(job->easy) ||
        curl_multi_add_handle(multi, job->easy) != CURLM_OK) {
      // Without an easy handle Prepare never ran and Finish would have no handle to query, so an
      // empty response stands in.
      HttpResponse r = job->easy ? job->transfer->Finish(CURLE_FAILED_INIT) : HttpResponse{};
      if (!job->easy) r.error = TransportError::Other;
      if (job->easy) curl_easy_cleanup(job->easy);
      Complete(std::move(job), std::move(r));
      return;
    }
    CURL* easy = job->easy;
    running.emplace(easy, std::move(job));
  }

  void Finish(CURL* easy, CURLcode code) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    running.erase(it);
    // Order matters: detach from the multi handle, let the transfer read the status and clear its
    // options, then free the handle.
    curl_multi_remove_handle(multi, easy);
    HttpResponse r = job->transfer->Finish(code);
    curl_easy_cleanup(easy);
    Complete(std::move(job), std::move(r));
  }

  void Run() {
    pthread_setname_np(pthread_self(), "http_multi");
    for (;;) {
      std::deque<std::unique_ptr<Job>> fresh;
      bool stop;
      {
        std::lock_guard lock(mu);
        fresh.swap(queued);
        stop = stopping;
      }
      // Queued jobs have no handle yet and complete directly; running ones pass through Finish
      // with the code that is classified as Cancelled.
      if (stop) {
        for (auto& job : fresh) Complete(std::move(job), CancelledResponse());
        while (!running.empty()) Finish(running.begin()->first, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      for (auto& job : fresh) Start(std::move(job));
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) Finish(msg->easy_handle, msg->data.result);
      // curl remembers a wakeup sent before this call, so a job queued after the swap above does
      // not wait out the second.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  static HttpResponse CancelledResponse() {
    HttpResponse r;
    r.error = TransportError::Cancelled;
    r.errorText = "transport shut down";
    return r;
  }
};

AsyncHttpTransport::AsyncHttpTransport(const TransportConfig& config) : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
}

AsyncHttpTransport::~AsyncHttpTransport() {
  if (!impl_->loop.joinable()) return;  // never started
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->loop.join();
  curl_multi_cleanup(impl_->multi);
}

void AsyncHttpTransport::Submit(HttpRequest request, Completion done) {
  std::call_once(impl_->started, [this] { impl_->StartLoop(); });
  auto job = std::make_unique<Job>();
  job->request = std::move(request);
  job->done = std::move(done);
  // Counted before the push, since the event thread may complete the job at once and the unsigned
  // count would wrap below zero.
  ++impl_->inFlight;
  {
    std::lock_guard lock(impl_->mu);
    impl_->queued.push_back(std::move(job));
  }
  curl_multi_wakeup(impl_->multi);
}

size_t AsyncHttpTransport::InFlight() const { return impl_->inFlight.load(); }

}  // namespace tavo::http
