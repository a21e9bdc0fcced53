/*
 * Saves a simulated device's state to files and restores it. Program memory goes out as raw bytes,
 * one file per processor, and the option registers as lines of a key and its values. Reading loads
 * the first processor's memory, then the others', then the options, and only the first file has to
 * exist. The keys that optionRegistersText writes and parseOptionRegisters accepts must stay the
 * same, or saved options are refused.
 */
#include "sim/memory_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "link/hex_text.h"

namespace isp::sim {
namespace {

constexpr const char* kOptionsSuffix = ".options";

// On failure `out` keeps what it held; on success its old contents are replaced.
bool readFile(const std::string& path, Bytes& out) {
  // A directory opens as a stream and then fails its first read with an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

Status writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  // This one test covers a failed open as well, because writing to a stream that has already
  // failed does nothing.
  if (!f) return Status(ErrorKind::Io, "cannot write " + path);
  return Status::ok();
}

// Puts a space before each byte, so the result can follow a key directly: D9 and 02 give " D9 02".
// An empty range adds nothing and leaves the key alone on its line.
template <typename Range>
std::string hexList(const Range& bytes) {
  std::string s;
  for (Byte b : bytes) s += " " + HexByte(b);
  return s;
}

// Takes the rest of the line. No words at all is a success with an empty list, so the caller has
// to check the count.
bool readHexList(std::istringstream& in, Bytes& out) {
  out.clear();
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 16);
    // One digit is enough ("A" is 0x0A). The range test catches signs: "-1" fits in two
    // characters, but strtoul wraps it to a huge value.
    if (word.size() > 2 || *end != '\0' || v > 0xFF) return false;
    out.push_back(static_cast<Byte>(v));
  }
  return true;
}

template <std::size_t N>
bool assign(std::array<Byte, N>& to, const Bytes& from) {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

}  // namespace

std::string optionRegistersText(const OptionRegisters& o) {
  std::string t;
  t += "protection " + HexByte(o.protection) + "\n";
  t += "stm8" + hexList(o.stm8Options) + "\n";
  t += "stm32-bytes" + hexList(o.stm32Bytes) + "\n";
  t += "stm32-words" + hexList(o.stm32Words) + "\n";
  t += std::string("guarded ") + (o.guarded ? "1" : "0") + "\n";
  t += "region" + hexList(o.region) + "\n";
  return t;
}

// Works on a copy, so `o` is unchanged unless every line is good. Keys that do not appear keep
// their present values, a repeated key takes its last line, and blank lines are skipped. An
// unknown key or a wrong byte count refuses the whole text.
bool parseOptionRegisters(const std::string& text, OptionRegisters& o) {
  OptionRegisters read = o;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string key;
    if (!(in >> key)) continue;
    Bytes v;
    if (key == "guarded") {
      std::string flag;
      if (!(in >> flag) || (flag != "0" && flag != "1")) return false;
      read.guarded = flag == "1";
      continue;
    }
    if (!readHexList(in, v)) return false;
    bool good = true;
    if (key == "protection") {
      good = v.size() == 1;
      if (good) read.protection = v[0];
    } else if (key == "stm8") {
      // Any number of bytes is accepted here, even none, unlike the fixed-size registers, which
      // need their exact count.
      read.stm8Options = v;
    } else if (key == "stm32-bytes") {
      good = assign(read.stm32Bytes, v);
    } else if (key == "stm32-words") {
      good = assign(read.stm32Words, v);
    } else if (key == "region") {
      good = assign(read.region, v);
    } else {
      good = false;
    }
    if (!good) return false;
  }
  o = read;
  return true;
}

// Stops at the first file that fails; those written before it stay on disk.
Status writeMemoryFiles(const BootLoaderModel& model, const std::string& path) {
  for (int p = 0; p < model.processors(); ++p) {
    const Bytes& m = model.memory(p);
    const std::string file = p == 0 ? path : path + "." + std::to_string(p);
    if (Status st = writeFile(file, std::string(m.begin(), m.end())); !st) return st;
  }
  return writeFile(path + kOptionsSuffix, optionRegistersText(model.options()));
}

Status readMemoryFiles(BootLoaderModel& model, const std::string& path) {
  Bytes image;
  if (!readFile(path, image)) return Status(ErrorKind::NotFound, "cannot read " + path + ": " + std::strerror(errno));
  model.loadMemory(image);
  // Further processors take their own memory files where a memory file left them.
  for (int p = 1; p < model.processors(); ++p) {
    Bytes own;
    if (readFile(path + "." + std::to_string(p), own)) model.loadMemory(own, p);
  }
  Bytes options;
  // A missing options file is no error, but one that cannot be parsed is. Memory has been loaded
  // by then, so after Invalid the model holds the new memory with its option registers untouched
  // by the file.
  if (readFile(path + kOptionsSuffix, options) &&
      !parseOptionRegisters(std::string(options.begin(), options.end()), model.options()))
    return Status(ErrorKind::Invalid, path + kOptionsSuffix + ": not option registers");
  return Status::ok();
}

}  // namespace isp::sim
