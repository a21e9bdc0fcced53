#include "platform/status_screen.h"

#include <algorithm>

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
    shade |= ((7 * f + t) / 8) << shift;
  }
  c.shade = shade;
  const Rgb sum = ((face >> 16) & 0xFF) + ((face >> 8) & 0xFF) + (face & 0xFF);
  const Rgb level = sum <= 672 ? 0xFF : 0xD0;
  c.red = level << 16;
  c.green = level << 8;
  c.blue = level;
  return c;
}

Rgb attributeColour(std::uint8_t attr, const StatusColours& c) {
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
  if (columns_ >= 256) columns_ = 255;
  rows_ = std::min(surface_.heightPx / ch, 256);
  for (StatusLine& l : lines_) {
    l.text.clear();
    l.attr.fill(0);
  }
  currentLine_ = 0;
  progressLine_ = 0;
  if (onRedraw) onRedraw(Redraw::All);
}

void StatusScreen::lineWrite(const std::string& given, bool newLine, bool append) {
  // Without a current line there is nothing to rewrite: start one, so no text is lost.
  if (currentLine_ == 0) newLine = true;
  if (newLine) flushLog();
  lastStatus_.clear();
  if (rows_ == 0) return;
  if (newLine) {
    if (currentLine_ < rows_) {
      ++currentLine_;
    } else {
      std::move(lines_.begin() + 1, lines_.begin() + rows_, lines_.begin());
    }
  }
  std::string text = append ? rawText_ + given : given;
  if (text.size() > kMaxText) text.resize(kMaxText);
  rawText_ = text;
  logStatus_.clear();
  logPending_ = true;

  std::string padded = text;
  if (padded.size() < static_cast<std::size_t>(columns_)) padded.resize(columns_, ' ');
  StatusLine& l = lines_[currentLine_ - 1];
  l.text = padded.substr(0, columns_);
  l.attr.fill(0);
  progressLine_ = 0;
  lastPercent_ = -100;
  setTitle(caption_ + " - " + cutAtColon(padded));
  if (onRedraw) onRedraw(Redraw::All);
}

void StatusScreen::setStatus(const std::string& text, std::int32_t width, std::uint8_t attr) {
  if (currentLine_ == 0) return;
  lastStatus_ = text.substr(0, kMaxText);
  logStatus_ = lastStatus_;
  const std::size_t cols = static_cast<std::size_t>(columns_);
  std::string s = text.substr(0, cols);
  while (s.size() < cols && static_cast<std::int64_t>(s.size()) < width) s.insert(s.begin(), ' ');
  while (s.compare(0, 2, "  ") != 0 && s.size() < cols) s.insert(s.begin(), ' ');
  StatusLine& l = lines_[currentLine_ - 1];
  l.text = l.text.substr(0, cols - s.size()) + s;
  for (std::size_t i = cols - s.size(); i < cols; ++i) l.attr[i] = attr;
  if (progressLine_ == currentLine_) progressLine_ = 0;
  setTitle(caption_);
  if (onRedraw) onRedraw(Redraw::CurrentLine);
}

void StatusScreen::setProgress(std::int32_t position, std::int32_t total, std::int32_t minStep) {
  if (currentLine_ == 0) return;
  // 64-bit so that large byte counts cannot overflow the percentage.
  std::int64_t p = total != 0 ? static_cast<std::int64_t>(position) * 100 / total : position;
  p = std::clamp<std::int64_t>(p, 0, 100);
  if (p - lastPercent_ < minStep) return;
  lastPercent_ = static_cast<int>(p);
  const std::string s = std::to_string(p) + "%";
  lastStatus_ = s;
  const std::size_t cols = static_cast<std::size_t>(columns_);
  if (s.size() > cols) return;
  StatusLine& l = lines_[currentLine_ - 1];
  const std::string head = l.text.substr(0, cols - s.size());
  l.text = head + s;
  progressLine_ = currentLine_;
  progressPercent_ = lastPercent_;
  setTitle(caption_ + " - " + cutAtColon(s + " - " + head));
  if (onRedraw) onRedraw(Redraw::Progress);
}

void StatusScreen::flushLog() {
  if (!logPending_) return;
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
