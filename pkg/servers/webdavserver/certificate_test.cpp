// The generated certificate: its profile, read back with OpenSSL, and the
// files it is written to.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/servers/webdavserver/certificate.h"
#include "pkg/testing/files.h"
#include "pkg/testing/process.h"

namespace vorn::webdavserver {
namespace {

using vorn::testing::ReadFile;
using vorn::testing::TempDir;

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

mode_t Umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

std::unique_ptr<X509, void (*)(X509*)> LoadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return {x, X509_free};
}

TEST(Certificate, ProfileAndFiles) {
  std::string dir = TempDir("certificate");
  std::string cert = dir + "/webdav.crt", key = dir + "/webdav.key";
  ASSERT_TRUE(generateCertificate(cert, key, "Test Org", 365, DebugLog(false)));

  EXPECT_EQ(Mode(cert), 0666 & ~Umask());
  EXPECT_EQ(Mode(key), 0600);
  std::string certPEM = ReadFile(cert), keyPEM = ReadFile(key);
  EXPECT_EQ(certPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(keyPEM.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);  // PKCS #1
  EXPECT_EQ(std::count(certPEM.begin(), certPEM.end(), '-'), 20);  // one BEGIN/END pair

  auto x = LoadCert(certPEM);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);  // v3
  // Serial below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  // Subject O then CN, issued by itself.
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Test Org/CN=localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  // Valid from a day ago (clocks behind ours) until 365 x 24 hours from now.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 366);
  EXPECT_EQ(secs, 0);
  time_t now = time(nullptr);
  time_t earliest = now - 24 * 3600 - 120, latest = now - 24 * 3600 + 120;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(x.get()), &earliest), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x.get()), &latest), 0);
  // Usages and constraints.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  // Names.
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(x.get(), "example.com", 0, 0, nullptr), 0);
  // SHA-256 with RSA, a 2048-bit key that made the signature.
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
}

TEST(Certificate, SerialsDifferAndZeroDaysEndsAtTheStart) {
  std::string dir = TempDir("certificate");
  ASSERT_TRUE(generateCertificate(dir + "/a.crt", dir + "/a.key", "O", 0, DebugLog(false)));
  ASSERT_TRUE(generateCertificate(dir + "/b.crt", dir + "/b.key", "O", 1, DebugLog(false)));
  auto a = LoadCert(ReadFile(dir + "/a.crt"));
  auto b = LoadCert(ReadFile(dir + "/b.crt"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
  // Zero days: valid from a day ago until now.
  int days = -1, secs = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(a.get()), X509_get0_notAfter(a.get())), 1);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(secs, 0);
}

// Names beyond localhost and loopback: the server's host names and bind
// address and the configured extra ones become IP or DNS names; a wildcard
// bind address and text no host name has are left out.
TEST(Certificate, NamesFromHostsAndTheExtraList) {
  std::vector<std::string> names = CertificateNames({"localhost", "192.0.2.7", "0.0.0.0", "dav-box"},
                                                    " dav.example.org , 2001:db8::1,[2001:db8::2],bad name,192.0.2.7");
  EXPECT_EQ(names, (std::vector<std::string>{"localhost", "192.0.2.7", "0.0.0.0", "dav-box", "dav.example.org",
                                             "2001:db8::1", "[2001:db8::2]", "bad name"}));
  std::string dir = TempDir("certificate");
  ASSERT_TRUE(generateCertificate(dir + "/n.crt", dir + "/n.key", "O", 30, DebugLog(false), names));
  auto x = LoadCert(ReadFile(dir + "/n.crt"));
  ASSERT_TRUE(x);
  struct Case {
    const char* name;
    bool ip;
    int want;
  };
  const Case cases[] = {
      {"localhost", false, 1}, {"127.0.0.1", true, 1},     {"::1", true, 1},
      {"192.0.2.7", true, 1},  {"dav-box", false, 1},      {"dav.example.org", false, 1},
      {"2001:db8::1", true, 1}, {"2001:db8::2", true, 1},  {"0.0.0.0", true, 0},
      {"example.com", false, 0},
  };
  for (const Case& c : cases) {
    int got = c.ip ? X509_check_ip_asc(x.get(), c.name, 0) : X509_check_host(x.get(), c.name, 0, 0, nullptr);
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(san), 8);  // localhost, 127.0.0.1, ::1 and five more, "bad name" not
  GENERAL_NAMES_free(san);
}

TEST(Certificate, ExistingFilesAreRewrittenAndTheKeyMadePrivate) {
  std::string dir = TempDir("certificate");
  std::string cert = dir + "/c.crt", key = dir + "/k.key";
  for (const auto& p : {cert, key}) {
    std::ofstream(p) << std::string(10000, 'x');
    ::chmod(p.c_str(), 0644);
  }
  ASSERT_TRUE(generateCertificate(cert, key, "O", 1, DebugLog(false)));
  EXPECT_EQ(Mode(cert), 0644u);  // keeps its permissions
  EXPECT_EQ(Mode(key), 0600u);   // never readable by others
  EXPECT_EQ(ReadFile(cert).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(ReadFile(cert).find("xxxx"), std::string::npos);
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
}

TEST(Certificate, Failures) {
  std::string dir = TempDir("certificate");
  // A symbolic link in place of the key is not followed.
  std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep me";
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/link.key").c_str()), 0);
  auto st = generateCertificate(dir + "/ok.crt", dir + "/link.key", "O", 1, DebugLog(false));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "failed to open " + dir + "/link.key for writing: open " + dir +
                                   "/link.key: Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_TRUE(fileExists(dir + "/ok.crt"));  // the certificate stays

  auto missing = generateCertificate(dir + "/no/such/c.crt", dir + "/k", "O", 1, DebugLog(false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to open " + dir + "/no/such/c.crt for writing: open " +
                                        dir + "/no/such/c.crt: No such file or directory");
}

TEST(Certificate, FileExists) {
  std::string dir = TempDir("certificate");
  std::ofstream(dir + "/f") << "x";
  EXPECT_TRUE(fileExists(dir + "/f"));
  EXPECT_FALSE(fileExists(dir));  // a directory counts as missing
  EXPECT_FALSE(fileExists(dir + "/nothing"));
  EXPECT_FALSE(fileExists(""));
}

}  // namespace
}  // namespace vorn::webdavserver
