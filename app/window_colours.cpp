#include "app/window_colours.h"

#include <QApplication>
#include <QStyle>

#include "platform/status_screen.h"

namespace isp {
namespace {

Rgb rgbOf(const QColor& c) { return static_cast<Rgb>(c.rgb() & 0xFFFFFF); }

// Grey enough to look unavailable, dark (or light) enough to be read: from halfway
// between text and background, towards the text until the contrast is reached.
QColor greyedText(const QColor& text, const QColor& background) {
  // Sixteenths of the way from the text to the background.
  for (int towardsBackground = 8; towardsBackground > 0; --towardsBackground) {
    const auto mix = [&](int a, int b) { return (a * (16 - towardsBackground) + b * towardsBackground) / 16; };
    const QColor grey(mix(text.red(), background.red()), mix(text.green(), background.green()),
                      mix(text.blue(), background.blue()));
    // A little above the least, so rounding in the painting cannot take it below.
    if (contrastOf(grey, background) >= kLeastContrast + 0.1) return grey;
  }
  return text;
}

}  // namespace

double contrastOf(const QColor& text, const QColor& background) { return contrastRatio(rgbOf(text), rgbOf(background)); }

QPalette readablePalette(QPalette p) {
  struct Pair {
    QPalette::ColorRole text, background;
  };
  const Pair pairs[] = {{QPalette::WindowText, QPalette::Window},
                        {QPalette::Text, QPalette::Base},
                        {QPalette::ButtonText, QPalette::Button}};
  for (const Pair& pair : pairs) {
    const QColor active = p.color(QPalette::Active, pair.text);
    const QColor behind = p.color(QPalette::Disabled, pair.background);
    if (contrastOf(p.color(QPalette::Disabled, pair.text), behind) < kLeastContrast)
      p.setColor(QPalette::Disabled, pair.text, greyedText(active, behind));
  }
  return p;
}

void useReadableColours(QApplication& app) { app.setPalette(readablePalette(app.style()->standardPalette())); }

}  // namespace isp
