#pragma once
// The status panel's text model: lines, per-column attributes, the status column,
// progress, scrolling and the task-bar title, without any pixels. The window paints
// from it; tests and headless runs read it directly.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/status_sink.h"

namespace isp {

// 0x00RRGGBB
using Rgb = std::uint32_t;

struct StatusColours {
  Rgb face = 0xF0F0F0;
  Rgb text = 0x000000;
  Rgb shade = 0;                         // pen of the progress shading
  Rgb red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF;  // attribute bits 0, 1, 2
};

// Shade = (7 × face + text) / 8 per channel. The colours keep their meaning (red error,
// green success, blue) in tones that read at 4.5:1 or better against the face and the
// progress shading: dark tones on a light face, light ones on a dark face.
StatusColours makeStatusColours(Rgb face, Rgb text);
// Relative luminance (0 black .. 1 white) and the contrast ratio of two colours (1..21),
// as the web's accessibility guidelines define them; 4.5 is their least for text.
double relativeLuminance(Rgb colour);
double contrastRatio(Rgb a, Rgb b);
// Colour of a character with this attribute byte.
Rgb attributeColour(std::uint8_t attr, const StatusColours& c);
inline bool attributeBold(std::uint8_t attr) { return (attr & 8) != 0; }

struct StatusLine {
  std::string text;  // padded to Columns once written; empty = never written
  std::array<std::uint8_t, 256> attr{};
  // The text as written (up to 255 characters), of which `text` may show only a part.
  std::string whole;
  // The columns the status or percentage takes at the right edge; 0 without one.
  int statusWidth = 0;
  // Counts the lines started since the panel was cleared (1 for the first), so that
  // what the window adds to a line follows it when the panel scrolls.
  std::uint32_t number = 0;
};

class StatusScreen : public StatusSink {
 public:
  // What the screen needs from whoever shows it.
  struct Surface {
    int widthPx = 0, heightPx = 0;
    int cellWidth = 1, cellHeight = 1;
  };
  enum class Redraw { All, CurrentLine, Progress };

  StatusScreen();

  // Measured by the host before clear (the cell comes from the real font).
  void setSurface(const Surface& s) { surface_ = s; }
  const Surface& surface() const { return surface_; }
  void setCaption(std::string caption) { caption_ = std::move(caption); }

  // Called after each change; the window repaints, headless hosts ignore it.
  std::function<void(Redraw)> onRedraw;
  // The application title as the task bar should show it.
  std::function<void(const std::string&)> onTitle;
  // A line is finished (the next one starts, or the panel is cleared, or flushLog()):
  // its text and its last status, for the production-line log. Progress is not a status.
  std::function<void(const std::string& text, const std::string& status)> onLineDone;

  void clear() override;
  void addLine(const std::string& text) override { lineWrite(text, true, false); }
  void replaceLine(const std::string& text) override { lineWrite(text, false, false); }
  void insertLine(const std::string& text) override { lineWrite(text, false, true); }
  void setStatus(const std::string& text, std::int32_t width, std::uint8_t attr) override;
  void setProgress(std::int32_t position, std::int32_t total, std::int32_t minStep) override;
  std::string LastStatus() const override { return lastStatus_; }
  void explain(const std::string& cause) override {
    if (onExplain) onExplain(cause);
  }
  // Receives the causes the engine knows, before the failed line is reported done.
  std::function<void(const std::string& cause)> onExplain;

  // Reports the current line to onLineDone if it has not been reported yet.
  void flushLog();

  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  int CurrentLine() const { return currentLine_; }
  int LastPercent() const { return lastPercent_; }
  const std::string& RawText() const { return rawText_; }
  const std::string& title() const { return title_; }
  // Lines are numbered 1..Rows.
  const StatusLine& line(int n) const { return lines_.at(static_cast<std::size_t>(n - 1)); }
  // Text of line n without the padding (for tests and logs).
  std::string trimmedLine(int n) const;
  // The line being shaded by progress and its percentage; 0 when none.
  int progressLine() const { return progressLine_; }
  int progressPercent() const { return progressPercent_; }

 private:
  void lineWrite(const std::string& text, bool newLine, bool append);
  void setTitle(const std::string& t);

  Surface surface_;
  std::string caption_ = "ISP";
  std::string title_ = "ISP";
  std::string lastStatus_;
  std::string rawText_;
  std::string logStatus_;
  bool logPending_ = false;
  int columns_ = 0, rows_ = 0;
  int currentLine_ = 0;
  int lastPercent_ = -100;
  int progressLine_ = 0, progressPercent_ = 0;
  std::uint32_t linesStarted_ = 0;
  std::array<StatusLine, 256> lines_;
};

}  // namespace isp
