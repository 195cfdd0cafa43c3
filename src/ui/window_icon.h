#pragma once

#include <cstdint>
#include <vector>

#include "models/outcome.h"

namespace lumenor::ui {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes into RGBA pixels.
Outcome<IconImage> decode_png(const std::uint8_t* bytes, std::size_t size);

// The window icon embedded in the program at build time.
Outcome<IconImage> window_icon();

}  // namespace lumenor::ui
