/*
 * Keeps the status panel as text in a fixed array of lines and announces changes through
 * callbacks. clear() turns the surface into columns and rows, and until it has run no line is
 * stored. Writing a line selects the one whose right edge setStatus() and setProgress() then
 * overwrite. Text and status are also held apart for the log until flushLog() sends them out.
 */
#include "platform/status_screen.h"

#include <algorithm>
#include <cmath>

namespace isp {
namespace {

constexpr std::size_t kMaxText = 255;

std::string cutAtColon(std::string s) {
  const auto colon = s.find(':');
  if (colon != std::string::npos) s.resize(colon);
  return s;
}

}  // namespace

StatusColours makeStatusColours(Rgb face, Rgb text) {
  StatusColours c;
  c.face = face;
  c.text = text;
  Rgb shade = 0;
  for (int shift : {16, 8, 0}) {
    const Rgb f = (face >> shift) & 0xFF, t = (text >> shift) & 0xFF;
    // Face 0xF0 with text 0x00 gives 1680 / 8 = 210 (0xD2). The weights add up to 8, so a channel
    // stays within 255 and cannot spill into its neighbour.
    shade |= ((7 * f + t) / 8) << shift;
  }
  c.shade = shade;
  // 0.18: where black and white text read equally well; the sum of the channels that
  // decided this before gave the full-intensity colours to mid-grey faces, on which
  // neither they nor the lighter ones could be read.
  if (relativeLuminance(face) > 0.18) {
    c.red = 0xA00000;
    c.green = 0x005A00;
    c.blue = 0x0000C0;
  } else {
    c.red = 0xFF7070;
    c.green = 0x50E050;
    c.blue = 0x8FA8FF;
  }
  return c;
}

double relativeLuminance(Rgb colour) {
  auto linear = [](Rgb channel) {
    const double v = static_cast<double>(channel & 0xFF) / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour >> 16) + 0.7152 * linear(colour >> 8) + 0.0722 * linear(colour);
}

double contrastRatio(Rgb a, Rgb b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb attributeColour(std::uint8_t attr, const StatusColours& c) {
  // Bold alone (8) also ends here and keeps the text colour. Otherwise the tones are ORed: red and
  // green on a light face give 0xA05A00.
  if ((attr & 7) == 0) return c.text;
  Rgb rgb = 0;
  if (attr & 1) rgb |= c.red;
  if (attr & 2) rgb |= c.green;
  if (attr & 4) rgb |= c.blue;
  return rgb;
}

StatusScreen::StatusScreen() = default;

void StatusScreen::clear() {
  flushLog();
  lastStatus_.clear();
  const int cw = std::max(1, surface_.cellWidth), ch = std::max(1, surface_.cellHeight);
  columns_ = surface_.widthPx / cw;
  // Attributes and lines are arrays of 256, so both dimensions are capped however large the window
  // is.
  if (columns_ >= 256) columns_ = 255;
  rows_ = std::min(surface_.heightPx / ch, 256);
  for (StatusLine& l : lines_) l = StatusLine{};
  currentLine_ = 0;
  linesStarted_ = 0;
  progressLine_ = 0;
  if (onRedraw) onRedraw(Redraw::All);
}

void StatusScreen::lineWrite(const std::string& given, bool newLine, bool append) {
  // Without a current line there is nothing to rewrite: start one, so no text is lost.
  if (currentLine_ == 0) newLine = true;
  // Must come before rawText_ is overwritten below, or the finished line would be logged with the
  // new text.
  if (newLine) flushLog();
  lastStatus_.clear();
  if (rows_ == 0) return;
  if (newLine) {
    if (currentLine_ < rows_) {
      ++currentLine_;
    } else {
      // On a full panel the top line drops out and currentLine_ stays at the last row.
      std::move(lines_.begin() + 1, lines_.begin() + rows_, lines_.begin());
    }
  }
  std::string text = append ? rawText_ + given : given;
  if (text.size() > kMaxText) text.resize(kMaxText);
  rawText_ = text;
  logStatus_.clear();
  logPending_ = true;

  std::string padded = text;
  // setStatus() and setProgress() replace the right end, so they need the text exactly columns_
  // long.
  if (padded.size() < static_cast<std::size_t>(columns_)) padded.resize(columns_, ' ');
  StatusLine& l = lines_[currentLine_ - 1];
  l.text = padded.substr(0, columns_);
  l.attr.fill(0);
  l.whole = text;
  l.statusWidth = 0;
  if (newLine) l.number = ++linesStarted_;
  progressLine_ = 0;
  // Lets the first percentage through for steps up to 100: 0 - (-100) = 100.
  lastPercent_ = -100;
  setTitle(caption_ + " - " + cutAtColon(padded));
  if (onRedraw) onRedraw(Redraw::All);
}

void StatusScreen::setStatus(const std::string& text, std::int32_t width, std::uint8_t attr) {
  if (currentLine_ == 0) return;
  lastStatus_ = text.substr(0, kMaxText);
  logStatus_ = lastStatus_;
  const std::size_t cols = static_cast<std::size_t>(columns_);
  // Blanks are added in front up to width, then until there are at least two: "OK" takes 5 columns
  // with width 5, and 4 with width 0. The panel's width limits both.
  std::string s = text.substr(0, cols);
  while (s.size() < cols && static_cast<std::int64_t>(s.size()) < width) s.insert(s.begin(), ' ');
  while (s.compare(0, 2, "  ") != 0 && s.size() < cols) s.insert(s.begin(), ' ');
  StatusLine& l = lines_[currentLine_ - 1];
  l.text = l.text.substr(0, cols - s.size()) + s;
  for (std::size_t i = cols - s.size(); i < cols; ++i) l.attr[i] = attr;
  l.statusWidth = static_cast<int>(s.size());
  if (progressLine_ == currentLine_) progressLine_ = 0;
  setTitle(caption_);
  if (onRedraw) onRedraw(Redraw::CurrentLine);
}

void StatusScreen::setProgress(std::int32_t position, std::int32_t total, std::int32_t minStep) {
  if (currentLine_ == 0) return;
  // 64-bit so that large byte counts cannot overflow the percentage.
  std::int64_t p = total != 0 ? static_cast<std::int64_t>(position) * 100 / total : position;
  // With total 0 the position itself is taken as the percentage.
  p = std::clamp<std::int64_t>(p, 0, 100);
  // After 42 with minStep 5, nothing is drawn until 47.
  if (p - lastPercent_ < minStep) return;
  lastPercent_ = static_cast<int>(p);
  const std::string s = std::to_string(p) + "%";
  // logStatus_ is left alone, so a percentage never reaches the log.
  lastStatus_ = s;
  const std::size_t cols = static_cast<std::size_t>(columns_);
  if (s.size() > cols) return;
  StatusLine& l = lines_[currentLine_ - 1];
  const std::string head = l.text.substr(0, cols - s.size());
  l.text = head + s;
  l.statusWidth = static_cast<int>(s.size());
  progressLine_ = currentLine_;
  progressPercent_ = lastPercent_;
  setTitle(caption_ + " - " + cutAtColon(s + " - " + head));
  if (onRedraw) onRedraw(Redraw::Progress);
}

void StatusScreen::flushLog() {
  if (!logPending_) return;
  // Cleared before the callback, so a nested flushLog() cannot report the line twice.
  logPending_ = false;
  if (onLineDone && !(rawText_.empty() && logStatus_.empty())) onLineDone(rawText_, logStatus_);
}

std::string StatusScreen::trimmedLine(int n) const {
  std::string t = line(n).text;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

void StatusScreen::setTitle(const std::string& t) {
  title_ = t;
  if (onTitle) onTitle(t);
}

}  // namespace isp
