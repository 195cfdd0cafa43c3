/*
 * Turns the map of held URLs into a JSON object of time strings and back, leaving out on reading
 * the holds that have run out.
 */
#include "app/fetch_holds.h"

#include <rapidjson/document.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>

#include <system_error>

#include "platform/files.h"

namespace lumenor {
namespace {

// Far more than the URLs of any subscription list.
constexpr std::uintmax_t kLargestHoldsFile = std::uintmax_t{1} << 20;

}  // namespace

FetchHolds read_fetch_holds(const std::filesystem::path& path, const Timestamp& now) {
  FetchHolds holds;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A missing file is reported through `error` and not thrown. The size is checked before reading,
  // so an oversized file is never loaded.
  if (error || size > kLargestHoldsFile) return holds;
  auto text = platform::read_file(path);
  if (!text) return holds;
  rapidjson::Document document;
  document.Parse(text->data(), text->size());
  if (document.HasParseError() || !document.IsObject()) return holds;
  for (const auto& member : document.GetObject()) {
    // A bad entry is skipped by itself and the other holds still count.
    if (!member.value.IsString()) continue;
    auto until = parse_rfc3339(std::string_view(member.value.GetString(), member.value.GetStringLength()));
    if (until && *until > now) holds.insert_or_assign(std::string(member.name.GetString(), member.name.GetStringLength()), *until);
  }
  return holds;
}

bool write_fetch_holds(std::FILE* out, const FetchHolds& holds) {
  char buffer[4096];
  rapidjson::FileWriteStream stream(out, buffer, sizeof buffer);
  rapidjson::PrettyWriter<rapidjson::FileWriteStream> writer(stream);
  writer.SetIndent(' ', 2);
  writer.StartObject();
  for (const auto& [url, until] : holds) {
    writer.Key(url.data(), static_cast<rapidjson::SizeType>(url.size()));
    const std::string time = to_rfc3339(until);
    writer.String(time.data(), static_cast<rapidjson::SizeType>(time.size()));
  }
  writer.EndObject();
  stream.Flush();
  // The JSON stream does not report a failed write, so the error flag of `out` is the only sign of
  // one. It is read after the flush, which hands over the last buffered bytes.
  return std::ferror(out) == 0;
}

}  // namespace lumenor
