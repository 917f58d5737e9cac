#include "ide/frontend/frontend.h"

#include <gtest/gtest.h>

#include "shell/asset_server.h"

namespace tamo::ide {
namespace {

TEST(EmbeddedFrontend, ServesThePlaceholderPage) {
  auto tree = EmbeddedFrontend().Sub(kFrontendRoot);
  ASSERT_TRUE(tree) << tree.error().Text();
  auto index = tree->Read("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 109u);
  EXPECT_NE(index->find("<title>Tamo IDE</title>"), std::string_view::npos);
  EXPECT_NE(index->find(R"(<div id="app">Loading...</div>)"), std::string_view::npos);

  shell::AssetServer assets(*tree);
  EXPECT_EQ(assets.Serve("/index.html").body, *index);
  EXPECT_EQ(assets.Serve("/tray").body, *index);  // the panel's route shows the page
}

TEST(EmbeddedFrontend, TrayIconIsA256SquareRgbaPng) {
  std::string_view png = TrayIconPNG();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(uint8_t(png[24]), 8);  // bit depth
  EXPECT_EQ(uint8_t(png[25]), 6);  // colour type RGBA
}

}  // namespace
}  // namespace tamo::ide
