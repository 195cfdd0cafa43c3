#pragma once

#include <filesystem>
#include <string_view>

namespace lumenor {

inline constexpr std::string_view kAnalysisPromptFileName = "analysis_prompt.md";

// The prompt written to analysis_prompt.md when the file is missing.
inline constexpr std::string_view kDefaultAnalysisPrompt =
    "Please analyze the market viability of the technology described above. Cover:\n"
    "\n"
    "- What problem does this solve, and for whom?\n"
    "- Estimated market size and target customers\n"
    "- Competitive landscape and key alternatives\n"
    "- Technical maturity / commercialization stage\n"
    "- Key technical and commercial risks\n"
    "- Recommended next steps toward commercialization\n";

// analysis_prompt.md in the folder that holds the state file ("." when none).
std::filesystem::path analysis_prompt_path(const std::filesystem::path& state_path);

}  // namespace lumenor
