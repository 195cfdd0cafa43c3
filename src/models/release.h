#pragma once

// The companion server's description of its latest release.

#include <string>
#include <string_view>
#include <vector>

#include "models/outcome.h"

namespace lumenor {

// One downloadable file of a release.
struct ReleaseAsset {
  std::string platform;  // e.g. "linux-x86_64"
  std::string filename;  // name under which the download is stored
  std::string url;       // path on the companion server, beginning with "/"
};

struct LatestRelease {
  std::string tag;  // e.g. "v0.3.0"
  std::vector<ReleaseAsset> assets;
};

// Every key of both records is required; other keys are ignored.
Outcome<LatestRelease> latest_release_from_json(std::string_view text);

}  // namespace lumenor
