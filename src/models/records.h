#pragma once

// The plain records the whole program shares, and their JSON forms.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "models/outcome.h"
#include "models/timestamp.h"

namespace lumenor {

enum class ColorTheme : std::uint8_t { Default = 0, Ocean = 1, Sunset = 2, Forest = 3, Rose = 4, Lavender = 5 };
inline constexpr std::string_view kColorThemeNames[] = {"Default", "Ocean", "Sunset", "Forest", "Rose", "Lavender"};
std::string_view name_of(ColorTheme theme);

// How "Cite" and "Copy citations" write an article.
enum class CitationFormat : std::uint8_t { BibTeX = 0, Ris = 1, CslJson = 2 };
inline constexpr std::string_view kCitationFormatNames[] = {"BibTeX", "RIS", "CSL-JSON"};
std::string_view name_of(CitationFormat format);

struct TopicRule {
  std::string label;
  std::vector<std::string> keywords;
  bool operator==(const TopicRule&) const = default;
};

struct FeedConfig {
  std::string name;
  std::string url;
  std::vector<std::string> extra_urls;
  std::vector<TopicRule> topics;
  bool operator==(const FeedConfig&) const = default;
};

using IdSet = std::set<std::string, std::less<>>;
using NoteMap = std::map<std::string, std::string, std::less<>>;

struct AppState {
  std::vector<FeedConfig> feeds;
  std::optional<std::uint64_t> selected_feed;
  IdSet read_ids;
  NoteMap notes;
  IdSet starred_ids;
  std::string device_id;
  std::vector<std::string> recent_peer_ids;
  bool dark_mode = true;
  ColorTheme color_theme = ColorTheme::Default;
  std::optional<std::string> notion_assignee;
  // Every so many minutes all feeds are refreshed; 0 is off.
  std::uint64_t auto_refresh_minutes = 0;
  // The interface scale (the font size) the user chose; absent, the first
  // frame takes it from the window's height.
  std::optional<float> ui_scale;
  // The full sidebar's width in points, as the user dragged it.
  std::optional<float> sidebar_width;
  CitationFormat citation_format = CitationFormat::BibTeX;
  bool operator==(const AppState&) const = default;
};

struct EntryView {
  std::string id;
  std::string title;
  std::optional<std::string> link;
  std::string summary;
  std::string author;
  std::optional<Timestamp> published;
  std::string corpus;
  std::optional<float> confidence_score;
  std::optional<std::string> ref_id;
  // Every author the item names, `author` first; empty when it names none
  // (and in records written before authors were kept).
  std::vector<std::string> authors = {};
  bool operator==(const EntryView&) const = default;
};

// The authors to show, copy and send: `authors`, or `author` alone in records
// that have no list.
std::vector<std::string> every_author(const EntryView& entry);

// An article shared by reference. Articles never change once made, so the
// feed cache, the feed views, the article lists and the worker's requests all
// hold the same copy, and handing one to another thread needs no lock.
class EntryRef {
 public:
  // Implicit both ways, so a view is built from plain articles and read as them.
  EntryRef(EntryView entry) : entry_(std::make_shared<const EntryView>(std::move(entry))) {}
  const EntryView& operator*() const { return *entry_; }
  const EntryView* operator->() const { return entry_.get(); }
  const EntryView* get() const { return entry_.get(); }
  operator const EntryView&() const { return *entry_; }
  // Equal articles are equal whether or not they are the same copy.
  bool operator==(const EntryRef& other) const { return entry_ == other.entry_ || *entry_ == *other.entry_; }

 private:
  std::shared_ptr<const EntryView> entry_;
};

// Plain articles made shareable, in the same order.
std::vector<EntryRef> share_entries(std::vector<EntryView> entries);

struct FeedView {
  std::string title;
  std::optional<std::string> home;
  std::vector<EntryRef> entries;
  bool operator==(const FeedView&) const = default;
};

struct CachedEntry {
  Timestamp fetched_at;
  FeedView view;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::uint64_t> max_age_secs;
  bool operator==(const CachedEntry&) const = default;
};

// A feed's URLs: its url, then its extra_urls in order.
std::vector<std::string> feed_urls(const FeedConfig& feed);

// A feed's position in AppState::feeds; per-feed maps are keyed by it.
using FeedIndex = std::uint64_t;

// The feed cache: feed URL -> what was last downloaded from it.
using FeedCache = std::map<std::string, CachedEntry, std::less<>>;

// The document that carries one device's state through the companion server.
struct SyncPayload {
  AppState state;
  FeedCache feed_cache;
  std::optional<std::string> user;
  std::optional<std::string> last_updated;
  std::optional<std::string> updated_by;
  bool operator==(const SyncPayload&) const = default;
};


// Newest first by `published`, undated after all dated, keeping the order of
// entries with equal keys.
void sort_newest_first(std::vector<EntryRef>& entries);

// JSON text of each record: pretty (two-space indentation) or compact.
enum class Layout { Pretty, Compact };
std::string to_json(const AppState& value, Layout layout = Layout::Pretty);
std::string to_json(const FeedConfig& value, Layout layout = Layout::Pretty);
std::string to_json(const TopicRule& value, Layout layout = Layout::Pretty);
std::string to_json(ColorTheme value, Layout layout = Layout::Pretty);
std::string to_json(const FeedView& value, Layout layout = Layout::Pretty);
std::string to_json(const EntryView& value, Layout layout = Layout::Pretty);
std::string to_json(const CachedEntry& value, Layout layout = Layout::Pretty);
std::string to_json(const FeedCache& value, Layout layout = Layout::Pretty);
std::string to_json(const SyncPayload& value, Layout layout = Layout::Pretty);

// Streams the pretty form into an open file; false when a write failed.
bool write_pretty(std::FILE* out, const AppState& value);
bool write_pretty(std::FILE* out, const FeedCache& value);

// Reading from text (errors name line and column) or from a parsed value.
template <class T>
Outcome<T> from_json(std::string_view text);
template <class T>
Outcome<T> from_json_value(const rapidjson::Value& value);

}  // namespace lumenor
