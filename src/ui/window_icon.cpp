/*
 * Decodes PNG bytes, among them the icon embedded in the program, into an IconImage that owns its
 * pixels, or returns one fixed failure for input it cannot decode.
 */
#include "ui/window_icon.h"

#include <stb_image.h>

extern const std::uint8_t kIconPng[];
extern const std::size_t kIconPngSize;

namespace lumenor::ui {

Outcome<IconImage> decode_png(const std::uint8_t* bytes, std::size_t size) {
  const Failure invalid = Failure::of("assets/icon.png must be a valid PNG");
  // The decoder takes its length as an int, so larger sizes are refused before the cast.
  if (size == 0 || size > 0x7FFF'FFFF || !stbi_info_from_memory(bytes, static_cast<int>(size), nullptr, nullptr, nullptr)) {
    return invalid;
  }
  int width = 0, height = 0, channels = 0;
  // The last argument forces four channels whatever the file holds, so the copy below spans width
  // * height * 4 bytes.
  stbi_uc* pixels = stbi_load_from_memory(bytes, static_cast<int>(size), &width, &height, &channels, 4);
  if (pixels == nullptr) return invalid;
  IconImage image;
  image.width = width;
  image.height = height;
  image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return image;
}

Outcome<IconImage> window_icon() { return decode_png(kIconPng, kIconPngSize); }

}  // namespace lumenor::ui
