#pragma once

#include <string>

namespace lumenor::platform {

// A random version-4 UUID in lower-case hyphenated form (36 characters).
std::string random_uuid_v4();

}  // namespace lumenor::platform
