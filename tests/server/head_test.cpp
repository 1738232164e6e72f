/*
 * Checks the embedded icon byte by byte against the ICO layout, then checks that the favicon
 * handler sends exactly those bytes. The layout tests read at fixed offsets, so each first asserts
 * the size of 4286 bytes and stops if it differs.
 */
#include "server/head.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "make_request.h"

namespace mailgauge::server {
namespace {

// Reads width bytes, at most four, as a little-endian number by starting from the last one: A8 10
// 00 00 gives 0x10A8, which is 4264. The cast to an unsigned byte keeps values above 127 from
// being sign-extended. The caller must make sure that at + width lies within bytes.
std::uint32_t Le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

struct IcoField {
  const char* name;
  std::size_t offset;
  int width;
  std::uint32_t value;
};

// Icon directory (6 bytes), its one entry (16), BITMAPINFOHEADER (40).
constexpr IcoField kFields[] = {
    {"reserved", 0, 2, 0},
    {"type icon", 2, 2, 1},
    {"image count", 4, 2, 1},
    {"entry width", 6, 1, 32},
    {"entry height", 7, 1, 32},
    {"palette colours", 8, 1, 0},
    {"entry reserved", 9, 1, 0},
    {"entry planes", 10, 2, 1},
    {"entry bits per pixel", 12, 2, 32},
    {"image size", 14, 4, 4264},
    {"image offset", 18, 4, 22},
    {"header size", 22, 4, 40},
    {"bitmap width", 26, 4, 32},
    {"bitmap height (colour + mask)", 30, 4, 64},
    {"bitmap planes", 34, 2, 1},
    {"bitmap bits per pixel", 36, 2, 32},
    {"compression", 38, 4, 0},
    {"pixel data size", 42, 4, 4096},
};

// The sizes add up: 22 bytes of directory and entry, then an image of 4264, made of a 40-byte
// header, 4096 bytes of pixels and 128 of mask.
TEST(Favicon, IsA32x32IconOf4286Bytes) {
  std::string_view ico = EmbeddedFavicon();
  ASSERT_EQ(ico.size(), 4286u);
  for (const IcoField& f : kFields) EXPECT_EQ(Le(ico, f.offset, f.width), f.value) << f.name;
}

// Blue mark, transparent background, and a mask that agrees with the alpha.
TEST(Favicon, BlueMarkOnTransparentBackground) {
  std::string_view ico = EmbeddedFavicon();
  ASSERT_EQ(ico.size(), 4286u);
  // Pixels start at 62 and the mask at 4158, right after 32 * 32 pixels of four bytes.
  constexpr std::size_t kPixels = 22 + 40;
  constexpr std::size_t kMask = kPixels + 4096;
  // Rows are stored from the bottom up, so row 31 is the top of the picture and its first pixel
  // starts at 62 + 992 * 4 = 4030.
  auto pixel = [&](int row_from_bottom, int col) {
    return ico.substr(kPixels + (row_from_bottom * 32 + col) * 4, 4);  // B, G, R, A
  };
  int opaque_blue = 0;
  for (int row = 0; row < 32; ++row) {
    for (int col = 0; col < 32; ++col) {
      std::string_view p = pixel(row, col);
      auto b = static_cast<std::uint8_t>(p[0]), r = static_cast<std::uint8_t>(p[2]);
      auto a = static_cast<std::uint8_t>(p[3]);
      // A mask row takes four bytes, with the leftmost pixel in the highest bit. Row 2, column 10
      // is byte 9 of the mask, shifted right by 5.
      bool mask_bit =
          (static_cast<std::uint8_t>(ico[kMask + row * 4 + col / 8]) >> (7 - col % 8)) & 1;
      // A set mask bit means transparent, so a partly transparent pixel must have its bit clear.
      EXPECT_EQ(mask_bit, a == 0) << "row " << row << " col " << col;
      if (a == 255 && b > 200 && r < 100) ++opaque_blue;
    }
  }
  for (auto [row, col] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}}) {
    EXPECT_EQ(pixel(row, col)[3], '\0') << "corner " << row << "," << col << " is transparent";
  }
  // More than 256 of the 1024 pixels must be solid blue, so a nearly empty icon fails.
  EXPECT_GT(opaque_blue, 32 * 32 / 4);
}

// Neither the path nor the method is looked at.
TEST(Favicon, ServesTheIconForAnyRequest) {
  favicon icon{EmbeddedFavicon()};
  for (const char* method : {"GET", "POST"}) {
    platform::http::ResponseRecorder w;
    icon.ServeHTTP(w, testsupport::MakeRequest(method, "/favicon.ico"));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "image/x-icon");
    EXPECT_EQ(w.body(), EmbeddedFavicon());
  }
}

}  // namespace
}  // namespace mailgauge::server
