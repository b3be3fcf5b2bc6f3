/*
 * Makes a self-signed RSA certificate for the server and writes it and its key as PEM files.
 * generateCertificate draws the key and serial number, BuildCertificate fills in and signs the
 * certificate with the help of AltNames and AddExtension, and PEMText encodes both. Files are
 * opened only once both texts are in memory, so a failure in OpenSSL leaves existing files
 * untouched. OpenSSL objects are held in unique_ptrs and descriptors in File, so early returns
 * release them. CertificateNames merges host names into one list of the kind generateCertificate
 * takes.
 */
#include "pkg/servers/webdavserver/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


namespace vorn::webdavserver {

namespace {

// A deleter with the free function as a template argument: it has no state, so the unique_ptr
// needs no room for a function pointer.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

// BIO_free returns an int and so does not fit Free's void (*)(T*); this wrapper drops the result.
void FreeBIO(BIO* b) { BIO_free(b); }
using BIOPtr = std::unique_ptr<BIO, Free<BIO, FreeBIO>>;

// Reports the oldest error in OpenSSL's queue and empties the rest, so that leftovers do not turn
// up in a later message. With an empty queue the text is what alone.
Error SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error(fmt::format("{}: {}", what, buf));
}

Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext puts a copy into the certificate, so ext is still freed here; -1 appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return std::unexpected(SSLError(fmt::format("extension {}", OBJ_nid2sn(nid))));
  return Ok();
}

// The certificate of the profile above, signed with key.
// The subjectAltName value: localhost and loopback, then names.
std::string AltNames(const std::vector<std::string>& names) {
  // Starts with the names already in out, so a host that repeats one of them is not added twice.
  std::vector<std::string> seen = {"localhost", "127.0.0.1", "::1"};
  std::string out = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (std::string n : names) {
    // An IPv6 host may come in brackets, which inet_pton does not take: "[::1]" becomes "::1" and
    // is then dropped as already seen.
    if (n.size() > 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    if (n.empty() || std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    // The value is a comma-separated list that OpenSSL parses, so a comma inside a name would
    // start another entry. A name with other characters is skipped and does not fail the
    // certificate.
    bool name_chars = std::all_of(n.begin(), n.end(), [](unsigned char ch) {
      return std::isalnum(ch) || ch == '.' || ch == '-' || ch == ':' || ch == '*' || ch == '_';
    });
    if (!name_chars) continue;
    unsigned char buf[16];
    bool ip = ::inet_pton(AF_INET, n.c_str(), buf) == 1 || ::inet_pton(AF_INET6, n.c_str(), buf) == 1;
    // With a colon but not an IPv6 address, as in "nas:8080", it is no DNS name either.
    if (!ip && n.find(':') != std::string::npos) continue;
    if (ip && (n == "0.0.0.0" || n == "::")) continue;  // every interface: no name of its own
    out += ip ? ",IP:" : ",DNS:";
    out += n;
    seen.push_back(n);
  }
  return out;
}

// key and serial stay the caller's. The order matters in two places: the issuer is copied from the
// finished subject, and signing comes last.
Result<CertPtr> BuildCertificate(EVP_PKEY* key, BIGNUM* serial, const std::string& organization,
                                 int64_t validityDays, const std::vector<std::string>& names) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(SSLError("X509_new"));
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  if (X509_set_version(x, 2) != 1) return std::unexpected(SSLError("version"));
  if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)))
    return std::unexpected(SSLError("serial number"));
  // Validity starts a day back, so that a client whose clock runs somewhat behind still accepts
  // the certificate. The end is counted from now: 365 days give a span of 366.
  time_t now = time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now - 24 * 3600) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x), now, static_cast<int>(validityDays), 0))
    return std::unexpected(SSLError("validity"));
  // This pointer belongs to the certificate: add changes the subject in place, and name must not
  // be freed.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add("O", organization) || !add("CN", "localhost")) return std::unexpected(SSLError("subject"));
  if (X509_set_issuer_name(x, name) != 1) return std::unexpected(SSLError("issuer"));
  if (X509_set_pubkey(x, key) != 1) return std::unexpected(SSLError("public key"));
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}})
    if (auto st = AddExtension(x, nid, value); !st) return std::unexpected(st.error());
  if (auto st = AddExtension(x, NID_subject_alt_name, AltNames(names).c_str()); !st)
    return std::unexpected(st.error());
  // The signature covers the fields set above, so a change after this line would invalidate it.
  // X509_sign returns the signature's length, hence the test for <= 0.
  if (X509_sign(x, key, EVP_sha256()) <= 0) return std::unexpected(SSLError("sign"));
  return cert;
}

// PEM text written by f into a memory BIO.
template <typename F>
Result<std::string> PEMText(F&& f) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || f(bio.get()) != 1) return std::unexpected(SSLError("PEM encoding"));
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// An open file, closed on every way out; errors of closing are ignored.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  // The source is left with -1, so the descriptor is closed once.
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Result<File> OpenForWriting(const std::string& path, int flags, mode_t mode) {
  // O_TRUNC empties an existing file at once, and mode counts only when the file is created.
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FailErrno(fmt::format("open {}", path), errno);
  return File(fd);
}

// write may take only part of the text: if 1000 of 1200 bytes go out, the loop goes on with the
// remaining 200. A call interrupted by a signal is repeated.
Status WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", errno);
    }
    text.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

}  // namespace

Status generateCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::string& organization, int64_t validityDays,
                           const DebugLog& debugLog, const std::vector<std::string>& names) {
  debugLog("Generating self-signed certificate: certFile={}, keyFile={}, organization={}, validityDays={}",
           certFile, keyFile, organization, validityDays);
  // Drops errors left by earlier OpenSSL calls on this thread, which SSLError would otherwise
  // report as the cause.
  ERR_clear_error();
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Wrap("failed to generate private key", SSLError("RSA key generation"));

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Wrap("failed to generate serial number", SSLError("RAND_bytes"));
  // The 16 random bytes are read as an unsigned number, so the serial is never negative.
  BNPtr serial(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!serial) return Wrap("failed to generate serial number", SSLError("BN_bin2bn"));

  auto cert = BuildCertificate(key.get(), serial.get(), organization, validityDays, names);
  if (!cert) return Wrap("failed to create certificate", cert.error());
  auto certPEM = PEMText([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  if (!certPEM) return Wrap("failed to create certificate", certPEM.error());
  auto keyPEM = PEMText([&](BIO* b) {
    // Writes the older "RSA PRIVATE KEY" form instead of PKCS#8; with no cipher given, loading it
    // needs no passphrase.
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!keyPEM) return Wrap("failed to create certificate", keyPEM.error());

  auto cf = OpenForWriting(certFile, O_RDWR, 0666);
  if (!cf) return Wrap(fmt::format("failed to open {} for writing", certFile), cf.error());
  if (auto st = WriteAllTo(cf->fd(), *certPEM); !st)
    return Wrap("failed to write certificate to file", st.error());

  auto kf = OpenForWriting(keyFile, O_WRONLY, 0600);
  if (!kf) return Wrap(fmt::format("failed to open {} for writing", keyFile), kf.error());
  // An existing key file keeps no wider permissions than a new one.
  if (::fchmod(kf->fd(), 0600) < 0)
    return Wrap(fmt::format("failed to open {} for writing", keyFile),
                Error::FromErrno(fmt::format("chmod {}", keyFile), errno));
  // Must stay after fchmod, so that no key bytes lie in an existing file under its former, wider
  // mode.
  if (auto st = WriteAllTo(kf->fd(), *keyPEM); !st)
    return Wrap("failed to write private key to file", st.error());

  debugLog("Successfully generated self-signed certificate valid for {} days", validityDays);
  return Ok();
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that stat fails
// on for another reason. A directory gives false too.
bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Keeps the order of first appearance, hosts before extra. Hosts {"nas"} with extra " nas, box ,,"
// give {"nas", "box"}: blanks are trimmed, and repeats and empty items dropped.
std::vector<std::string> CertificateNames(const std::vector<std::string>& hosts,
                                          std::string_view extra) {
  std::vector<std::string> out;
  auto add = [&](std::string_view n) {
    while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
  };
  for (const std::string& h : hosts) add(h);
  while (!extra.empty()) {
    size_t comma = extra.find(',');
    // Without a further comma, comma is npos and substr takes all that is left; the break then
    // ends the loop.
    add(extra.substr(0, comma));
    if (comma == std::string_view::npos) break;
    extra.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vorn::webdavserver
