#pragma once
// Texts of the windows are byte strings in the program's 8-bit character set.
#include <QDialogButtonBox>
#include <QPushButton>
#include <QString>
#include <string>

namespace isp {

inline QString qtText(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

inline std::string byteText(const QString& s) {
  const QByteArray b = s.toLatin1();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// The platform's text for a standard button ("&OK", "&Cancel"), as its own dialogs show it.
inline QString standardButtonText(QDialogButtonBox::StandardButton which) {
  const QDialogButtonBox box(which);
  const QPushButton* button = box.button(which);
  return button ? button->text() : QString();
}

// The texts the window's models give their OK and Cancel buttons become the platform's.
inline QString buttonText(const std::string& caption) {
  if (caption == "&Ok") return standardButtonText(QDialogButtonBox::Ok);
  if (caption == "&Cancel") return standardButtonText(QDialogButtonBox::Cancel);
  return qtText(caption);
}

}  // namespace isp
