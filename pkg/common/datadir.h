// Where the suite's runtime data is found: the console's views and static
// files and the OpenRPC documents. In a source checkout they sit below the
// working directory (pkg/servers/ui/views, ...); an installed agent has them
// in <prefix>/share/vorn (views/, static/, openrpc/) beside its <prefix>/bin;
// and a data directory named explicitly (-datadir, VORN_DATADIR) replaces
// both searches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::datadir {

// The installed names of the kinds of data, below <prefix>/share/vorn.
inline constexpr std::string_view kViews = "views";
inline constexpr std::string_view kStatic = "static";
inline constexpr std::string_view kOpenRPC = "openrpc";

// Names the data directory; empty: search. Called once at start, before any
// service looks for its data.
void SetExplicit(std::string dir);
const std::string& Explicit();

// <prefix>/share/vorn, where prefix is the parent of the directory of the
// running executable; "" when that cannot be read.
std::string InstalledDir();

// The directories to try for one kind of data, in order. workdirPaths are
// its places in a source checkout, relative ("pkg/servers/ui/views"). With
// an explicit data directory D: D/installed, then D/each of workdirPaths (a
// checkout named explicitly). Otherwise: each of workdirPaths below the
// working directory (as absolute paths), then InstalledDir()/installed.
std::vector<std::string> Dirs(std::string_view installed,
                              const std::vector<std::string>& workdirPaths);

// The first of Dirs that is a directory; when none is, the first of them
// (the place an error message names).
std::string Find(std::string_view installed, const std::vector<std::string>& workdirPaths);

}  // namespace vorn::datadir
