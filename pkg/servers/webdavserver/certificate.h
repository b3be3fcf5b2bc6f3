// The self-signed certificate the WebDAV server makes for HTTPS when the
// configured files are missing.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/error.h"
#include "pkg/servers/webdavserver/logging.h"

namespace vorn::webdavserver {

// Writes a new RSA 2048 key (PKCS #1 PEM "RSA PRIVATE KEY", mode 0600) and a
// certificate for it (PEM "CERTIFICATE", mode 0666 less the umask): serial
// random below 2^128, subject O=organization CN=localhost, self-issued,
// valid from now for validityDays x 24 h, key usage digital signature and
// key encipherment, extended key usage server authentication, not a CA,
// names localhost, 127.0.0.1 and ::1, signed with SHA-256. Existing files
// are emptied and rewritten; a symbolic link in place of either file is
// refused rather than followed.
Status generateCertificate(const std::string& certFile, const std::string& keyFile,
                           const std::string& organization, int64_t validityDays,
                           const DebugLog& debugLog);

// True when path exists and is not a directory.
bool fileExists(const std::string& path);

}  // namespace vorn::webdavserver
