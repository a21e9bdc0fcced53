#pragma once
// The colours of the windows, set in one place: the style's own palette, with greyed
// (disabled) text darkened or lightened until it reads at 4.5:1 against its background.
// The status panel takes its face and text from the same palette (its own colours come
// from makeStatusColours).
#include <QColor>
#include <QPalette>

class QApplication;

namespace isp {

// The least contrast of any text against its background.
constexpr double kLeastContrast = 4.5;

double contrastOf(const QColor& text, const QColor& background);

// `base` with every disabled text role readable against the background it is drawn on.
QPalette readablePalette(QPalette base);

// The application's palette becomes readablePalette(the style's standard palette).
void useReadableColours(QApplication& app);

}  // namespace isp
