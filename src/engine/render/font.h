#pragma once
// A TrueType font file (a collection's first face) drawn through SDL2_ttf at any pixel size:
// text measured, and rendered into coverage masks that are cached by size and text. Needs no
// display or video device. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dlaunch::engine {

class Font {
  public:
    // The CJK font of the launch screen's Chinese texts (Debian's fonts-wqy-microhei).
    static constexpr const char* default_file = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

    // One line of text: coverage 0..255 per pixel, rows from the top.
    struct Mask {
        int width = 0, height = 0;
        std::vector<uint8_t> cover;
    };

    // Opens `file`; throws std::runtime_error "Failed to open font 'FILE': reason".
    explicit Font(std::string file = default_file);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Sizes below 1 pixel count as 1.
    int line_height(int px);
    float width(int px, std::string_view text);
    // The line drawn at `px`; empty for an empty text.
    std::shared_ptr<const Mask> render(int px, const std::string& line);

  private:
    struct Face;
    Face& face(int px);

    std::string file_;
    std::map<int, std::unique_ptr<Face>> faces_;
    std::map<std::pair<int, std::string>, std::shared_ptr<const Mask>> masks_;
};

}  // namespace dlaunch::engine
