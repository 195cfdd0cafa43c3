// The floor under the start-up benchmark: a program that only opens a window
// of the same size with the same OpenGL context, clears it and shows it.
// bench/startup.sh runs it beside the real start-up so that both are measured
// on the same machine at the same moment. Prints the milliseconds from the
// start of main to the end of the first frame.

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>

int main() {
  const auto start = std::chrono::steady_clock::now();
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(1280, 800, "Lumenor", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  glfwPollEvents();
  glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", ms);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
