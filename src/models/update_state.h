#pragma once

#include <string>
#include <variant>

namespace lumenor {

// The self-update flow, as the sidebar banner shows it.
namespace update {
struct Idle {};
struct Checking {};
struct Available {
  std::string url;
  std::string filename;
  std::string tag;
};
// The offer stays, so that a failed installation can offer it again.
struct Downloading {
  Available offer;
};
struct Failed {
  std::string message;
};
}  // namespace update

using UpdateState = std::variant<update::Idle, update::Checking, update::Available, update::Downloading, update::Failed>;

}  // namespace lumenor
