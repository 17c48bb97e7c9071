/*
 * Decodes image bytes through gdk-pixbuf into a tightly packed RGBA buffer with 8 bits per
 * channel, and applies this to the embedded window icon. A failure comes back as nullopt with a
 * reason in the caller's error string, which load_default_window_icon passes to the log when the
 * logger is registered. Smart pointers hold the GObject references, so early returns release them
 * too.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>

#include "config/context.h"

namespace tessmerel::config {
namespace {

template <typename T>
struct GObjectDeleter {
  // Drops one reference, which frees the object only when no other holder is left.
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

}  // namespace

std::optional<RgbaImage> decode_icon_image(std::span<const std::uint8_t> bytes, std::string* error) {
  // The reason is written only when the caller passed a string; on success that string stays
  // untouched.
  auto fail = [&](std::string why) -> std::optional<RgbaImage> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (bytes.empty()) return fail("the icon resource is empty");

  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* gerror = nullptr;
  // A failed write sets gerror, and GLib does not accept an error location that is already set, so
  // the close below then gets nullptr and the first message survives.
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &gerror);
  // Always close the loader, also after a failed write, so it releases its state.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &gerror : nullptr) && ok;
  if (!ok) {
    // Copy the message before g_error_free releases it.
    std::string why = gerror ? gerror->message : "the image could not be decoded";
    if (gerror) g_error_free(gerror);
    return fail(why);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return fail("the image could not be decoded");
  if (gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    return fail("unsupported pixel format");
  }

  // An image without an alpha channel is fully opaque.
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                               : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  // In both cases above rgba owns a reference of its own, so its deleter does not take away the
  // loader's.
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4) return fail("unsupported pixel format");

  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  if (width < 1 || height < 1) return fail("the image has no pixels");
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());

  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // The cast comes first so that the product is computed in size_t, not int.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  // Source rows may be padded to stride bytes while the result has no padding, so rows are copied
  // one by one. With width 3 and stride 16, row 1 is read at byte 16 and written at byte 12.
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * width * 4,
                pixels + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(width) * 4);
  }
  return image;
}

std::optional<RgbaImage> load_default_window_icon() {
  std::string error;
  auto image = decode_icon_image(embedded_icon_png(), &error);
  if (!image) {
    // At start-up the record is built before the log exists, so this normally says nothing.
    if (auto logger = spdlog::get("tessmerel_desktop_lib::config")) {
      logger->warn("failed to load the default window icon from the application icon resource: {}", error);
    }
  }
  return image;
}

}  // namespace tessmerel::config
