/*
 * Reads the release description from JSON text in one pass over a cursor: the outer record reader
 * calls the asset reader once for each element of the list, and whatever they build is returned as
 * an Outcome.
 */
#include "models/release.h"

#include "models/json_io.h"

namespace lumenor {
namespace {

using json::Cursor;
using json::FieldSet;
using json::Token;

ReleaseAsset read_asset(Cursor& in) {
  ReleaseAsset asset;
  FieldSet fields{"platform", "filename", "url"};
  // Kept in the same order as the names in `fields`, since a claimed index selects the string to
  // fill: 1 is "filename" and lands in `asset.filename`.
  std::string* texts[] = {&asset.platform, &asset.filename, &asset.url};
  in.object("struct ReleaseAsset", [&](std::string_view key, const Token& at) {
    int field = fields.claim(in, key, at);
    if (field < 0) {
      in.skip_value();
    } else {
      *texts[field] = json::read_string(in);
    }
  });
  for (std::size_t field = 0; field < std::size(texts); ++field) fields.require(field, in.last_offset());
  return asset;
}

LatestRelease read_release(Cursor& in) {
  LatestRelease release;
  FieldSet fields{"tag", "assets"};
  in.object("struct LatestRelease", [&](std::string_view key, const Token& at) {
    switch (fields.claim(in, key, at)) {
      case 0: release.tag = json::read_string(in); break;
      case 1: in.array("a sequence", [&] { release.assets.push_back(read_asset(in)); }); break;
      default: in.skip_value();
    }
  });
  // Checked only once the object has ended, because its keys may come in any order.
  fields.require(0, in.last_offset());
  fields.require(1, in.last_offset());
  return release;
}

}  // namespace

Outcome<LatestRelease> latest_release_from_json(std::string_view text) {
  return json::read_text<LatestRelease>(text, [](Cursor& in) { return json::read_whole(in, read_release); });
}

}  // namespace lumenor
