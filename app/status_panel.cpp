#include "app/status_panel.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

namespace isp {
namespace {

// Progress moves with every block, up to a hundred times a second; the eye needs
// no more than this between repaints, and each repaint of the whole panel costs
// the updater more than the block's exchange.
constexpr int kRepaintIntervalMs = 40;

Rgb toRgb(const QColor& c) { return static_cast<Rgb>(c.rgb() & 0xFFFFFF); }
QColor toQColor(Rgb rgb) { return QColor::fromRgb(static_cast<QRgb>(0xFF000000u | rgb)); }

}  // namespace

QFont fixedPitchFont(int pointSize, bool bold) {
  for (const char* family : {"Courier New", "Liberation Mono", "DejaVu Sans Mono"}) {
    QFont f(family, pointSize);
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setBold(bold);
    if (QFontInfo(f).fixedPitch()) return f;
  }
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(pointSize);
  f.setBold(bold);
  return f;
}

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  screen_.onRedraw = [this](StatusScreen::Redraw) { requestRepaint(); };
  repaintLater_.setSingleShot(true);
  connect(&repaintLater_, &QTimer::timeout, this, [this] { update(); });
  screen_.onTitle = [this](const std::string& t) {
    QString title = QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
    while (title.endsWith(' ')) title.chop(1);
    Q_EMIT titleChanged(title);
  };
}

void StatusPanel::reset() {
  const QPalette pal = palette();
  colours_ = makeStatusColours(toRgb(pal.color(QPalette::Button)), toRgb(pal.color(QPalette::ButtonText)));
  font_ = fixedPitchFont(12);
  clear();
}

void StatusPanel::setFontPointSize(int points) { font_.setPointSize(points); }

void StatusPanel::clear() {
  QFont bold = font_;
  bold.setBold(true);
  const QFontMetrics fm(font_);
  // The bold face must fit the same cell, or coloured bold statuses would be cut.
  const int cellWidth = std::max(fm.horizontalAdvance(' '), QFontMetrics(bold).horizontalAdvance(' '));
  screen_.setSurface({width(), height(), cellWidth, fm.height()});
  screen_.clear();
}

void StatusPanel::requestRepaint() {
  if (repaintLater_.isActive()) return;
  const qint64 since = lastPaint_.isValid() ? lastPaint_.elapsed() : kRepaintIntervalMs;
  if (since >= kRepaintIntervalMs)
    update();
  else
    repaintLater_.start(static_cast<int>(kRepaintIntervalMs - since));
}

void StatusPanel::paintEvent(QPaintEvent*) {
  lastPaint_.start();
  QPainter p(this);
  p.fillRect(rect(), toQColor(colours_.face));
  const auto& s = screen_.surface();
  const QFontMetrics fm(font_);
  QFont bold = font_;
  bold.setBold(true);
  for (int row = 1; row <= screen_.Rows(); ++row) {
    const StatusLine& line = screen_.line(row);
    if (line.text.empty()) continue;
    const int top = (row - 1) * s.cellHeight;
    // Runs of equal attributes are drawn together; each cell keeps its own column.
    std::size_t col = 0;
    while (col < line.text.size()) {
      const std::uint8_t attr = line.attr[col];
      std::size_t end = col;
      while (end < line.text.size() && line.attr[end] == attr) ++end;
      p.setFont(attributeBold(attr) ? bold : font_);
      p.setPen(toQColor(attributeColour(attr, colours_)));
      for (std::size_t i = col; i < end; ++i) {
        const char ch = line.text[i];
        if (ch == ' ') continue;
        p.drawText(QRect(static_cast<int>(i) * s.cellWidth, top, s.cellWidth * 2, s.cellHeight),
                   Qt::AlignLeft | Qt::AlignTop, QString(QLatin1Char(ch)));
      }
      col = end;
    }
  }
  // The part of the line not yet done is darkened by an eighth towards the text colour.
  if (const int row = screen_.progressLine(); row > 0) {
    const int top = (row - 1) * s.cellHeight;
    const int from = width() * screen_.progressPercent() / 100;
    p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    p.setPen(toQColor(colours_.shade));
    for (int y = top + 1; y <= top + s.cellHeight - 2; ++y) p.drawLine(from, y, width(), y);
  }
}

}  // namespace isp
