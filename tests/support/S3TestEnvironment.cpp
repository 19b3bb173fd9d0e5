/*
 * Starts both servers at the same time, then a proxy for each one that came up, and keeps them in
 * one heap object that the static lookups read. A failed start does not fail SetUp; it leaves a
 * message for Why() and a null lookup.
 */
#include "tests/support/S3TestEnvironment.h"

#include <thread>

namespace tavo::test {

namespace {
struct Running {
  std::unique_ptr<MotoServer> moto;
  std::unique_ptr<RadosGateway> rgw;
  // Declared after the servers because members are destroyed in reverse order: each proxy stops
  // before its upstream.
  std::map<std::string, std::unique_ptr<FaultProxy>> proxies;
  std::map<std::string, std::string> why;
};
Running* g_running = nullptr;
}  // namespace

void S3TestEnvironment::SetUp() {
  g_running = new Running;
  auto moto = std::make_unique<MotoServer>();
  std::unique_ptr<RadosGateway> rgw;
  std::string whyMoto, whyRgw;
  // The thread writes only rgw and whyRgw, which are not read until join().
  std::thread t([&] { rgw = StartRadosGateway(&whyRgw); });
  const bool motoUp = moto->Start(&whyMoto);
  t.join();
  if (motoUp) g_running->moto = std::move(moto);
  else g_running->why["moto"] = whyMoto;
  if (rgw) g_running->rgw = std::move(rgw);
  else g_running->why["rgw"] = whyRgw;
  // Server() reads g_running, so the servers must be moved there first.
  for (const char* name : {"moto", "rgw"}) {
    S3Server* s = Server(name);
    if (!s) continue;
    auto proxy = std::make_unique<FaultProxy>();
    std::string why;
    if (proxy->Start(s->port(), &why)) g_running->proxies[name] = std::move(proxy);
    else g_running->why[std::string(name) + "-proxy"] = why;
  }
}

void S3TestEnvironment::TearDown() {
  delete g_running;  // proxies, then the servers, each by its own pid
  g_running = nullptr;
}

S3Server* S3TestEnvironment::Server(const std::string& name) {
  if (!g_running) return nullptr;
  if (name == "moto") return g_running->moto.get();
  if (name == "rgw") return g_running->rgw.get();
  return nullptr;
}

FaultProxy* S3TestEnvironment::Proxy(const std::string& name) {
  if (!g_running) return nullptr;
  auto it = g_running->proxies.find(name);
  return it == g_running->proxies.end() ? nullptr : it->second.get();
}

// A proxy's failure has its own key: Why("moto-proxy"), not Why("moto").
std::string S3TestEnvironment::Why(const std::string& name) {
  if (!g_running) return "environment not set up";
  auto it = g_running->why.find(name);
  return it == g_running->why.end() ? "" : it->second;
}

}  // namespace tavo::test
