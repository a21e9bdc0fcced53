// isp-pack: makes synthetic firmware images and packs them onto an updater the way
// the updater reads them back.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "firmware/container_reader.h"
#include "firmware/container_writer.h"
#include "firmware/debug_sections.h"
#include "firmware/identification.h"
#include "firmware/image_builder.h"
#include "firmware/legacy_version.h"
#include "firmware/memory_blocks.h"
#include "link/contract_file.h"
#include "platform/program_version.h"

namespace {

using namespace isp;

// Printed for help, -h and --help, and for a command followed by -h or --help. The text is not
// derived from the option lists that the commands hand to parse(), so a new option or default has
// to be entered in both places.
const char* kUsage = R"(usage: isp-pack <command> [options]

commands:
  image -o FILE --type N [options]     write a plain (not enciphered) firmware image
      --entry size-keyed|tail|head       entry kind (default size-keyed)
      --size-kind SK1..SK33|legacy32     for size-keyed images (default SK7)
      --payload N                        payload bytes of tail/head images (default 4096)
      --format 0..6                      identification record format (default 3; 0 = none)
      --version M.mm  --build N  --date YYYY-MM-DD  --name TEXT
      --language N|KEYWORD               language code (default none)
      --identity HEX                     identity value of tail images
      --processors N                     processors of head images (default 1)
      --seed N                           filler bytes (default 1)
      --legacy-version M.mm --clock 24|12  legacy images: fingerprint of that version
      --prototype                        legacy images: the prototype fingerprint
      --record-in-b                      legacy images: record in record B, not A
  build --updater FILE -o FILE KIND:IMAGE...
                                       copy the updater, pad it to the scan start and
                                       append the images enciphered; KIND is
                                       size-keyed, tail or head
  list FILE                            read a packed updater as the updater does
  check-memory --image FILE --memory FILE [--type N] [--entry size-keyed|head]
                                       whether a device memory (isp-devsim --memory-out)
                                       holds the image in every block that is written
                                       (SK13: the sub-processor's blocks in FILE.1);
                                       head images: each processor's memory (FILE,
                                       FILE.1, ...) holds its part from the table
  embed --image FILE -o FILE.cpp       write the image enciphered as the AUXIMG resource source
  contract --print                     write the built-in device contract as a documented
                                       starting file (TOML) on standard output
  --contract FILE                      (image, build, list, embed, contract) the device
                                       contract to use instead of the built-in one
  -h, --help                           this text
  --version                            program version (as the only argument)

Exit status: 0 success, 1 failure, 64 a command line it cannot use (one line on
standard error: "isp-pack: WHAT; see isp-pack --help").
)";

// Marks a command line that cannot be used. main() answers it with the usage message and
// kExitUsage, while other exceptions end the run with status 1, so the choice of type decides the
// exit status.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole text must be a number: "12x" fails because strtol stops at the x. Empty text needs its
// own test, since strtol then stops on the terminating zero just as it does after a good number.
// The range is left to the caller.
long number(const std::string& text, const std::string& what, int base = 10) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, base);
  if (text.empty() || *end || errno) throw UsageError(what + ": not a number: \"" + text + "\"");
  return v;
}

// Serves both the --entry option and the KIND before the colon in build's arguments, so the two
// accept the same three words.
EntryKind entryKindOf(const std::string& s) {
  if (s == "size-keyed") return EntryKind::SizeKeyed;
  if (s == "tail") return EntryKind::TailRecord;
  if (s == "head") return EntryKind::HeadRecord;
  throw UsageError("unknown entry kind \"" + s + "\" (size-keyed, tail or head)");
}

const char* entryKindName(EntryKind k) {
  switch (k) {
    case EntryKind::SizeKeyed: return "SizeKeyed";
    case EntryKind::TailRecord: return "TailRecord";
    case EntryKind::HeadRecord: return "HeadRecord";
  }
  return "?";
}

// --key value pairs and bare words, in order.
struct Args {
  // Keyed by the option's full spelling, such as "--type" or "-o". When an option is repeated the
  // last value wins.
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  std::vector<std::string> flags;
};

// The command's words after its name, taken apart by CLI11: `valued` options take a
// value ("--type 12" or "--type=12"), `valueless` are flags, anything else not starting
// with "-" is a word; an option of neither list is a usage error.
Args parse(int argc, char** argv, int first, const std::vector<std::string>& valueless,
           const std::vector<std::string>& valued) {
  // The callbacks below fill this object while cli.parse() runs, so it has to be declared ahead of
  // the parser and outlive the parse.
  Args a;
  CLI::App cli(argv[first - 1]);
  cli.set_help_flag();  // kUsage is the help
  // The name f is captured by copy and a by reference, so the callback keeps its own name and
  // writes into the Args being returned.
  for (const std::string& f : valueless) cli.add_flag_callback(f, [&a, f] { a.flags.push_back(f); });
  std::vector<std::string> withContract = valued;
  withContract.push_back("--contract");  // every command takes the device contract
  for (const std::string& v : withContract)
    cli.add_option_function<std::string>(v, [&a, v](const std::string& value) { a.options[v] = value; })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("words", a.words);
  // Needs argc >= first. main() ensures this for first = 2 by refusing a run without a command; a
  // command with nothing after it gives an empty list.
  std::vector<std::string> rest(argv + first, argv + argc);
  std::reverse(rest.begin(), rest.end());  // CLI11 takes its arguments last first
  cli.allow_extras();  // named below in our own words
  try {
    // With extras allowed, an unknown option does not throw here but lands in remaining(), which
    // is tested below. What still throws, such as an option without its value, is turned into a
    // UsageError so that it gets the usage exit status.
    cli.parse(rest);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (!cli.remaining().empty()) throw UsageError("unknown option '" + cli.remaining().front() + "'");
  return a;
}

// For options the command cannot do without. An option given with an empty value counts as
// present.
std::string need(const Args& a, const std::string& key) {
  auto it = a.options.find(key);
  if (it == a.options.end()) throw UsageError("missing " + key);
  return it->second;
}

std::string opt(const Args& a, const std::string& key, const std::string& fallback) {
  auto it = a.options.find(key);
  return it == a.options.end() ? fallback : it->second;
}

// The contract the command was given, or the built-in one; a bad file ends the run.
DeviceContract contractOf(const Args& a) {
  // The warning goes to standard error and does not stop the run. An unreadable contract throws a
  // plain runtime_error, so it ends with status 1 and not as a usage error.
  const auto it = a.options.find("--contract");
  if (it == a.options.end()) return DeviceContract{};
  const ContractReading r = readContractFile(it->second);
  if (!r.warning.empty()) std::cerr << "isp-pack: warning: " << r.warning << "\n";
  if (!r.contract) throw std::runtime_error(r.error);
  return *r.contract;
}

bool flag(const Args& a, const std::string& f) { return std::find(a.flags.begin(), a.flags.end(), f) != a.flags.end(); }

// Turns a failed Status into an exception, which lets the commands run their steps in sequence;
// main() prints the message and returns 1.
void check(const Status& st) {
  if (!st) throw std::runtime_error(st.message());
}

// Collects the options into one ImageRecipe, lets buildImage() make the bytes and writes them
// last, so a rejected option leaves no output file behind.
int cmdImage(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {"--record-in-b", "--prototype"},
                       {"-o", "--type", "--entry", "--size-kind", "--payload", "--format", "--version", "--build",
                        "--date", "--name", "--language", "--identity", "--processors", "--seed", "--legacy-version",
                        "--clock"});
  if (!a.words.empty()) throw UsageError("unexpected argument \"" + a.words[0] + "\"");
  ImageRecipe s;
  s.contract = contractOf(a);
  // Held as a long until the range is checked; narrowing first would let 65536 pass as type 0.
  const long type = number(need(a, "--type"), "--type");
  if (type < 0 || type > 0xFFFF) throw UsageError("--type must be 0..65535");
  s.type = static_cast<DeviceType>(type);
  s.entryKind = entryKindOf(opt(a, "--entry", "size-keyed"));
  const std::string sk = opt(a, "--size-kind", "SK7");
  if (sk == "legacy32") {
    // An empty sizeKind stands for the legacy 32 KiB image, which has no SK number. cmdCheckMemory
    // uses an empty optional the same way.
    s.sizeKind.reset();
  } else if (auto k = sizeKindFromName(sk)) {
    s.sizeKind = k;
  } else {
    throw UsageError("unknown size kind \"" + sk + "\" (SK1..SK33 or legacy32)");
  }
  s.payloadLength = static_cast<std::int32_t>(number(opt(a, "--payload", "4096"), "--payload"));
  s.recordFormat = static_cast<int>(number(opt(a, "--format", "3"), "--format"));
  if (s.recordFormat < 0 || s.recordFormat > 6) throw UsageError("--format must be 0..6");
  s.version = opt(a, "--version", s.version);
  s.build = static_cast<int>(number(opt(a, "--build", "0"), "--build"));
  s.date = opt(a, "--date", s.date);
  s.name = opt(a, "--name", "");
  // The default is text like any given value, so it takes the numeric branch below.
  const std::string lang = opt(a, "--language", "255");
  // Digits alone are read as a code, anything else as a keyword: "7" becomes code 7, while "-1"
  // holds a non-digit and is looked up as a keyword.
  if (!lang.empty() && lang.find_first_not_of("0123456789") == std::string::npos) {
    const long l = number(lang, "--language");
    if (l < 0 || l > 255) throw UsageError("--language must be 0..255");
    s.language = static_cast<LanguageCode>(l);
  } else {
    // Starts as kNoLanguage so that a lookup which sets nothing can be recognised afterwards. A
    // keyword that yields kNoLanguage is refused as well.
    LanguageCode code = kNoLanguage;
    LanguageFromText(lang, code);
    if (code == kNoLanguage) throw UsageError("unknown language \"" + lang + "\"");
    s.language = code;
  }
  // Read in base 16 with or without a 0x prefix: "1A" and "0x1A" both give 26.
  s.identity = static_cast<std::uint32_t>(std::strtoul(opt(a, "--identity", "0").c_str(), nullptr, 16));
  s.processors = static_cast<int>(number(opt(a, "--processors", "1"), "--processors"));
  s.seed = static_cast<std::uint32_t>(number(opt(a, "--seed", "1"), "--seed"));
  s.recordInB = flag(a, "--record-in-b");
  s.prototype = flag(a, "--prototype");
  // --clock is looked at only in this branch, so without --legacy-version it has no effect.
  if (a.options.count("--legacy-version")) {
    const std::string v = a.options.at("--legacy-version");
    const std::string clock = opt(a, "--clock", "24");
    if (v.size() != 4 || v[1] != '.') throw UsageError("--legacy-version must look like 2.01");
    if (clock != "24" && clock != "12") throw UsageError("--clock must be 24 or 12");
    // Packs the version one digit per nibble, with the top bit set for the 24 clock. "2.01" gives
    // 0x200 | 0x00 | 0x1, so 0x8201 with clock 24 and 0x0201 with clock 12. The shifts bind
    // tighter than the ORs.
    s.legacyCode = static_cast<std::uint16_t>((clock == "24" ? 0x8000 : 0) | (v[0] - '0') << 8 | (v[2] - '0') << 4 |
                                              (v[3] - '0'));
  }
  Bytes payload;
  check(buildImage(s, payload));
  check(writeFileAtomically(need(a, "-o"), payload, false));
  return 0;
}

// Reads and checks the updater and every image before anything is written, so one bad image means
// no output. Entries keep the order of the command line.
int cmdBuild(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {}, {"--updater", "-o"});
  if (a.words.empty()) throw UsageError("no images given (KIND:IMAGE)");
  Bytes updater;
  check(readWholeFile(need(a, "--updater"), updater));
  // Only a warning: packing goes on and the exit status is unaffected.
  if (carriesDebugInfo(updater))
    std::cerr << "isp-pack: warning: " << need(a, "--updater")
              << " is not stripped: its debug information goes into the packed updater too; pack a stripped "
                 "copy (strip -o isp.stripped " << need(a, "--updater") << ", or the installed /usr/bin/isp)\n";
  std::vector<PackedEntry> entries;
  for (const auto& w : a.words) {
    // Splits at the first colon, so the path may contain more of them: "tail:a:b.bin" is kind tail
    // and file "a:b.bin".
    const auto colon = w.find(':');
    if (colon == std::string::npos) throw UsageError("image \"" + w + "\" must be KIND:FILE");
    PackedEntry e{entryKindOf(w.substr(0, colon)), {}};
    check(readWholeFile(w.substr(colon + 1), e.payload));
    // The size is bounded here, while still a size_t, before it is narrowed to 32 bits for the
    // size-kind test.
    if (e.payload.empty() || e.payload.size() > static_cast<std::size_t>(kImageCapacity))
      throw std::runtime_error(w.substr(colon + 1) + ": image must hold 1..10420420 bytes");
    if (e.kind == EntryKind::SizeKeyed) {
      // Size kinds are looked up by length including the trailer, which the image file does not
      // contain, so it is added first. The legacy length is tested separately. Tail and head
      // images skip this and may have any length within the capacity.
      const auto total = static_cast<std::int32_t>(e.payload.size()) + kTrailerBytes;
      if (!sizeKindOfLength(total) && total != kLegacy32kLength)
        throw std::runtime_error(w.substr(colon + 1) + ": " + std::to_string(e.payload.size()) +
                                 " bytes is no size kind; a size-keyed image must have one");
    }
    entries.push_back(std::move(e));
  }
  // The arguments are evaluated before the call, so an unreadable contract file also stops the run
  // before the output is touched.
  check(writeFileAtomically(need(a, "-o"), packContainer(updater, entries, contractOf(a)), true));
  return 0;
}

// Answers nothing: the listing only looks.
class QuietHost : public FirmwareHost, public Dialogs {
 public:
  void showFirmwareTitle(const std::string&) override {}
  void showInfoButton() override {}
  std::optional<DeviceType> chooseDevice(const std::string&, const std::string&, const std::vector<DeviceChoice>&) override {
    return std::nullopt;
  }
  // One object plays both roles, host and dialogs, so the dialog answers below are the ones
  // reached through the host.
  Dialogs& dialogs() override { return *this; }
  void requestTerminate() override {}
  DialogResult message(const std::string&, DialogIcon, DialogButtons) override { return DialogResult::Ok; }
  std::optional<std::string> inputBox(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

// Asks the reader for entry 1, 2, 3 and so on until it reports no more, printing a line for each.
// The status is 1 if any entry was bad; a file without entries is a success.
int cmdList(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {}, {});
  if (a.words.size() != 1) throw UsageError("list takes one file");
  const std::string path = a.words[0];
  // Opening the file once up front turns an unusable path into an error with its own message. It
  // is closed again because the reader is given the path, not this handle.
  ProgramFile probe;
  check(probe.open(path));
  probe.close();
  int count = 0;
  bool allGood = true;
  // One reader for every entry: it walks the file once and keeps where the entries
  // are, where a reader per entry would walk it again up to each one.
  FirmwareSet set;
  set.presence.SetComplete = true;  // look only: no slots, no list
  DeviceCatalogue catalogue;
  QuietHost host;
  ContainerReader reader(set, catalogue, host, {path, {}, nullptr, nullptr, contractOf(a)});
  // Entries count from 1 because 0 is the failure value of RunImageIndex. The upper limit keeps j
  // within 16 bits; 65536 would wrap to 0.
  for (int j = 1; j <= 0xFFFF; ++j) {
    // RunImageIndex is both input and output: it carries the wanted entry into OpenFile(), and 0
    // afterwards means that entry was not accepted. It must therefore be set anew on each pass.
    set.RunImageIndex = static_cast<std::uint16_t>(j);
    reader.OpenFile("", 0, 0);
    const WorkingImage& w = set.working;
    // An index of 0 has two meanings, told apart by the label. "File read error" is an entry that
    // is there but bad, which is listed as BAD; any other label means the entries have ended.
    if (set.RunImageIndex == 0 && set.versionLabel != "File read error") break;
    const bool good = set.RunImageIndex != 0;
    allGood = allGood && good;
    ++count;
    // The declared type is used only when the identification came from a record; otherwise the
    // entry is listed as type 0.
    DeviceType type = good && classOf(w.versionText) == IdentificationClass::FromRecord ? w.declaredType : 0;
    // Called in a statement of its own so that it runs before ChipNote(), which takes no argument.
    // Inside printf's argument list the order of the two calls would be unspecified.
    const std::string name = catalogue.CatalogueName(type);
    // Drops the first two characters of the version text, then its trailing blanks: "xx2.01  " is
    // listed as v2.01. The length test matters because substr(2) throws on a text shorter than two
    // characters.
    std::string version = w.versionText.size() > 2 ? w.versionText.substr(2) : "";
    while (!version.empty() && version.back() == ' ') version.pop_back();
    // The temporary strings behind the c_str() calls live until the full expression ends, so
    // printf may use them.
    std::printf("%2d  %-10s  length %-8d  %-8s  type %-5u %s%s  %s  checksum %s\n", j, entryKindName(w.entryKind),
                w.length, w.sizeKind ? sizeKindName(*w.sizeKind).c_str() : (w.length == kLegacy32kLength ? "legacy32" : "-"),
                static_cast<unsigned>(type), name.c_str(), catalogue.ChipNote().c_str(),
                good ? ("v" + version).c_str() : "-", good ? "ok" : "BAD (the updater stops here)");
  }
  if (count == 0) std::printf("no entries\n");
  return allGood ? 0 : 1;
}

int cmdEmbed(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {}, {"--image", "-o"});
  Bytes payload;
  check(readWholeFile(need(a, "--image"), payload));
  // Accepts the same lengths as a size-keyed entry in cmdBuild, again counted with the trailer,
  // though only the payload itself is enciphered and written out.
  if (payload.size() + kTrailerBytes != static_cast<std::size_t>(kLegacy32kLength) &&
      !sizeKindOfLength(static_cast<std::int32_t>(payload.size()) + kTrailerBytes))
    throw std::runtime_error("a resource image must have a size kind or be a legacy 32 KiB image");
  const Bytes enciphered = encipherPayload(payload, contractOf(a));
  std::ostringstream o;
  // The generated source keeps its array in an unnamed namespace but defines auxImageData() with
  // external linkage, so a program can link only one such file.
  o << "// Generated by isp-pack embed: the AUXIMG resource, enciphered as the container.\n"
       "#include \"firmware/resource_images.h\"\n\nnamespace isp {\nnamespace {\n\nconst Byte kAuxImage[] = {";
  for (std::size_t i = 0; i < enciphered.size(); ++i) {
    // Starts a new row before every sixteenth value, including the first: 32 bytes give rows at 0
    // and 16.
    if (i % 16 == 0) o << "\n   ";
    // Cast to unsigned so that the value is written as a decimal number; a character type would be
    // streamed as a raw character.
    o << ' ' << static_cast<unsigned>(enciphered[i]) << ',';
  }
  o << "\n};\n\n}  // namespace\n\nstd::span<const Byte> auxImageData() { return kAuxImage; }\n\n}  // namespace isp\n";
  const std::string text = o.str();
  check(writeFileAtomically(need(a, "-o"), Bytes(text.begin(), text.end()), false));
  return 0;
}

// Whether a device's program memory (as isp-devsim --memory-out writes it) holds the
// image in every block an updater writes into it. Blank image blocks count too: an
// erased device holds 0xFF there.
std::uint32_t le32At(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // Lowest byte first: 80 01 00 00 gives 0x180, or 384. Bytes past the end count as 0, so callers
  // may read near the end of a short image. The cast comes before the shift so that shifting by 24
  // is done unsigned.
  for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(at + k < b.size() ? b[at + k] : 0) << (8 * k);
  return v;
}

// A record image with a processor table: each processor's memory (FILE for the first,
// FILE.1, FILE.2, ... for the others) holds that processor's part from offset 0, as
// the updater writes it.
int checkHeadRecordMemory(const Bytes& image, const std::string& memoryFile) {
  // Also makes the reads of byte 63 and of the first header below valid.
  if (image.size() < 128) throw std::runtime_error("a head image holds at least one 128-byte header");
  const std::uint32_t word0 = le32At(image, 0);
  // Word 0 is the offset where the first part starts, and the table size is derived from it: 384
  // gives (384 - 128) / 128 = 2 processors. A nonzero byte 63 or an offset below 256 means a
  // single processor; the latter test also keeps the subtraction from wrapping.
  const std::size_t processors = image[63] != 0 || word0 < 256 ? 1 : (word0 - 128) / 128;
  if (processors * 128 > image.size()) throw std::runtime_error("the processor table runs past the image");
  for (std::size_t p = 0; p < processors; ++p) {
    // Each processor has a 128-byte header holding the start of its part at offset 0 and the
    // length at offset 4, so processor 2 is described at 128 and 132.
    const std::size_t start = le32At(image, p * 128), length = le32At(image, p * 128 + 4);
    // start is tested first so that image.size() - start cannot wrap, and comparing against that
    // difference avoids adding two values read from the image.
    if (start > image.size() || length > image.size() - start)
      throw std::runtime_error("processor " + std::to_string(p + 1) + ": its part runs past the image");
    const std::string path = p == 0 ? memoryFile : memoryFile + "." + std::to_string(p);
    Bytes memory;
    check(readWholeFile(path, memory));
    // Memory longer than the part is accepted, and what follows the part is not compared. A
    // mismatch is reported on standard output with status 1, while a malformed image throws.
    if (memory.size() < length) {
      std::printf("processor %zu: memory holds %zu bytes, its part %zu\n", p + 1, memory.size(), length);
      return 1;
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (memory[i] != image[start + i]) {
        std::printf("processor %zu: memory differs from the image at 0x%zX (block %zu)\n", p + 1, i, i / kBlockBytes);
        return 1;
      }
    }
    std::printf("processor %zu: memory holds its part (%zu bytes from image offset 0x%zX)\n", p + 1, length, start);
  }
  return 0;
}

// SK13's blocks from the first sub-processor block on are written to the
// sub-processor, from its address 0: its memory file (FILE.1) holds them there.
int checkSubProcessorMemory(const Bytes& image, const std::string& path, std::uint32_t writeBlocks) {
  Bytes sub;
  check(readWholeFile(path, sub));
  // Both limits are image offsets, with to exclusive. The sub-processor counts from 0, so its byte
  // 10 is compared with image byte from + 10. writeBlocks must not be below kSk13SubFirstBlock, or
  // the difference would wrap.
  const std::size_t from = std::size_t{kSk13SubFirstBlock} * kBlockBytes;
  const std::size_t to = std::size_t{writeBlocks} * kBlockBytes;
  // The caller has checked the image only up to the first sub-processor block, so the rest of its
  // length is checked here.
  if (image.size() < to || sub.size() < to - from) {
    std::printf("sub-processor memory holds %zu bytes, its written area ends at %zu\n", sub.size(), to - from);
    return 1;
  }
  for (std::size_t i = from; i < to; ++i) {
    if (sub[i - from] != image[i]) {
      std::printf("sub-processor memory differs from the image at 0x%zX (image block %zu)\n", i - from,
                  i / kBlockBytes);
      return 1;
    }
  }
  // Speaks for both memories because cmdCheckMemory calls this only after the main memory has
  // matched.
  std::printf("memory holds the image in blocks 0..%u, the sub-processor in blocks %u..%u\n",
              kSk13SubFirstBlock - 1, kSk13SubFirstBlock, writeBlocks - 1);
  return 0;
}

int cmdCheckMemory(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {}, {"--image", "--memory", "--type", "--entry"});
  Bytes image, memory;
  check(readWholeFile(need(a, "--image"), image));
  const EntryKind entry = entryKindOf(opt(a, "--entry", "size-keyed"));
  // Branches off before --memory is read, because the helper opens one file per processor itself.
  if (entry == EntryKind::HeadRecord) return checkHeadRecordMemory(image, need(a, "--memory"));
  if (entry != EntryKind::SizeKeyed) throw UsageError("check-memory takes size-keyed and head images");
  check(readWholeFile(need(a, "--memory"), memory));
  // As in cmdBuild, the trailer is added because size kinds are defined by the length including
  // it.
  const std::int32_t length = static_cast<std::int32_t>(image.size()) + kTrailerBytes;
  const std::optional<SizeKind> kind = sizeKindOfLength(length);
  if (!kind && length != kLegacy32kLength)
    throw std::runtime_error("check-memory takes size-keyed images (a size kind or the legacy 32 KiB image)");
  const MemoryRow& row = memoryRowOf(kind);
  std::size_t from = row.firstBlock * std::size_t{kBlockBytes};
  // Types for which startsAtBlock24() holds are compared from kKeypadFirstBlock instead of the
  // row's first block. Without --type the row decides, so such a device needs the option for its
  // lower blocks to be left out.
  if (a.options.count("--type") && startsAtBlock24(static_cast<std::uint16_t>(std::stoul(a.options.at("--type")))))
    from = std::size_t{kKeypadFirstBlock} * kBlockBytes;
  // SK13's last blocks live in its sub-processor; the main memory holds the rest.
  const std::size_t to = (kind == SizeKind::SK13 ? kSk13SubFirstBlock : row.writeBlocks) * std::size_t{kBlockBytes};
  // Both buffers must reach the end of the compared area, which keeps the indexing below in
  // bounds. Anything after it is ignored.
  if (memory.size() < to || image.size() < to) {
    std::printf("memory holds %zu bytes, the written area ends at %zu\n", memory.size(), to);
    return 1;
  }
  for (std::size_t i = from; i < to; ++i) {
    if (memory[i] != image[i]) {
      std::printf("memory differs from the image at 0x%zX (block %zu)\n", i, i / kBlockBytes);
      return 1;
    }
  }
  if (kind == SizeKind::SK13) return checkSubProcessorMemory(image, need(a, "--memory") + ".1", row.writeBlocks);
  // The exclusive end becomes the last block compared: blocks 0 up to an end of 8 print as 0..7.
  std::printf("memory holds the image in blocks %zu..%zu\n", from / kBlockBytes, to / kBlockBytes - 1);
  return 0;
}

// With --contract the given file is read and printed back through printContract(), so the output
// shows the contract as it was understood.
int cmdContract(int argc, char** argv) {
  const Args a = parse(argc, argv, 2, {"--print"}, {});
  if (!a.words.empty()) throw UsageError("unexpected argument \"" + a.words[0] + "\"");
  if (!flag(a, "--print")) throw UsageError("contract: --print is the only action");
  std::cout << printContract(contractOf(a));
  return 0;
}

}  // namespace

// Settles --version and a missing command first, then help, then hands over to one command. The
// commands return their own status or throw, and the handlers at the end turn exceptions into a
// message and an exit status.
int main(int argc, char** argv) {
  if (isp::asksForVersion(argc, argv)) {
    if (argc > 2) {
      std::cerr << isp::usageMessage("isp-pack", "--version takes no other arguments");
      return isp::kExitUsage;
    }
    std::cout << isp::programVersionText("isp-pack");
    return 0;
  }
  if (argc < 2) {
    std::cerr << isp::usageMessage("isp-pack", "no command given");
    return isp::kExitUsage;
  }
  const std::string cmd = argv[1];
  try {
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
      // Thrown inside the try block so that it is reported like the usage errors of the commands.
      if (argc > 2) throw UsageError(cmd + " takes no other arguments");
      std::cout << kUsage;
      return 0;
    }
    // A command's own help is the one help.
    for (int i = 2; i < argc; ++i)
      if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
        std::cout << kUsage;
        return 0;
      }
    // The scan above runs before any command is chosen, so -h or --help anywhere after the first
    // word prints the help with status 0, even where it was meant as an option's value.
    if (cmd == "image") return cmdImage(argc, argv);
    if (cmd == "build") return cmdBuild(argc, argv);
    if (cmd == "list") return cmdList(argc, argv);
    if (cmd == "embed") return cmdEmbed(argc, argv);
    if (cmd == "check-memory") return cmdCheckMemory(argc, argv);
    if (cmd == "contract") return cmdContract(argc, argv);
    // rfind with position 0 can match only at the start, so this asks whether the word begins with
    // a dash.
    throw UsageError(cmd.rfind("-", 0) == 0 ? "unknown option '" + cmd + "'" : "unknown command '" + cmd + "'");
  } catch (const UsageError& e) {
    // This handler has to stand before the one for std::exception: UsageError derives from it, and
    // the first matching handler is taken.
    std::cerr << isp::usageMessage("isp-pack", e.what());
    return isp::kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "isp-pack: " << e.what() << "\n";
    return 1;
  }
}
