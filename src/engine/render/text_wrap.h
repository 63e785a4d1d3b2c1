#pragma once
// Line breaking of UTF-8 text for labels: greedy, so each line takes as much as fits. A line may
// break after a space (dropped at the break) or between two wide characters (CJK), not inside a
// run of other characters (a word) and not before closing punctuation such as "，" or "。" or
// after opening punctuation such as "「". A word wider than the line is cut between characters.
// "\n" always breaks.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dlaunch::engine {

// `width` measures a piece of text in the same units as `max_width`.
std::vector<std::string> wrap_text(std::string_view text, float max_width,
                                   const std::function<float(std::string_view)>& width);

}  // namespace dlaunch::engine
