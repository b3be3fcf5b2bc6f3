// The self-signed certificate the WebDAV server makes for HTTPS when the
// configured files are missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/servers/webdavserver/logging.h"

namespace vorn::webdavserver {

// Writes a new RSA 2048 key (PKCS #1 PEM "RSA PRIVATE KEY", mode 0600) and a
// certificate for it (PEM "CERTIFICATE", mode 0666 less the umask): serial
// random below 2^128, subject O=organization CN=localhost, self-issued,
// valid from a day ago (for clients whose clocks are behind) until
// validityDays x 24 h from now, key usage digital signature and key
// encipherment, extended key usage server authentication, not a CA, names
// localhost, 127.0.0.1 and ::1 and each of names (an IP address as an IP
// name, anything else as a DNS name; a name with characters no host name
// has is left out), signed with SHA-256. Existing files are emptied and
// rewritten; a symbolic link in place of either file is refused rather than
// followed.
Status generateCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::string& organization, int64_t validityDays,
                           const DebugLog& debugLog, const std::vector<std::string>& names = {});

// The names a generated certificate carries besides localhost and
// loopback: those of hosts (the server's host names and bind addresses)
// and those of the comma-separated extra list (-webdav-cert-names), each
// once, in that order.
std::vector<std::string> CertificateNames(const std::vector<std::string>& hosts,
                                          std::string_view extra);

// True when path exists and is not a directory.
bool fileExists(const std::string& path);

}  // namespace vorn::webdavserver
