// Lumenor: start-up, then the window's event loop.

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/lumenor_app.h"
#include "app/persistence.h"
#include "platform/open_url.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "ui/fonts.h"
#include "ui/mod.h"
#include "ui/window_icon.h"

namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
constexpr int kMinWindowWidth = 600;
constexpr int kMinWindowHeight = 400;
// Frames drawn per wake-up: the second lets the interface settle after input.
constexpr int kFramesPerWake = 2;

std::atomic<bool> g_close_requested{false};
std::atomic<bool> g_window_ready{false};

int window_failure(const char* what) {
  const char* description = nullptr;
  glfwGetError(&description);
  std::fprintf(stderr, "Window system error (GLFW): %s%s%s\n", what, description ? ": " : "",
               description ? description : "");
  return 1;
}

lumenor::ui::FrameRequest draw_frame(GLFWwindow* window, lumenor::LumenorApp& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  lumenor::ui::FrameRequest request = lumenor::ui::update(app);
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

// The atlas cannot change during a frame, so a new interface scale reaches the
// fonts between frames.
void rebuild_fonts(float ui_scale) {
  lumenor::ui::build_fonts(ui_scale);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

int run_window(lumenor::LumenorApp& app, const lumenor::ui::IconImage& icon) {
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
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  app.clipboard = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };
  lumenor::ui::build_fonts(app.sidebar.ui_scale);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  std::optional<double> repaint_after;
  while (!glfwWindowShouldClose(window) && !g_close_requested) {
    bool fonts_rebuilt = false;
    for (int i = 0; i < kFramesPerWake; ++i) {
      if (i > 0) glfwPollEvents();
      lumenor::ui::FrameRequest request = draw_frame(window, app);
      repaint_after = request.repaint_after;
      // Draw that frame again at once with the new fonts.
      if (request.rebuild_fonts && !fonts_rebuilt) {
        rebuild_fonts(app.sidebar.ui_scale);
        fonts_rebuilt = true;
        --i;
      }
    }
    lumenor::platform::reap_url_openers();
    // A close request whose wake-up event the frames above already consumed
    // must not leave the loop asleep.
    if (g_close_requested) break;
    // Sleep until input or until the interface asked to be drawn again.
    if (repaint_after) {
      glfwWaitEventsTimeout(*repaint_after);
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = lumenor::run_command_line(arguments, lumenor::platform::data_dir())) return *status;

  lumenor::platform::watch_termination_signals([] {
    g_close_requested = true;
    if (g_window_ready) glfwPostEmptyEvent();
  });

  auto loaded = lumenor::load_or_default();
  if (!loaded) {
    std::fprintf(stderr, "Failed to start: %s\n", loaded.failure().full().c_str());
    return 1;
  }
  // An answer wakes the sleeping window so it shows at once.
  auto worker = lumenor::start_worker({}, [] {
    if (g_window_ready) glfwPostEmptyEvent();
  });
  auto cache = lumenor::load_feed_cache(loaded->state, loaded->state_path);
  lumenor::LumenorApp app(std::move(loaded).value(), std::move(cache), std::move(worker));
  // The release check is answered before the first fetch; a failed post is ignored.
  app.job_tx.send(lumenor::job::CheckForUpdate{});
  // Only the selected feed is fetched at start; the others when selected.
  if (app.state.selected_feed) app.request_fetch(*app.state.selected_feed);

  auto icon = lumenor::ui::window_icon();
  if (!icon) {
    std::fprintf(stderr, "%s\n", icon.failure().full().c_str());
    return 1;
  }
  return run_window(app, *icon);
}
