// What the frame watch takes for a frame of the page (gtk_frame_watch.cpp): the view's image,
// drawn apart, is opaque throughout and not of one colour. A frame of the page's background alone
// (the engine's first frame at a new size, before the page's content is painted in) is none.
// Built when the test program links the GTK backend (TESSMEREL_SERVICES_GTK_TESTS).
#ifdef TESSMEREL_SERVICES_GTK_TESTS

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/gtk/gtk_app_impl.h"

using tessmerel::platform::gtk::shows_page;

namespace {

constexpr std::uint32_t kWhite = 0xffffffff;
constexpr std::uint32_t kInk = 0xff1c2430;
constexpr std::uint32_t kClear = 0x00000000;

// An image of `width` x `height` pixels of `fill`, rows `pad` pixels longer than the image (as a
// cairo stride may be), the padding left transparent; `marks` are set after the fill.
struct Image {
  int width, height, pad;
  std::vector<std::uint32_t> pixels;
  Image(int w, int h, int p, std::uint32_t fill) : width(w), height(h), pad(p), pixels(std::size_t((w + p) * h), kClear) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) at(x, y) = fill;
  }
  std::uint32_t& at(int x, int y) { return pixels[std::size_t(y * (width + pad) + x)]; }
  bool judged() const {
    return shows_page(reinterpret_cast<const unsigned char*>(pixels.data()), (width + pad) * 4, width, height);
  }
};

struct Mark {
  int x, y;
  std::uint32_t colour;
};

struct Case {
  const char* name;
  int width, height, pad;
  std::uint32_t fill;
  std::vector<Mark> marks;
  bool page;
};

TEST(GtkFrameWatch, TakesOnlyAnOpaqueImageOfMoreThanOneColourForAFrameOfThePage) {
  const Case cases[] = {
      {"nothing painted yet", 40, 20, 0, kClear, {}, false},
      {"the page's background alone", 40, 20, 0, kWhite, {}, false},
      {"the background alone, in rows with padding", 40, 20, 3, kWhite, {}, false},
      {"the page: ink on the background", 40, 20, 0, kWhite, {{5, 5, kInk}, {6, 5, kInk}}, true},
      {"the page, its only ink in the last pixel", 40, 20, 3, kWhite, {{39, 19, kInk}}, true},
      {"the page but a corner not painted", 40, 20, 0, kWhite, {{5, 5, kInk}, {39, 19, kClear}}, false},
      {"the page with a half-transparent pixel", 40, 20, 0, kWhite, {{5, 5, kInk}, {0, 0, 0x80ffffff}}, false},
      {"one pixel of one colour", 1, 1, 0, kInk, {}, false},
      {"no area", 0, 0, 0, kWhite, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(c.width, c.height, c.pad, c.fill);
    for (const Mark& m : c.marks) image.at(m.x, m.y) = m.colour;
    EXPECT_EQ(image.judged(), c.page);
  }
  EXPECT_FALSE(shows_page(nullptr, 160, 40, 20)) << "no image";
}

}  // namespace

#endif  // TESSMEREL_SERVICES_GTK_TESTS
