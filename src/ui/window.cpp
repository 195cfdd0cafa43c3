#include "ui/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/open_url.h"
#include "ui/fonts.h"
#include "ui/mod.h"
#include "ui/wake.h"

namespace lumenor::ui {
namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
constexpr int kMinWindowWidth = 600;
constexpr int kMinWindowHeight = 400;

std::atomic<bool> g_close_requested{false};
std::atomic<bool> g_window_ready{false};

int window_failure(const char* what) {
  const char* description = nullptr;
  glfwGetError(&description);
  std::fprintf(stderr, "Window system error (GLFW): %s%s%s\n", what, description ? ": " : "",
               description ? description : "");
  return 1;
}

FrameRequest draw_frame(GLFWwindow* window, LumenorApp& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  FrameRequest request = update(app);
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  return request;
}

// What the atlas was built with: the generations of the articles' characters
// and of the shaped texts' glyphs.
struct FontContents {
  std::uint64_t characters = 0;
  std::uint64_t glyphs = 0;
  bool operator==(const FontContents&) const = default;
};

FontContents wanted_fonts(const LumenorApp& app) {
  return {app.articles.code_point_generation, app.text_shaper.glyph_generation()};
}

// The atlas cannot change during a frame, so a new interface scale, the
// characters of newly loaded articles or the glyphs of newly shaped texts
// reach the fonts between frames. Returns what the fonts now hold.
FontContents rebuild_fonts(LumenorApp& app) {
  build_fonts(app.sidebar.ui_scale, app.articles.code_points, &app.text_shaper);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  // The texture holds the pixels now.
  ImGui::GetIO().Fonts->ClearTexData();
  return wanted_fonts(app);
}

// Every press reaches the keyboard commands, even one released before the
// next frame looks at the keys.
void queue_key_press(GLFWwindow* window, int key, int, int action, int mods) {
  if (action == GLFW_RELEASE) return;
  auto* app = static_cast<LumenorApp*>(glfwGetWindowUserPointer(window));
  const bool command = ImGui::GetIO().ConfigMacOSXBehaviors ? (mods & GLFW_MOD_SUPER) != 0
                                                            : (mods & GLFW_MOD_CONTROL) != 0;
  app->list.key_presses.push_back({key, command});
}

// The first frame's scale, from the window's real size, so the fonts are built
// once at start; the requested height stands in while the size is unknown.
// A font size kept from an earlier run stands.
void take_first_scale(GLFWwindow* window, LumenorApp& app) {
  if (app.sidebar.ui_scale_set) return;
  int width = 0, height = 0;
  glfwGetWindowSize(window, &width, &height);
  if (height <= 0) {
    float scale_x = 1.0f, scale_y = 1.0f;
    glfwGetFramebufferSize(window, &width, &height);
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    height = scale_y > 0.0f ? static_cast<int>(static_cast<float>(height) / scale_y) : height;
  }
  if (height <= 0) height = kWindowHeight;
  app.sidebar.ui_scale = interface_scale_for_height(static_cast<float>(height));
  app.sidebar.ui_scale_set = true;
}

bool should_close(GLFWwindow* window) { return glfwWindowShouldClose(window) || g_close_requested; }

}  // namespace

void wake_window() {
  if (g_window_ready) glfwPostEmptyEvent();
}

void request_window_close() {
  g_close_requested = true;
  wake_window();
}

int run_window(LumenorApp& app, const IconImage& icon, const std::function<void(LumenorApp&)>& after_frame) {
  // The fonts are built while the window opens, for the font size kept from
  // an earlier run or else the scale of the height asked for; a window given
  // a height with another font size rebuilds them.
  const float expected_scale = app.sidebar.ui_scale_set
                                   ? app.sidebar.ui_scale
                                   : interface_scale_for_height(static_cast<float>(kWindowHeight));
  const FontContents fonts_at_start = wanted_fonts(app);
  auto atlas = std::make_unique<ImFontAtlas>();
  std::jthread font_builder([&atlas, expected_scale, characters = app.articles.code_points] {
    build_fonts(*atlas, expected_scale, characters);
  });
  if (!glfwInit()) return window_failure("could not initialise");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "Lumenor", nullptr, nullptr);
  if (window == nullptr) {
    int status = window_failure("could not create the window");
    glfwTerminate();
    return status;
  }
  g_window_ready = true;
  glfwSetWindowSizeLimits(window, kMinWindowWidth, kMinWindowHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
  glfwSetWindowIcon(window, 1, &image);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  font_builder.join();
  ImGui::CreateContext(atlas.get());
  ImGui::GetIO().IniFilename = nullptr;
  app.clipboard = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };
  glfwSetWindowUserPointer(window, &app);
  // Installed first, so the toolkit's own key callback passes keys on to it.
  glfwSetKeyCallback(window, queue_key_press);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  // The fonts are built once, at the first frame's scale, before the renderer
  // makes its texture from them.
  take_first_scale(window, app);
  FontContents fonts = fonts_at_start;
  if (!fonts_built_for(app.sidebar.ui_scale)) {
    build_fonts(app.sidebar.ui_scale, app.articles.code_points, &app.text_shaper);
    fonts = wanted_fonts(app);
  }
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui::GetIO().Fonts->ClearTexData();

  const WakeSteps steps{
      .closing = [window] { return should_close(window); },
      .poll_input = [] { glfwPollEvents(); },
      .draw =
          [&] {
            FrameRequest request = draw_frame(window, app);
            if (after_frame) after_frame(app);
            return request;
          },
      .fonts_stale = [&] { return wanted_fonts(app) != fonts; },
      .rebuild_fonts = [&] { fonts = rebuild_fonts(app); },
  };
  while (!should_close(window)) {
    const WakeResult wake = draw_wake(steps);
    platform::reap_url_openers();
    // A close request whose wake-up event the frames above already consumed
    // must not leave the loop asleep.
    if (should_close(window)) break;
    // Sleep until input or until the interface asked to be drawn again; frames
    // that still lacked glyphs are drawn again at once.
    if (!wake.fonts_current) {
      glfwPollEvents();
    } else if (wake.repaint_after) {
      glfwWaitEventsTimeout(*wake.repaint_after);
    } else {
      glfwWaitEvents();
    }
  }

  app.on_exit();
  g_window_ready = false;
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}


}  // namespace lumenor::ui
