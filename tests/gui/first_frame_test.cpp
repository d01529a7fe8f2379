// What the main window shows before its page has painted anything: the start page's
// own dark background, not the toolkit's light theme.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "desktop_harness.h"
#include "test_commands.h"

namespace lumra::testing_support {
namespace {

GdkRGBA window_background(GtkWindow* window) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style),
                        GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour, nullptr);
  const GdkRGBA copy = *colour;
  gdk_rgba_free(colour);
  return copy;
}

// The colour as a browser writes a computed colour, e.g. "rgb(14, 37, 43)".
std::string css_rgb(const GdkRGBA& colour) {
  const auto channel = [](double value) { return std::to_string(std::lround(value * 255)); };
  return "rgb(" + channel(colour.red) + ", " + channel(colour.green) + ", " + channel(colour.blue) +
         ")";
}

TEST(FirstFrame, WindowAndWebViewStartInAColourOfTheStartPagesBackground) {
  DesktopHarness desktop(kTestCommands);
  desktop.run([&] {
    shell::WebViewWindow& main = desktop.main_window();
    // Read before the page has loaded: these are what the first frames show.
    GdkRGBA view{};
    webkit_web_view_get_background_color(main.web_view(), &view);
    const GdkRGBA window = window_background(main.gtk_window());
    // Compared as the 8-bit channels that reach the screen: the window's colour went
    // through CSS text on its way in.
    EXPECT_EQ(view.alpha, 1.0);
    EXPECT_EQ(window.alpha, 1.0);
    EXPECT_EQ(css_rgb(window), css_rgb(view));

    ASSERT_TRUE(wait_for_page(main, "lumra://localhost/index.html"));
    const std::string page_background =
        run_js(main.web_view(), "return getComputedStyle(document.body).backgroundImage;");
    EXPECT_THAT(page_background, ::testing::HasSubstr(css_rgb(view)));
  });
}

}  // namespace
}  // namespace lumra::testing_support
