/*
 * Checks PNG writing by round trip: each picture is filled by hand, written to a per-process
 * temporary folder, decoded again with libpng and compared pixel by pixel as 8-bit RGB. BGRA and
 * full-range extremes must match exactly, while limited-range YUV colours are compared with a
 * small tolerance. The fixture creates the folder before each test and removes it with its
 * contents afterwards. The last test covers the refusals, where writing has to report failure.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "HalvornTestTools/PngFile.h"

namespace halvorn::testing {
namespace {

using Rgb = std::array<int, 3>;

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    // Rows are packed without padding, three bytes per pixel: with width 5, pixel (2, 1) starts at
    // byte (1 * 5 + 2) * 3 = 21. There is no bounds check, so x and y must lie inside the picture.
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// Read back with libpng itself, as any viewer would.
std::optional<Decoded> readPng(const std::string& path) {
  png_image image;
  // libpng's simplified API expects a cleared structure with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, and so
  // does the layout that the finishing call writes.
  image.format = PNG_FORMAT_RGB;
  Decoded decoded{static_cast<int>(image.width), static_cast<int>(image.height),
                  std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) return std::nullopt;
  return decoded;
}

class PngFileTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time from deleting each other's files.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("halvorn-png-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder); }

  Decoded roundTrip(const PixelBuffer& picture) {
    const auto path = (folder / "picture.png").string();
    EXPECT_TRUE(PngFile::write(picture, path));
    auto decoded = readPng(path);
    EXPECT_TRUE(decoded);
    EXPECT_EQ(decoded->width, picture.width());
    EXPECT_EQ(decoded->height, picture.height());
    return decoded.value_or(Decoded{});
  }
};

void expectNear(const Rgb& got, const Rgb& want, int tolerance, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST_F(PngFileTest, BgraKeepsEveryValue) {
  PixelBuffer picture(PixelFormat::bgra, 5, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      auto* p = picture.row(0, y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(10 * x);       // blue
      p[1] = static_cast<std::uint8_t>(50 + 20 * y);  // green
      p[2] = static_cast<std::uint8_t>(200 + x + y);  // red
      // A nearly transparent alpha: the exact comparison below holds only if it leaves the colours
      // unchanged.
      p[3] = 7;
    }
  }
  const auto decoded = roundTrip(picture);
  // Guards the unchecked indexing in at(): 5 by 3 pixels need 45 bytes.
  ASSERT_EQ(decoded.rgb.size(), 5u * 3 * 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) EXPECT_EQ(decoded.at(x, y), (Rgb{200 + x + y, 50 + 20 * y, 10 * x}));
  }
}

// Limited-range BT.709 samples and the colours they stand for.
struct Sample {
  const char* name;
  int y, cb, cr;
  Rgb rgb;
};
// Grey, for example, is (126 - 16) * 255 / 219, about 128. The NV12 test picks red and blue by
// index, so the order matters.
constexpr std::array<Sample, 6> samples{{
    {"black", 16, 128, 128, {0, 0, 0}},
    {"white", 235, 128, 128, {255, 255, 255}},
    {"grey", 126, 128, 128, {128, 128, 128}},
    {"red", 63, 102, 240, {255, 0, 0}},
    {"green", 173, 42, 26, {0, 255, 0}},
    {"blue", 32, 240, 118, {0, 0, 255}},
}};

TEST_F(PngFileTest, Nv24ConvertsEachPixelWithItsOwnChroma) {
  PixelBuffer picture(PixelFormat::nv24, static_cast<int>(samples.size()), 2);
  for (int y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < samples.size(); ++x) {
      picture.row(0, y)[x] = static_cast<std::uint8_t>(samples[x].y);
      // Every luma row has its own chroma row here, with Cb before Cr for each pixel.
      picture.row(1, y)[2 * x] = static_cast<std::uint8_t>(samples[x].cb);
      picture.row(1, y)[2 * x + 1] = static_cast<std::uint8_t>(samples[x].cr);
    }
  }
  const auto decoded = roundTrip(picture);
  for (int y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < samples.size(); ++x) {
      // The samples are rounded to whole numbers, so converted channels may land slightly off the
      // ideal colour.
      expectNear(decoded.at(static_cast<int>(x), y), samples[x].rgb, 2, samples[x].name);
    }
  }
}

TEST_F(PngFileTest, Nv12SharesOneChromaPairPerTwoByTwoBlock) {
  // Two blocks side by side: red on the left, blue on the right; luma per pixel.
  PixelBuffer picture(PixelFormat::nv12, 4, 2);
  const auto& red = samples[3];
  const auto& blue = samples[5];
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) picture.row(0, y)[x] = static_cast<std::uint8_t>(x < 2 ? red.y : blue.y);
  }
  // One chroma row serves both luma rows, and pixel x uses pair x / 2: columns 0 and 1 take bytes
  // 0 and 1, columns 2 and 3 take bytes 2 and 3.
  std::uint8_t* chroma = picture.row(1, 0);
  chroma[0] = static_cast<std::uint8_t>(red.cb);
  chroma[1] = static_cast<std::uint8_t>(red.cr);
  chroma[2] = static_cast<std::uint8_t>(blue.cb);
  chroma[3] = static_cast<std::uint8_t>(blue.cr);
  const auto decoded = roundTrip(picture);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) expectNear(decoded.at(x, y), x < 2 ? red.rgb : blue.rgb, 2, "block");
  }
}

TEST_F(PngFileTest, FullRangeIsTakenAsItStands) {
  PixelBuffer picture(PixelFormat::nv24, 2, 1, ColorRange::full);
  picture.row(0, 0)[0] = 0;
  picture.row(0, 0)[1] = 255;
  // Neutral chroma for both pixels, so each channel follows luma alone.
  for (int i = 0; i < 4; ++i) picture.row(1, 0)[i] = 128;
  const auto decoded = roundTrip(picture);
  EXPECT_EQ(decoded.at(0, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(decoded.at(1, 0), (Rgb{255, 255, 255}));
}

TEST_F(PngFileTest, RefusesOtherFormatsAndUnwritablePaths) {
  PixelBuffer planar(PixelFormat::yuv420p, 4, 4);
  EXPECT_FALSE(PngFile::write(planar, (folder / "planar.png").string()));
  // A refused format must not leave even an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(folder / "planar.png"));
  EXPECT_TRUE(PngFile::rgb(planar).empty());
  // BGRA is a format the writer accepts, so this failure comes from the folder that doesn't exist.
  PixelBuffer bgra(PixelFormat::bgra, 2, 2);
  EXPECT_FALSE(PngFile::write(bgra, (folder / "missing" / "picture.png").string()));
}

}  // namespace
}  // namespace halvorn::testing
