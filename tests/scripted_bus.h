#pragma once
// A scripted bus of modules on the virtual clock, behind an in-memory serial line. The
// bus answers group requests (prefix and range), version, record and tag queries, and
// takes the broadcast programming commands; two modules on one address answer at
// once and garble each other. Replies arrive after the line time of request and
// reply at the bus's speed, so the clock measures what the line would.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "fake_platform.h"
#include "fake_serial.h"
#include "link/device_contract.h"
#include "firmware/image_builder.h"
#include "link/frame_codec.h"
#include "link/frame_kind.h"
#include "link/request_parser.h"

namespace isp::test {

struct BusModule {
  std::uint16_t address = 0;
  std::uint16_t type = 193;
  std::string version = "1.05";
  bool answersLoaderScan = true;  // false: heard before the loader start, silent after
  Bytes tag{0x11, 0x22, 0x33, 0x44};
  bool wrongTag = false;            // reports a tag unlike the image's after programming
  std::set<std::uint32_t> missOnce;  // blocks it does not hear the first time they pass
  std::set<std::uint32_t> neverHears;  // blocks it never hears
  // What programming left in it.
  std::map<std::uint32_t, Bytes> blocks;
  std::uint32_t blockCount = 0;
  bool prepared = false;
  int versionReplies = 0;
};

class ScriptedBus {
 public:
  static constexpr std::uint32_t kBaud = 115200;

  ScriptedBus(FakeSerial& line, std::uint16_t type) : line_(line), kind_(requestFrameKind(type, false)), parser_(kind_) {
    line_.onWrite([this](const Bytes& chunk) {
      for (Byte b : chunk)
        if (auto request = parser_.feed(b)) handle(*request, chunk.size());
    });
  }

  // Line time of n bytes (ms, whole), 8N1.
  static std::uint32_t lineMs(std::size_t n) { return static_cast<std::uint32_t>((n * 10 * 1000 + kBaud - 1) / kBaud); }

  std::vector<BusModule> modules;
  int requests = 0;
  std::size_t lineBytes = 0;  // every request and reply byte
  std::vector<Bytes> payloads;
  std::uint32_t imageBlocks = 0;  // how many blocks the modules expect after an erase

  int requestsOf(Byte command) const {
    return static_cast<int>(std::count_if(payloads.begin(), payloads.end(),
                                          [&](const Bytes& p) { return !p.empty() && p[0] == command; }));
  }

 private:
  using Responder = std::function<std::optional<Bytes>(BusModule&)>;

  static std::uint16_t word(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

  void handle(const ReceivedRequest& r, std::size_t requestBytes) {
    ++requests;
    lineBytes += requestBytes;
    payloads.push_back(r.payload);
    const Bytes& p = r.payload;
    if (p.empty()) return;
    const Byte cmd = p[0];
    if ((cmd == 253 || cmd == 254) && p.size() == 5) {
      const std::uint16_t mask = word(p, 1), value = word(p, 3);
      answer(r.address, [&](BusModule& m) -> std::optional<Bytes> {
        if ((m.address & mask) != value || (cmd == 254 && !m.answersLoaderScan)) return std::nullopt;
        return Bytes{0x2B};
      });
    } else if (cmd == 0xFC && p.size() == 5) {
      const std::uint16_t low = word(p, 1), high = word(p, 3);
      answer(r.address, [&](BusModule& m) -> std::optional<Bytes> {
        if (m.address < low || m.address > high) return std::nullopt;
        return Bytes{0x2B};
      });
    } else if (cmd == 0x8B) {
      for (BusModule& m : modules)
        if (m.prepared) {
          m.blocks.clear();
          m.blockCount = imageBlocks;
        }
    } else if (cmd == 0x83 && p.size() == 132) {
      const std::uint32_t block = (static_cast<std::uint32_t>(p[1]) << 16 | p[2] << 8 | p[3]) / 128;
      for (BusModule& m : modules) {
        if (!m.prepared) continue;
        if (m.missOnce.erase(block) > 0 || m.neverHears.count(block) > 0) continue;
        m.blocks[block] = Bytes(p.begin() + 4, p.end());
      }
    } else {
      addressed(r.address, p);
    }
  }

  void addressed(std::uint16_t address, const Bytes& p) {
    answer(address, [&](BusModule& m) -> std::optional<Bytes> {
      if (m.address != address) return std::nullopt;
      switch (p[0]) {
        case 'Y': return versionReply(m);
        case 0xDD: return Bytes(12, 0x5A);
        case 'W': {
          ImageRecipe s;
          s.type = m.type;
          s.version = m.version;
          s.date = "2024-03-01";
          Bytes record;
          (void)identificationRecord(s, record);
          record.push_back(0x00);
          return record;
        }
        case 'I': return m.wrongTag ? Bytes{0xDE, 0xAD, 0xBE, 0xEF} : m.tag;
        case 0xF1: m.prepared = true; return Bytes{0x2B};
        case 0xF2: return missingReport(m);
        default: return std::nullopt;
      }
    });
  }

  Bytes versionReply(BusModule& m) {
    // The two free bytes change from reply to reply, and differ from module to module.
    ++m.versionReplies;
    const Byte a = static_cast<Byte>(m.versionReplies * 7 + m.type), b = static_cast<Byte>(m.address * 13 + m.versionReplies);
    Bytes r{'V', static_cast<Byte>(m.version[0]), '.', static_cast<Byte>(m.version[2]), static_cast<Byte>(m.version[3]),
            static_cast<Byte>(m.type >> 8), static_cast<Byte>(m.type), a, b, static_cast<Byte>(~a), static_cast<Byte>(~b)};
    return r;
  }

  static Bytes missingReport(const BusModule& m) {
    std::uint32_t first = 0;
    while (first < m.blockCount && m.blocks.count(first)) ++first;
    std::uint32_t count = 0;
    while (first + count < m.blockCount && !m.blocks.count(first + count) && count < 255) ++count;
    return Bytes{static_cast<Byte>(first >> 8), static_cast<Byte>(first), static_cast<Byte>(count)};
  }

  // What the reply parser unpacks back into `content`.
  Bytes wrap(const Bytes& content) const {
    if (kind_ != FrameKind::SyncFrame) {
      Bytes c{0x00};
      c.insert(c.end(), content.begin(), content.end());
      return c;
    }
    const Byte command = payloads.back()[0];
    if (content == Bytes{0x2B}) return Bytes{kSyncAcceptContent};
    if (command == 'Y') return syncStatusContent('Y', std::span<const Byte>(content).subspan(1));
    if (command == 'W') return syncStatusContent('W', std::span<const Byte>(content).first(content.size() - 1));
    return syncStatusContent(command, content);
  }

  // Every module the request reaches answers; two or more at once garble the line.
  void answer(std::uint16_t address, const Responder& respond) {
    std::vector<Bytes> frames;
    for (BusModule& m : modules) {
      if (auto content = respond(m)) frames.push_back(buildReply(kind_, wrap(*content), address, DeviceContract{}.syncReplyHead));
    }
    if (frames.empty()) return;
    Bytes wire = frames[0];
    for (std::size_t i = 1; i < frames.size(); ++i) {
      wire.resize(std::max(wire.size(), frames[i].size()), 0xFF);
      for (std::size_t k = 0; k < frames[i].size(); ++k) wire[k] &= frames[i][k];
    }
    lineBytes += wire.size();
    line_.reply(wire, std::max<std::uint32_t>(1, lineMs(lastRequestBytes()) + lineMs(wire.size())));
  }
  std::size_t lastRequestBytes() const { return line_.writes.empty() ? 0 : line_.writes.back().bytes.size(); }

  FakeSerial& line_;
  FrameKind kind_;
  RequestParser parser_;
};

}  // namespace isp::test
