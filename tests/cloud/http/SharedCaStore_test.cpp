// The process's certificate stores: one per bundle, built once, whatever
// the number of connections that verify against it.
#include "cloud/http/SharedCaStore.h"

#include <openssl/x509_vfy.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ServerProcess.h"
#include "tests/support/TestEnv.h"

namespace tavo::http {
namespace {

int Certificates(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509;
  return count;
}

// Regression: libcurl built a store from the bundle for every new
// connection, which cost a parallel upload over HTTPS with the system's
// bundle about 70 s of CPU per GiB.
TEST(SharedCaStore, OneStorePerBundleAndNoneForAFileWithoutCertificates) {
  test::TempDir dir;
  const std::string bundle = dir / "bundle.pem";
  ASSERT_TRUE(test::MakeTestCertificate(bundle, dir / "key.pem", dir / "openssl.log"))
      << "openssl could not make a certificate";
  std::ofstream(dir / "notes.txt") << "no certificate here\n";

  X509_STORE* store = SharedCaStore(bundle, "");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Certificates(store), 1);
  EXPECT_EQ(SharedCaStore(bundle, ""), store) << "a second connection built the store again";
  X509_STORE* withFolder = SharedCaStore(bundle, dir.path());
  EXPECT_NE(withFolder, nullptr);
  EXPECT_NE(withFolder, store) << "a store with another folder looked up is another store";

  const struct {
    const char* what;
    std::string file;
  } refused[] = {
      {"a missing file", dir / "absent.pem"},
      {"a file without certificates", dir / "notes.txt"},
  };
  for (const auto& c : refused) EXPECT_EQ(SharedCaStore(c.file, ""), nullptr) << c.what;
}

}  // namespace
}  // namespace tavo::http
