// Renders the real interface over sample data into PNG files, dark and light,
// with the sidebar's sections, a feed's topics, the Notion popup and the
// journal window open, so every symbol of the labels can be checked by eye;
// and a feed of cards in the scripts of the Noto fonts (scripts.png).
// Needs a display; under a virtual one: xvfb-run -s "-screen 0 1280x800x24" screenshot OUT_DIR

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/lumenor_app.h"
#include "ui/card_sections.h"
#include "ui/fonts.h"
#include "ui/mod.h"
#include "ui/probe.h"

namespace {

// The window, ImGui's display size, the viewport and the PNG share this size, so one pixel of the
// interface is one pixel of the picture.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

using namespace lumenor;

// Where labelled widgets were drawn, so the tool can click them.
class Clicker : public ui::WidgetProbe {
 public:
  // Keeps the middle of the rectangle: corners (10, 20) and (110, 40) give (60, 30). A widget
  // drawn again overwrites its place, but one that is no longer drawn keeps its last one.
  void record(std::string_view id, ImVec2 min, ImVec2 max) override {
    rects_[std::string(id)] = {(min.x + max.x) / 2, (min.y + max.y) / 2};
  }
  std::optional<ImVec2> centre(const std::string& id) const {
    auto found = rects_.find(id);
    if (found == rects_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, ImVec2> rects_;
};

EntryView sample_entry(std::string id, std::string title, std::string author, std::int64_t published,
                 std::optional<float> confidence) {
  EntryView entry;
  entry.id = std::move(id);
  entry.title = std::move(title);
  entry.author = std::move(author);
  entry.summary = "We report a <b>perovskite</b> tandem cell with 31% efficiency &amp; stable output over 1000 h.";
  entry.link = "https://doi.org/10.1038/s41560-" + entry.id;
  entry.published = Timestamp::from_unix(published);
  entry.confidence_score = confidence;
  // Built from the entry's own fields, since the title parameter has been moved from by now.
  entry.corpus = entry.title + " " + entry.summary;
  // tolower is undefined for negative values, which the bytes of UTF-8 text can be where char is
  // signed, hence the cast to unsigned char first.
  for (char& c : entry.corpus) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return entry;
}

// Fills the app by hand with what fetching, syncing and pushing would have left behind, so the
// pictures need no network. The folder only supplies the paths of the state and cache files.
LumenorApp sample_app(const std::filesystem::path& folder, bool dark) {
  AppState state;
  state.dark_mode = dark;
  state.color_theme = dark ? ColorTheme::Ocean : ColorTheme::Forest;
  state.device_id = "3f2b8c1e-7a4d-4e59-9c0b-5d6e7f801234";
  state.feeds = {
      FeedConfig{"Nature Energy", "https://www.nature.com/nenergy.rss", {"https://example.org/extra.rss"},
                 {TopicRule{"Solar", {"perovskite OR photovoltaic"}}, TopicRule{"Storage", {"battery AND NOT review"}}}},
      FeedConfig{"arXiv cs.LG", "https://arxiv.org/rss/cs.LG", {}, {}},
  };
  state.selected_feed = 0;
  // Read, starred and noted entries are told apart by id, so these have to match the ids given to
  // sample_entry below.
  state.read_ids = {"e2"};
  state.starred_ids = {"e1"};
  state.notes = {{"e1", "Compare with the 2023 tandem record (Δη ≈ 2 %)."}};
  state.recent_peer_ids = {"laptop-7c1e"};
  LumenorApp app(LoadedState{state, folder / "state.json"}, LoadedCache{folder / "feeds_cache.json", {}, {}, {}});
  FeedView view;
  view.title = "Nature Energy";
  view.home = "https://www.nature.com/nenergy";
  view.entries = {
      sample_entry("e1", "Perovskite–silicon tandem cells beyond 31 % — αβγ, Ωmega, Ünïcödé, Кириллица", "Smith, J., Doe, A.",
             1765800000, 0.92f),
      sample_entry("e2", "Solid-state batteries ⚡ with lithium-metal anodes", "Li, W.", 1765700000, 0.55f),
      sample_entry("e3", "Grid-scale storage: 日本語 text from the CJK font", "", 1765600000, 0.12f),
      sample_entry("e4", "Hydrogen electrolysers at scale", "Okafor, C.", 1765500000, std::nullopt),
  };
  // Collects the characters of the view's texts into code_points, which frame() hands to
  // build_fonts when it rebuilds the atlas.
  add_article_text(app.articles.code_points, view);
  app.articles.feed_views[0] = view;
  // Comes after the view is in place, as the counts are taken over its entries.
  app.recompute_topic_counts(0);
  app.list.focused_index = 0;
  app.status = "Fetched 4 articles.";
  app.sync.sync_status = "Push OK \u2713";
  app.notion.notion_push_status["e2"] = "Saved locally: Solid-state batteries";
  JournalConfig nature;
  nature.name = "Nature Energy";
  nature.short_name = "nenergy";
  JournalConfig arxiv;
  arxiv.name = "arXiv Machine Learning";
  arxiv.short_name = "arxiv-lg";
  arxiv.source = "arxiv";
  arxiv.arxiv_categories = {"cs.LG", "stat.ML"};
  app.journal_window.journals = {nature, arxiv};
  // Matches the second journal's short_name, so that its row is the one shown with deletion armed.
  app.journal_window.journal_delete_armed = "arxiv-lg";
  app.journal_window.journals_status = "Loaded 2 journal(s).";
  return app;
}

// A feed whose cards are in the scripts of the Noto fonts, beside Latin and CJK.
void add_world_feed(LumenorApp& app) {
  const std::pair<const char*, const char*> titles[] = {
      {"دراسة الخلايا الشمسية "
       "البيروفسكايت (PSC) بكفاءة 31%",
       "محمد العلي"},
      {"太阳能电池 Perovskite 太陽電池 태양전지 🧪🏽 lab",
       "张伟"},
      {"מחקר על תאים סולאריים מסוג DNA "
       "בישראל",
       "דנה כהן"},
      {"सौर सेलों का अध्ययन: "
       "क्षमता और स्थिरता",
       "श्री राम"},
      {"সৌর কোষের গবেষণা — "
       "મૂ தமிழ் சூரிய மின்கலன்",
       "রবীন্দ্র"},
      {"การศึกษาเซลล์แสงอาทิตย์ "
       "የጸሃይ ሕዋስ ጥናት",
       "สมชาย"},
      {"Արեւային բջիջներ · "
       "მზის უჯრედები",
       "Անի · ნინო"},
  };
  FeedView view;
  view.title = "World";
  int i = 0;
  for (const auto& [title, author] : titles) {
    // Ids run w0, w1 and so on, each entry an hour older than the one before. shoot_scripts opens
    // the summary of w0 by that id.
    EntryView entry = sample_entry("w" + std::to_string(i), title, author, 1765800000 - i * 3600, 0.8f);
    // Five copies of the title make a text long enough to wrap in its script.
    entry.summary = std::string(title) + " " + title + " " + title + " " + title + " " + title;
    view.entries.push_back(std::move(entry));
    ++i;
  }
  add_article_text(app.articles.code_points, view);
  app.state.feeds.push_back(FeedConfig{"World", "https://example.org/world.rss", {}, {}});
  // The index is taken after the push: with the two sample feeds already there, World is feed 2.
  app.state.selected_feed = app.state.feeds.size() - 1;
  app.articles.feed_views[*app.state.selected_feed] = std::move(view);
}

// Runs one frame of the interface without a platform backend: size, time step and mouse are set
// directly in ImGuiIO. A frame that finds the fonts out of date rebuilds them and draws nothing,
// so callers run several frames before they rely on the picture.
void frame(LumenorApp& app) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  // The atlas lacks the glyphs of texts shaped for the first time.
  const bool rebuild = ui::update(app).rebuild_fonts || app.text_shaper.slots().size() != app.text_shaper.glyphs().size();
  if (rebuild) {
    // Closes the ImGui frame before the atlas changes. Its draw data refers to the old glyphs and
    // is dropped.
    ImGui::Render();
    ui::build_fonts(app.sidebar.ui_scale, app.articles.code_points, &app.text_shaper);
    // The old texture has to go and a new one be uploaded, or the rebuilt glyph positions would
    // point into the old image.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    return;
  }
  ImGui::Render();
  glViewport(0, 0, kWidth, kHeight);
  const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// Plays a click over several frames, because ImGui compares input from one frame to the next:
// hover, press, release, then one more frame so the result is laid out and the probe has the new
// positions. A missing label is reported on stderr and skipped, without failing the run.
void click(LumenorApp& app, const Clicker& clicker, const std::string& id) {
  auto centre = clicker.centre(id);
  if (!centre) {
    std::fprintf(stderr, "screenshot: nothing labelled %s to click\n", id.c_str());
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = *centre;
  frame(app);
  io.MouseDown[0] = true;
  frame(app);
  io.MouseDown[0] = false;
  frame(app);
  frame(app);
}

bool write_png(const std::filesystem::path& path) {
  // Three bytes a pixel without padding: 1280 * 800 * 3 = 3,072,000 bytes.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
  // OpenGL pads rows to 4 bytes by default. A row of 1280 pixels is 3840 bytes and fits anyway,
  // but 1281 would give 3843, padded to 3844, and overrun the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Reads what frame() has just drawn; no buffer swap comes in between.
  glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's first row is the bottom one and PNG's is the top one.
  stbi_flip_vertically_on_write(1);
  return stbi_write_png(path.c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3) != 0;
}

bool shoot_scripts(const std::filesystem::path& out) {
  const auto folder = std::filesystem::temp_directory_path() / "lumenor-screenshot";
  std::filesystem::create_directories(folder);
  LumenorApp app = sample_app(folder, true);
  add_world_feed(app);
  // sample_app focuses card 0, which would otherwise carry over to this feed.
  app.list.focused_index.reset();
  frame(app);
  // The right-to-left summary wraps.
  ui::set_summary_section_open("w0", true);
  // Newly shaped text can call for a font rebuild, and such a frame draws nothing, so a few more
  // follow to settle the picture.
  for (int i = 0; i < 4; ++i) frame(app);
  const auto path = out / "scripts.png";
  if (!write_png(path)) {
    std::fprintf(stderr, "screenshot: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s\n", path.c_str());
  return true;
}

bool shoot(const std::filesystem::path& out, bool dark) {
  const auto folder = std::filesystem::temp_directory_path() / "lumenor-screenshot";
  std::filesystem::create_directories(folder);
  LumenorApp app = sample_app(folder, dark);
  Clicker clicker;
  // The probe is a pointer to a local, so it is taken out again below before this function
  // returns.
  ui::set_widget_probe(&clicker);
  // The widgets have to be drawn before click() can find them, and the first frames may go to font
  // rebuilds.
  for (int i = 0; i < 3; ++i) frame(app);
  click(app, clicker, "toggle:0");
  click(app, clicker, "sum:e1");
  // Dark: the settings and the sync section; light: the feed forms, the
  // journal window and the Notion popup.
  const std::vector<std::string> sections =
      dark ? std::vector<std::string>{"\u2699 Settings", "\U0001F504 Sync"}
           : std::vector<std::string>{"\u2795 Add Feed", "\U0001F517 Manage URLs"};
  // One at a time, since an opened section can move the ones after it; click() ends with a frame
  // that records the new places.
  for (const std::string& section : sections) click(app, clicker, section);
  if (!dark) {
    app.journal_window.show_journals = true;
    // Draws the window opened by the flag before the next click.
    frame(app);
    click(app, clicker, "notion_identity");
  }
  // Moves the mouse off the interface, so that no widget is pictured hovered.
  ImGui::GetIO().MousePos = ImVec2(-1, -1);
  frame(app);
  frame(app);
  ui::set_widget_probe(nullptr);
  const auto path = out / (dark ? "dark.png" : "light.png");
  if (!write_png(path)) {
    std::fprintf(stderr, "screenshot: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s\n", path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot OUT_DIR\n");
    return 2;
  }
  if (!glfwInit()) return 1;
  // OpenGL 3.0 goes with the GLSL version 130 given to the ImGui backend below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Lumenor screenshot", nullptr, nullptr);
  if (window == nullptr) return 1;
  // The OpenGL calls from here on need a current context; the window exists to provide it.
  glfwMakeContextCurrent(window);
  ImGui::CreateContext();
  // Without an ini file ImGui neither loads nor saves window positions, so an earlier run cannot
  // change the pictures.
  ImGui::GetIO().IniFilename = nullptr;
  ui::build_fonts(1.0f);
  ImGui_ImplOpenGL3_Init("#version 130");
  std::filesystem::create_directories(argv[1]);
  // The first picture that fails stops the rest, and the exit status is then 1.
  bool ok = shoot(argv[1], true) && shoot(argv[1], false) && shoot_scripts(argv[1]);
  // Taken down in reverse order: the backend still needs both the ImGui and the OpenGL context to
  // release its objects.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return ok ? 0 : 1;
}
