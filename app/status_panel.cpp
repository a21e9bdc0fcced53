#include "app/status_panel.h"

#include <array>

#include <QAccessible>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QToolTip>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>

#include "app/qt_text.h"

namespace isp {
namespace {

// Progress moves with every block, up to a hundred times a second; the eye needs
// no more than this between repaints, and each repaint of the whole panel costs
// the updater more than the block's exchange.
constexpr int kRepaintIntervalMs = 40;

// A text cut into rows of at most `width` characters at spaces (a word longer than a row
// is cut where the row ends); rows after the first begin with `indent`.
std::vector<std::string> wrapped(const std::string& text, std::size_t width, const std::string& indent) {
  std::vector<std::string> rows;
  std::string row;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t room = width > row.size() ? width - row.size() : 0;
    std::size_t end = text.size() - at <= room ? text.size() : text.rfind(' ', at + room);
    if (end == std::string::npos || end <= at || end > at + room) end = at + std::max<std::size_t>(room, 1);
    row += text.substr(at, end - at);
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
    rows.push_back(row);
    row = indent;
  }
  return rows;
}

std::string trimmedRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Explanations begin two columns in, as the record's cause lines do.
constexpr const char* kIndent = "  ";
constexpr const char* kContinued = "      ";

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

void StatusPanel::explainLine(const std::string& text, const std::string& cause, const std::string& hint) {
  if (cause.empty() || screen_.CurrentLine() == 0) return;
  // The step's line is the newest with its words (a retried step repeats them); a long
  // text is compared as far as the status column leaves it visible.
  int row = screen_.CurrentLine();
  if (!text.empty()) {
    const std::size_t compared = std::min<std::size_t>(text.size(), std::max(1, screen_.Columns() / 2));
    for (; row >= 1; --row)
      if (screen_.line(row).text.compare(0, compared, text, 0, compared) == 0) break;
    if (row < 1) row = screen_.CurrentLine();
  }
  explanations_.push_back({screen_.line(row).number, {}, cause, hint});
  setAccessibleDescription(qtText("cause: " + cause + (hint.empty() ? "" : "; hint: " + hint)));
  update();
}

void StatusPanel::showNotice(const std::string& headline, const std::string& cause, const std::string& hint) {
  explanations_.push_back({0, headline, cause, hint});
  setAccessibleDescription(qtText(headline + ": " + cause + (hint.empty() ? "" : "; hint: " + hint)));
  update();
}

std::vector<StatusPanel::PaintedRow> StatusPanel::explanationRows(const Explanation& e,
                                                                   const std::string& lineText) const {
  const std::size_t width = static_cast<std::size_t>(std::max(screen_.Columns(), 8));
  std::string tip = lineText;
  if (!e.headline.empty()) tip += (tip.empty() ? "" : "\n") + e.headline;
  tip += (tip.empty() ? "" : "\n") + std::string("cause: ") + e.cause;
  if (!e.hint.empty()) tip += "\nhint: " + e.hint;
  std::vector<PaintedRow> rows;
  auto add = [&](const std::string& text, std::uint8_t attr) {
    for (std::string& r : wrapped(text, width, kContinued)) rows.push_back({0, std::move(r), attr, tip});
  };
  if (!e.headline.empty()) add(e.headline, kAttrError);
  add(kIndent + std::string("cause: ") + e.cause, kAttrPlain);
  if (!e.hint.empty()) add(kIndent + std::string("hint: ") + e.hint, kAttrBoldBlue);
  return rows;
}

std::vector<StatusPanel::PaintedRow> StatusPanel::paintedRows() const {
  std::vector<PaintedRow> rows;
  const std::size_t width = static_cast<std::size_t>(std::max(screen_.Columns(), 8));
  for (int r = 1; r <= screen_.CurrentLine(); ++r) {
    const StatusLine& line = screen_.line(r);
    PaintedRow shown{r, line.text, 0, {}};
    // What the panel's width cut off the line follows it, wrapped.
    const std::size_t visible = line.text.size() > static_cast<std::size_t>(line.statusWidth)
                                    ? line.text.size() - static_cast<std::size_t>(line.statusWidth)
                                    : 0;
    std::vector<PaintedRow> rest;
    if (line.whole.size() > visible) {
      shown.tip = line.whole;
      std::string tail = line.whole.substr(visible);
      for (std::string& t : wrapped(kIndent + tail, width, kIndent)) rest.push_back({0, std::move(t), 0, line.whole});
    }
    std::vector<PaintedRow> why;
    for (const Explanation& e : explanations_) {
      if (e.lineNumber == 0 || e.lineNumber != line.number) continue;
      for (PaintedRow& w : explanationRows(e, trimmedRight(line.whole))) why.push_back(std::move(w));
    }
    if (!why.empty()) shown.tip = why.front().tip;
    for (PaintedRow& w : rest)
      if (!why.empty()) w.tip = why.front().tip;
    rows.push_back(std::move(shown));
    for (PaintedRow& w : rest) rows.push_back(std::move(w));
    for (PaintedRow& w : why) rows.push_back(std::move(w));
  }
  for (const Explanation& e : explanations_)
    if (e.lineNumber == 0)
      for (PaintedRow& w : explanationRows(e, {})) rows.push_back(std::move(w));
  // Like the screen itself, the panel scrolls: the oldest rows give way.
  const std::size_t fits = static_cast<std::size_t>(std::max(screen_.Rows(), 0));
  if (rows.size() > fits) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(fits));
  return rows;
}

QString StatusPanel::tipAt(const QPoint& at) const {
  const int cell = std::max(1, screen_.surface().cellHeight);
  const std::vector<PaintedRow> rows = paintedRows();
  const int index = at.y() / cell;
  if (at.y() < 0 || index >= static_cast<int>(rows.size())) return {};
  return qtText(rows[static_cast<std::size_t>(index)].tip);
}

bool StatusPanel::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(e);
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, this);
    return true;
  }
  return QWidget::event(e);
}

void StatusPanel::clear() {
  QFont bold = font_;
  bold.setBold(true);
  const QFontMetrics fm(font_);
  // The bold face must fit the same cell, or coloured bold statuses would be cut.
  const int cellWidth = std::max(fm.horizontalAdvance(' '), QFontMetrics(bold).horizontalAdvance(' '));
  screen_.setSurface({width(), height(), cellWidth, fm.height()});
  // The last line of the run before is finished (and explained) first.
  screen_.clear();
  explanations_.clear();
  setAccessibleDescription(QString());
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
  const std::vector<PaintedRow> rows = paintedRows();
  int progressRow = 0;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const PaintedRow& painted = rows[index];
    const int top = static_cast<int>(index) * s.cellHeight;
    std::array<std::uint8_t, 256> added{};
    added.fill(painted.attr);
    const std::array<std::uint8_t, 256>& attrs =
        painted.screenRow > 0 ? screen_.line(painted.screenRow).attr : added;
    if (painted.screenRow > 0 && painted.screenRow == screen_.progressLine()) progressRow = static_cast<int>(index) + 1;
    const std::string& text = painted.text;
    // Runs of equal attributes are drawn together; each cell keeps its own column.
    std::size_t col = 0;
    while (col < text.size() && col < attrs.size()) {
      const std::uint8_t attr = attrs[col];
      std::size_t end = col;
      while (end < text.size() && end < attrs.size() && attrs[end] == attr) ++end;
      p.setFont(attributeBold(attr) ? bold : font_);
      p.setPen(toQColor(attributeColour(attr, colours_)));
      for (std::size_t i = col; i < end; ++i) {
        const char ch = text[i];
        if (ch == ' ') continue;
        p.drawText(QRect(static_cast<int>(i) * s.cellWidth, top, s.cellWidth * 2, s.cellHeight),
                   Qt::AlignLeft | Qt::AlignTop, QString(QLatin1Char(ch)));
      }
      col = end;
    }
  }
  // The part of the line not yet done is darkened by an eighth towards the text colour.
  if (progressRow > 0) {
    const int top = (progressRow - 1) * s.cellHeight;
    const int from = width() * screen_.progressPercent() / 100;
    p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    p.setPen(toQColor(colours_.shade));
    for (int y = top + 1; y <= top + s.cellHeight - 2; ++y) p.drawLine(from, y, width(), y);
  }
}

}  // namespace isp
