/*
 * Derives the prompt file's path from the state file's, so the two sit together.
 */
#include "app/analysis_prompt.h"

namespace lumenor {

std::filesystem::path analysis_prompt_path(const std::filesystem::path& state_path) {
  std::filesystem::path folder = state_path.parent_path();
  if (folder.empty()) folder = ".";
  return folder / kAnalysisPromptFileName;
}

}  // namespace lumenor
