// A small RGB raster for the quick-look maps: pixels, rectangles, text in a
// built-in 5 x 7 bitmap font, and PNG output through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nephrun::tools {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class Image {
 public:
  Image(int width, int height, Rgb background);
  int width() const { return width_; }
  int height() const { return height_; }
  // Pixels outside the image are ignored.
  void set(int x, int y, Rgb c);
  Rgb get(int x, int y) const;
  void fill(int x, int y, int w, int h, Rgb c);
  // Text with its top left corner at (x, y), each font pixel `scale` x
  // `scale` pixels; characters outside printable ASCII draw as '?'.
  void text(int x, int y, std::string_view s, int scale, Rgb c);
  const std::vector<std::uint8_t>& rgb() const { return rgb_; }

 private:
  int width_, height_;
  std::vector<std::uint8_t> rgb_;
};

// Width and height in pixels of a text line at `scale`.
int text_width(std::string_view s, int scale);
int text_height(int scale);

// Writes the image as an 8-bit RGB PNG; false (with the reason in `error`)
// when the file cannot be written.
bool write_png(const std::string& path, const Image& image, std::string& error);

}  // namespace nephrun::tools
