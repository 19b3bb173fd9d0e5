// Proxy variables, the EC2 probe and the download-settings summary.
#include "cloud/s3/client/S3HostSettings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/S3ClientSandbox.h"

namespace {

using tavo::test::LogCapture;
using tavo::test::S3ClientSandbox;

TEST(ProxyVariableTest, Table) {
  struct Case {
    const char* value;
    bool used;
    const char* scheme;
    const char* host;
    int port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://user:pass@proxy.local:3128", true, "http", "proxy.local", 3128, "user", "pass"},
      {"https://secure.local:8443", true, "https", "secure.local", 8443, "", ""},
      {"http://onlyuser@proxy:80", true, "http", "proxy", 80, "onlyuser", ""},
      {"http://a:b@c@proxy:81", true, "http", "proxy", 81, "a", "b@c"},
      {"http:/", false, "", "", 0, "", ""},            // six characters
      {"proxy.local:3128", false, "", "", 0, "", ""},  // no scheme
      {"ftp://proxy:21", false, "", "", 0, "", ""},
      {"http://proxy.local", false, "", "", 0, "", ""},  // no port
      {"http://proxy.local:31x8", false, "", "", 0, "", ""},
      {"http://user:pw@proxy:99999", false, "", "", 0, "", ""},
  };
  S3ClientSandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sandbox.env().Set("HTTP_PROXY", c.value);
    tavo::s3::S3ClientConfig config;
    EXPECT_EQ(ParseProxyVariable("HTTP_PROXY", config), c.used);
    const auto& proxy = config.transport.proxy;
    if (!c.used) {
      EXPECT_TRUE(proxy.host.empty());
      EXPECT_TRUE(proxy.user.empty());
      continue;
    }
    EXPECT_EQ(proxy.scheme, c.scheme);
    EXPECT_EQ(proxy.host, c.host);
    EXPECT_EQ(proxy.port, c.port);
    EXPECT_EQ(proxy.user, c.user);
    EXPECT_EQ(proxy.password, c.password);
  }
  tavo::s3::S3ClientConfig config;
  EXPECT_FALSE(ParseProxyVariable("TAVO_NO_SUCH_PROXY_VARIABLE", config));
}

// The user may be logged, the password never, also for a refused value.
TEST(ProxyVariableTest, PasswordNeverLogged) {
  S3ClientSandbox sandbox;
  tavo::s3::S3ClientConfig config;
  LogCapture log;
  sandbox.env().Set("HTTP_PROXY", "http://alice:hunter2@127.0.0.1:3128");
  ASSERT_TRUE(ParseProxyVariable("HTTP_PROXY", config));
  EXPECT_TRUE(log.Contains("Proxy detected: http://127.0.0.1:3128 ** user: alice"));
  sandbox.env().Set("HTTP_PROXY", "alice:hunter2@127.0.0.1:3128");
  EXPECT_FALSE(ParseProxyVariable("HTTP_PROXY", config));
  sandbox.env().Set("HTTP_PROXY", "http://alice:hunter2@127.0.0.1");
  EXPECT_FALSE(ParseProxyVariable("HTTP_PROXY", config));
  sandbox.env().Set("HTTPS_PROXY", "abcdef");
  EXPECT_FALSE(ParseProxyVariable("HTTPS_PROXY", config));
  EXPECT_EQ(log.Count("Cannot recognize proxy type: "), 3);
  EXPECT_TRUE(log.Contains("Cannot recognize proxy type: abcdef"));
  EXPECT_FALSE(log.Contains("hunter2"));
  EXPECT_EQ(config.transport.proxy.host, "127.0.0.1") << "refused values change nothing";
}

TEST(SplitAtColonTest, Table) {
  struct Case {
    const char* text;
    const char* first;
    const char* second;
  } cases[] = {
      {"host:80", "host", "80"}, {"host", "host", "kept"}, {"", "old", "kept"}, {":x", "", "x"},
  };
  for (const Case& c : cases) {
    std::string first = "old", second = "kept";
    std::string text = c.text;
    SplitAtColon(text.data(), text.data() + text.size(), first, second);
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(second, c.second) << c.text;
  }
}

TEST(Ec2ProbeTest, Table) {
  struct Case {
    const char* uuid;    // null: no such file
    const char* vendor;  // null: no such file
    bool ec2;
  } cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "Amazon EC2\n", true},
      {"4a1e\n", "x\nAmazon EC2\n", true},
      {"ec2e1f00-1234\n", nullptr, true},
      {"4a1e\n", "QEMU\n", false},
      {"Ec2\n", "eC2\n", false},  // only "EC2" and "ec2"
  };
  tavo::test::TempDir dir;
  for (const Case& c : cases) {
    std::string uuid = dir / "missing-uuid", vendor = dir / "missing-vendor";
    if (c.uuid) tavo::test::WriteFileText(uuid = dir / "uuid", c.uuid);
    if (c.vendor) tavo::test::WriteFileText(vendor = dir / "vendor", c.vendor);
    SetEc2ProbePaths(uuid, vendor);
    EXPECT_EQ(IsRunningOnEc2(), c.ec2)
        << (c.uuid ? c.uuid : "-") << " / " << (c.vendor ? c.vendor : "-");
  }
  SetEc2ProbePaths("", "");
}

TEST(DownloadSummaryTest, ReadAheadAndThreads) {
  constexpr uint64_t kGiB = 1ULL << 30;
  EXPECT_EQ(ReadAheadChunksFrom(2 * kGiB, nullptr), 8u);
  EXPECT_EQ(ReadAheadChunksFrom(64 * kGiB, nullptr), 64u);
  EXPECT_EQ(ReadAheadChunksFrom(kGiB / 2, nullptr), 8u);
  EXPECT_EQ(ReadAheadChunksFrom(2 * kGiB, "99999999999999999999999"), 12800u);
  EXPECT_EQ(ReadAheadChunksFrom(2 * kGiB, "20000"), 12800u);
  EXPECT_EQ(ReadAheadChunksFrom(64 * kGiB, "x"), 64u);
  EXPECT_EQ(ReadAheadChunksFrom(2 * kGiB, "100"), 100u);
}

TEST(DownloadSummaryTest, TwelveLines) {
  std::string text = DownstreamConfigurationText();
  EXPECT_NE(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const char* labels[] = {"read ahead chunks: ", "chunk size: ", "threads: ", "main cache size: ",
                          "request tracker size: ", "cluster coverage switch thresh: ",
                          "gc thres: ", "long jump thres: ", "prefetch tokens: ", "chunk size: ",
                          "interval split threshold: ", "switch to random threshold: "};
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    std::string head = std::string("tavo: [TRACE]\t") + labels[i];
    EXPECT_EQ(lines[i].compare(0, head.size(), head), 0) << lines[i];
    EXPECT_GT(lines[i].size(), head.size()) << lines[i];
  }
  EXPECT_EQ(lines[7], "tavo: [TRACE]\tlong jump thres: 268435456");
  EXPECT_EQ(lines[1], lines[9]);
}

}  // namespace
