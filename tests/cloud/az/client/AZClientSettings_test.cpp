// The tables of an Azure client's settings: how locations parse and key
// their clients, which container names are never looked up, where a
// container's pairing lies, and which credential and proxy a client's
// protocol settings take.
#include <gtest/gtest.h>

#include <string>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

TEST(AZClientSettings, LocationsParseIntoAccountContainerPrefixAndName) {
  const struct {
    const char* text;
    const char* account;
    const char* container;
    const char* prefix;
    const char* name;
  } cases[] = {
      {"az://acct/cont", "acct", "cont", "/", ""},
      {"az://acct/cont/", "acct", "cont", "", ""},
      {"az://acct/cont/f", "acct", "cont", "", "f"},
      {"az://acct/cont/d1/d2/f", "acct", "cont", "d1/d2/", "f"},
      {"az://acct/cont/d1/", "acct", "cont", "d1/", ""},
      {"az://acct", "acct", "", "/", ""},
      {"az://acct/.", "acct", "", "/", ""},
      {"altaz://acct/cont/f", "acct", "cont", "", "f"},
  };
  AZClientManager manager;
  for (const auto& c : cases) {
    CLOUDURI uri = manager.ParseUri(c.text);
    EXPECT_EQ(uri.account, c.account) << c.text;
    EXPECT_EQ(uri.bucket, c.container) << c.text;
    EXPECT_EQ(uri.prefix, c.prefix) << c.text;
    EXPECT_EQ(uri.name, c.name) << c.text;
    EXPECT_EQ(uri.scheme, "az") << c.text;
  }
}

TEST(AZClientSettings, ClientKeysJoinAccountAndContainerAndRootsShareOneKey) {
  AZClientManager manager;
  const std::string root(kDefaultClientKey);
  const struct {
    const char* text;
    bool alternate;
    std::string key;
  } cases[] = {
      {"az://acct/cont/f", false, "acct_cont"},
      {"altaz://acct/cont/f", true, "acct_alt_cont"},
      {"az://acct", false, root},
      {"az://other", false, root},
      {"altaz://acct", true, "alt_" + root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager.IsAlternateUri(c.text), c.alternate) << c.text;
    EXPECT_EQ(manager.ClientKey(manager.ParseUri(c.text), c.alternate), c.key) << c.text;
  }
  EXPECT_FALSE(manager.IsAlternateUri("az://"));
  EXPECT_FALSE(manager.IsAlternateUri("altaz:/acct/cont"));
}

// The key read from the text must be the key of the parsed location, or a
// path would find another container's client.
TEST(AZClientSettings, ClientKeyOfTextIsTheParsedLocationsKey) {
  const std::string texts[] = {
      "az://acct/cont/d1/d2/f", "az://acct/cont/", "az://acct/cont", "az://acct/", "az://acct", "az://", "az:", "",
      "az://acct/./f", "az://acct/.", "az://acct//f", "az:///cont/f", "altaz://acct/cont/f", "altaz://acct",
      "az://acct/cont.x/f", "az://acct/cont//double",
  };
  AZClientManager manager;
  for (const std::string& text : texts) {
    for (bool alternate : {false, true}) {
      const CLOUDURI location = manager.ParseUri(text);
      bool hasBucket = location.bucket.empty();  // the opposite, so an unset answer shows
      EXPECT_EQ(manager.ClientKeyOf(text, alternate, &hasBucket), manager.ClientKey(location, alternate)) << text;
      EXPECT_EQ(hasBucket, !location.bucket.empty()) << text;
    }
  }
}

// The rule refused every name ending in ".", "_" or "p" (so "backup"),
// where only names ending in "._p" are meant.
TEST(AZClientSettings, OnlyNamesEndingInDotUnderscorePAreNeverLookedUp) {
  const struct {
    std::string name;
    bool lookedUp;
  } cases[] = {{"backup", true}, {"a.b", true}, {"a_", true}, {"data._p", false},
               {"", false},      {std::string(kDefaultClientKey), false}};
  for (const auto& c : cases) EXPECT_EQ(IsLookupContainer(c.name), c.lookedUp) << c.name;
}

TEST(AZClientSettings, AKeyBeatsASasAndTheProxyFollowsTheScheme) {
  auto config = AzClientConfigFor("acct", "a2V5", "?sig=x", false, false, "/ca.pem", "cont");
  EXPECT_EQ(config.accountKey, "a2V5");
  EXPECT_TRUE(config.sasToken.empty());
  config = AzClientConfigFor("acct", "", "?sig=x", false, false, "", "cont");
  EXPECT_EQ(config.sasToken, "?sig=x");
  EXPECT_TRUE(config.verifyTls);

  SetEnv("http_proxy", "http://127.0.0.1:3128");
  SetEnv("HTTPS_PROXY", "http://127.0.0.1:3129");
  SetEnv("https_proxy", "http://127.0.0.1:3130");
  EXPECT_EQ(AzClientConfigFor("acct", "", "", false, false, "", "c").transport.proxy.port, 3130);
  UnsetEnv("https_proxy");
  EXPECT_EQ(AzClientConfigFor("acct", "", "", false, false, "", "c").transport.proxy.port, 3129);
  // Plain http reads the http variables only, and checks no certificate.
  auto plain = AzClientConfigFor("acct", "", "", true, true, "", "c");
  EXPECT_EQ(plain.transport.proxy.port, 3128);
  EXPECT_FALSE(plain.useHttps);
  UnsetEnv("http_proxy");
  UnsetEnv("HTTPS_PROXY");
  EXPECT_TRUE(AzClientConfigFor("acct", "", "", false, false, "", "c").transport.proxy.host.empty());
  EXPECT_FALSE(AzClientConfigFor("acct", "", "", false, true, "", "c").verifyTls);
}

}  // namespace
}  // namespace tavo::test
