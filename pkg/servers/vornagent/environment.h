// Settings that only the environment can give, read once at start.
#pragma once

#include "pkg/common/error.h"
#include "pkg/servers/webdavserver/config.h"

namespace vorn::vornagent {

// WEBDAV_USERNAME, WEBDAV_PASSWORD, WEBDAV_AUTH ("true"/"false"),
// WEBDAV_HTTPS ("true"/"false"), WEBDAV_CERT_FILE, WEBDAV_KEY_FILE; unset or
// empty variables leave the defaults. A boolean that is none of EnvBool's
// spellings fails, naming the variable.
Status ApplyWebDAVEnvironment(webdavserver::Config& c);

}  // namespace vorn::vornagent
