#pragma once
// Texts of the windows are byte strings in the program's 8-bit character set.
#include <QString>
#include <string>

namespace isp {

inline QString qtText(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

inline std::string byteText(const QString& s) {
  const QByteArray b = s.toLatin1();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

}  // namespace isp
