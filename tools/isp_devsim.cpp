// isp-devsim: one simulated device, or a bus of modules, behind a pseudo-terminal,
// for trying the updater without hardware. The updater opens the pseudo-terminal (or the link to it) as
// its serial port; a settings alias such as "COM7 = /tmp/isp-com7" names it.
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "firmware/file_server_folder.h"
#include "link/contract_file.h"
#include "platform/clock.h"
#include "platform/program_version.h"
#include "sim/boot_loader_model.h"
#include "sim/device_family.h"
#include "sim/file_panel.h"
#include "sim/memory_files.h"
#include "sim/module_bus_layout.h"
#include "sim/power_cycle_user.h"
#include "sim/pty_device_host.h"
#include "sim/simulated_types.h"

namespace {

using namespace isp;
using namespace isp::sim;

// The whole --help text, printed as it stands: CLI11's own help is switched off in run(). Nothing
// ties it to the code, so a new option, range or default has to be written here by hand as well as
// in the option sets and checks of run().
const char* kUsage = R"(usage: isp-devsim --type N [options]
       isp-devsim --bus TYPE@ADDRESS[:OPTION...],... [bus options]

Simulates the boot loader of one device of type N on a pseudo-terminal until it is
interrupted (SIGINT, SIGTERM) or, with --exit-after-restart, until the device
restarts out of its loader. SIGUSR1 switches the device off and on: it comes up as
after power-on (its loader's greeting or question, then its application). The updater opens the pseudo-terminal as its serial
port: name it in the updater's settings, e.g. "[ports]" and "COM7 = /tmp/isp-com7".

Device:
  --type N                 device type (required); --list-types shows the supported ones
  --image FILE             initial program memory: an image written by "isp-pack image"
                           or a memory file written by --memory-out (default: erased, 0xFF);
                           further processors read FILE.1, FILE.2, ... and the option
                           registers FILE.options where present
  --loader-version D.DD    boot-loader module version in the version reply (default 1.06;
                           5.00 and later take 0x83 block writes instead of "#")
  --reported-type N        type in the version reply (default: the type)
  --language N             language byte of "L" version replies (default 255)
  --listen-baud N          speed at which the application listens for the wake-up
                           (default: the family's)
  --in-loader              start in the boot loader, as after a power cycle
  --in-application         start in the application (the default for most families)
  --serial N               serial number of keypads with one (default 291)
  --card-address N         address 0..15 of a bus-scanned card (default 3)
  --needs-release          encrypted start: the application must release the loader
  --mute                   hear everything, answer nothing
  --seed N                 the device's own random values (challenges, states; default 1)
  --contract FILE          the device contract (TOML, see "isp-pack contract --print")
                           instead of the built-in one; a bad file ends with status 1

Link and faults:
  --link PATH              make PATH a symbolic link to the pseudo-terminal
  --turnaround MS          ms between a request and its answer (default 2; 0 leaves the
                           pace to the line alone)

Pace (the default is real time: the line at the updater's speed both ways, 10 bits a
byte, 11 with parity, and the flash work at the typical figures of the chip's class):
  --fast                   no pacing: bytes cross at once and the flash work takes a token
                           time (erase 150 ms, eight blank-check bytes 10 ms apart)
  --pace                   the default pacing (kept for scripts)
  --slowest                as slow as the updater's waits allow: every acknowledgement and
                           comparison answer, each blank-check byte and the erase just inside
                           the updater's wait for it (by a tenth of the wait, at least 100 ms),
                           other answers 100 ms after their request
  --jitter SEED            each duration drawn between the typical and the maximum figure of
                           the chip's class (answers 2..100 ms), the same for the same SEED
  --blank-check-bytes N    progress bytes "." of a blank check (default: as many as fill the
                           updater's progress bar for the chip; 8 with --fast)
  --blank-check-byte-ms MS ms between two progress bytes of a blank check (default: the pace's)
  --erase-ms MS            ms an erase takes (default: the pace's)
  --fault-seed N           seed of the fault generator (default 1)
  --drop-rx P, --corrupt-rx P, --drop-tx P, --corrupt-tx P
                           probability 0..1 per byte received or sent of losing it or
                           flipping one of its bits
  --refuse-blank-checks N  answer "-" to the next N blank checks
  --quiet-requests N       ignore the next N requests
  --vanish-at MS --vanish-for MS
                           the port disappears MS ms after start, for MS ms
  --power-cycle-after MS   switch the device off and on MS ms after each restart request
                           of the updater (0xF4, an option write; a later request starts
                           the time again; a device programming itself is switched off
                           once it has reported the end; not when its loader has come up
                           since, by itself or for the updater, nor when it has left by
                           itself, e.g. on its reset request), as a user does for
                           devices whose loader is reached only from power-on (see
                           "needs: power-cycle" in --list-types); 200 suits a run that
                           follows straight away

Output:
  --trace                  print every request and reply readably
  --memory-out FILE        on exit write program memory to FILE (further processors
                           of a multi-processor device to FILE.1, FILE.2, ...) and the
                           option registers to FILE.options
  --stats                  on exit print one line of what crossed the line:
                           "stats received=N sent=N line_us=N baud=N active_us=N turns=N
                           updater_turn_us=N sim_late_us=N silent_us=N first_byte_ns=N
                           last_byte_ns=N" (bytes from and to the updater; the time the
                           line needs for them at 10 bits a byte at the updater's speed;
                           that speed at the last byte; the wall time of the exchanges,
                           byte to byte, without silences over 50 ms; answers followed
                           by a request within them; the time from those answers' last
                           bytes to the requests; how late the simulator handed on the
                           last byte of each burst; the silences over 50 ms; the first
                           and last byte's moments on the steady clock)
  --exit-after-restart     exit once the device has restarted out of its loader
  --list-types             print every simulated type, one line each (wrapped here), fields
                           separated by two or more spaces:
                             TYPE  family name  kinds: K...  link: serial|usb
                             needs: N,...|-  image-type: N
                           kinds: the images its loader takes, as "isp-pack image" makes them:
                             SKn (--size-kind SKn), legacy32 (--size-kind legacy32),
                             head:P (--entry head --processors P)
                           needs: in-loader (start with --in-loader for a first run),
                             power-cycle (later wake-ups need a power cycle: --power-cycle-after
                             or SIGUSR1), restart-mode (the updater enters it in restart mode),
                             self-start (the user starts its loader; simulated: by itself)
                           image-type: the type its image declares (199 for 30199)
  --help                   this text
  --version                program version (as the only argument)

Bus of modules (expanders 193-207; access-control controller 159 alone, or modules
190, 217, 225, 226 together; one framing per bus), at 38400 baud, no parity:
  --bus LIST               the modules, comma-separated, each TYPE@ADDRESS (address 0..1023,
                           decimal or 0x hex) with options after colons:
                             absent         listed but switched off: never answers
                             twice          two modules of the type on the address (their
                                            replies collide)
                             misses-blocks  loses every third broadcast block until it has
                                            reported the missing ones once
                             wrong-tag      its "I" tag does not match its memory
                             bad-flash      an expander acknowledges every block written
                                            to it and keeps none (its verification fails)
                             version=D.DD   module version in its "Y" reply (default 1.06)
                             image=FILE     its memory at start (a payload written by
                                            "isp-pack image" or by --memory-out)
                           e.g. --bus 193@3,197@515:misses-blocks,200@7:twice
  with --bus also: --link, --turnaround, --fast, --pace, --trace, and
  --memory-out FILE        on exit write each module's memory to FILE.ADDRESS (the second
                           module on one address to FILE.ADDRESS.2)

Second-generation panel fetching its expanders' files from the updater's file
server (isp PORT --serve-files), at 115200 baud, no parity:
  --file-panel NAMES       the file names it asks for, comma-separated, in order; each
                           is pulled in chunks from its first byte to its last
  --received-dir DIR       write every file received whole to DIR/NAME (names that are
                           not plain file names are not written)
  --chunk N                bytes asked for per request, 1..224 (default 224)
  with --file-panel also: --link, --fast, --pace, --trace, --stats. One line per name when all are done
  ("panel NAME received SIZE", "panel NAME not served", "panel NAME no answer"), then
  "panel done"; the simulator then ends.

Exit status: 0 normal end, 1 failure, 64 a command line it cannot use (one line on
standard error: "isp-devsim: WHAT; see isp-devsim --help").
)";

// Set by the signal handlers and looked at by the loops between two calls of runOnce. The handlers
// do nothing else, because printing, allocating or calling into the model is not allowed at the
// arbitrary moment a signal arrives.
volatile sig_atomic_t gStop = 0;
// A running count, not a flag: the device loop compares it with the number it has already dealt
// with, so nothing ever has to be reset from two sides. Its handler is installed only in the
// single-device run; the bus and the file panel leave SIGUSR1 at its default action.
volatile sig_atomic_t gPowerCycles = 0;
void onSignal(int) { gStop = 1; }
void onPowerCycle(int) { gPowerCycles = gPowerCycles + 1; }

// The model schedules from 0 (its power-on); the wall clock is given to it as the
// time since the simulator started.
class SinceStartClock final : public Clock {
 public:
  // The unsigned difference stays right when the system's 32-bit count wraps: with a start of
  // 4294967290 and a system count of 10 it gives 16.
  std::uint32_t tickCount() override { return system_.tickCount() - start_; }
  void sleepMs(std::uint32_t ms) override { system_.sleepMs(ms); }

 private:
  // Must stay declared before start_, whose initialiser reads it: members are initialised in the
  // order of their declaration.
  SystemClock system_;
  std::uint32_t start_ = system_.tickCount();
};

// The pseudo-terminal keeps the updater's bytes but not the speed and parity they
// were written at: the host reads those from the terminal when it takes the bytes,
// and the updater changes them by reopening its port only a few milliseconds after
// its last write. A device's receiver takes every byte as it arrives, so the host
// must run as soon as bytes wait, whatever else the machine is busy with; an
// ordinary process on a loaded machine waits tens of milliseconds for its turn and
// would take a wake-up written at 4,800 baud under the next speed. Real-time
// scheduling where the system allows it; otherwise the host runs as before.
void runAsDevice() {
  // Called by each of the three runs once its pseudo-terminal is open. The result of the
  // scheduling call is dropped on purpose of the fallback: without the privilege it fails and the
  // process keeps its ordinary policy. The reset-on-fork flag keeps child processes from
  // inheriting the real-time policy.
  sched_param p{};
  // SCHED_FIFO refuses the priority 0 that the empty initialiser leaves, so one from its own range
  // is needed. The lowest is enough, since any real-time process runs ahead of the ordinary ones.
  p.sched_priority = sched_get_priority_min(SCHED_FIFO);
  (void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
}

// A command line that cannot be used. Thrown from any depth of the option handling and caught in
// main, which prints the one-line message and returns the usage status. Failures of the work
// itself, such as a file or terminal that cannot be opened, are printed where they occur and
// return 1 instead.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What CLI11 left over: an option nobody knows, or a word no option takes.
std::string unknownWord(const std::string& word) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "--foo" gives "unknown option '--foo'", while "foo" gives "unexpected argument 'foo'".
  return (word.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + word + "'";
}

// Declared ahead of its definition because setPace already calls it.
long number(const std::string& text, const std::string& option, long lo, long hi);

// The device's pace from --fast, --slowest, --jitter and the blank-check and erase overrides.
void setPace(DeviceSettings& s, std::map<std::string, std::string>& opt, const std::set<std::string>& on) {
  // Each count is 0 or 1, so the sum tells how many of the three were given: --fast with --jitter
  // 7 makes 2 and is refused. --pace is left out, as it only names the default and may stand
  // beside any of them.
  const int chosen = static_cast<int>(on.count("--fast") + on.count("--slowest") + opt.count("--jitter"));
  if (chosen > 1) throw UsageError("--fast, --slowest and --jitter exclude each other");
  // Holds unless one of the three options below replaces it; the check above has made sure that at
  // most one does.
  s.pace = DevicePace::Typical;
  if (on.count("--fast")) s.pace = DevicePace::Quick;
  if (on.count("--slowest")) s.pace = DevicePace::Slowest;
  if (opt.count("--jitter")) {
    s.pace = DevicePace::Jitter;
    s.jitterSeed = static_cast<std::uint32_t>(number(opt["--jitter"], "--jitter", 0, 0xFFFFFFFF));
  }
  // The three overrides are independent of the pace chosen above and go with any of them. A field
  // whose option is missing is not touched, so it keeps the value DeviceSettings gives it.
  if (opt.count("--blank-check-bytes"))
    s.blankCheckBytes = static_cast<int>(number(opt["--blank-check-bytes"], "--blank-check-bytes", 1, 65'536));
  if (opt.count("--blank-check-byte-ms"))
    s.blankCheckByteMs =
        static_cast<std::uint32_t>(number(opt["--blank-check-byte-ms"], "--blank-check-byte-ms", 0, 600'000));
  if (opt.count("--erase-ms")) s.eraseMs = static_cast<std::uint32_t>(number(opt["--erase-ms"], "--erase-ms", 0, 600'000));
}

// Converts a whole option value and checks it against lo..hi, both ends included. Callers cast the
// result to narrower types without a further test, so the limits they pass must fit the target:
// --language passes 0..255 for a Byte.
long number(const std::string& text, const std::string& option, long lo, long hi) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would be
  // taken for a failure here.
  errno = 0;
  // Base 0 reads the prefix as C does: "0x10" is 16, "16" is 16, and a leading zero means octal,
  // so "010" is 8.
  const long v = std::strtol(text.c_str(), &end, 0);
  // In order: the value overflowed, no digits were found (also an empty text), something follows
  // the number as in "12x", or it lies outside the limits. "300" for --language ends in
  // "--language must be a number 0..255".
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi)
    throw UsageError(option + " must be a number " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

double probability(const std::string& text, const std::string& option) {
  char* end = nullptr;
  // errno is not needed here: a text too large for a double becomes infinity, which fails the
  // upper limit below. "0.05" and "5e-2" both give the same probability.
  const double v = std::strtod(text.c_str(), &end);
  // Written so that "nan" fails too.
  if (end == text.c_str() || *end != '\0' || !(v >= 0 && v <= 1)) throw UsageError(option + " must be 0..1");
  return v;
}

// Until this is called a stop signal ends the process at once, without the output written on exit.
// Afterwards it only sets gStop, and the loop that called for it finishes its pass and goes on to
// the statistics and memory files. The handler stays installed, so a second signal changes nothing
// more.
void catchStopSignals() {
  struct sigaction sa {};
  // The flags stay zero, without SA_RESTART, so a wait that the signal interrupts is not silently
  // taken up again by the system.
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Runs a bus of modules until a stop signal: layout, bus, terminal, loop, then the memory files.
// The layout is parsed and built before the terminal is opened, so a bad list never shows the
// updater a port.
int runBus(std::map<std::string, std::string>& opt, const std::set<std::string>& on, const DeviceContract& contract) {
  std::vector<ModulePlacement> placements;
  if (Status st = parseBusLayout(opt["--bus"], placements); !st) throw UsageError(st.message());
  std::unique_ptr<ModuleBus> bus;
  if (Status st = buildBus(placements, bus, contract); !st) {
    // Only an Invalid status is the command line's fault and ends with the usage status; any other
    // kind is a failure of the work and ends with 1.
    if (st.kind() == ErrorKind::Invalid) throw UsageError(st.message());
    std::cerr << "isp-devsim: " << st.message() << "\n";
    return 1;
  }
  if (opt.count("--turnaround"))
    bus->setTurnaround(static_cast<std::uint32_t>(number(opt["--turnaround"], "--turnaround", 0, 1000)));
  SinceStartClock clock;
  if (on.count("--trace")) {
    bus->setTrace([&](const std::string& line) {
      std::printf("%8u %s\n", clock.tickCount(), line.c_str());
      // When standard output is a pipe or a file it is buffered in blocks, so without the flush a
      // reader following the trace would see the lines late and in lumps.
      std::fflush(stdout);
    });
  }
  PtyDeviceHost host(*bus, clock);
  if (Status st = host.open(opt.count("--link") ? opt["--link"] : ""); !st) {
    std::cerr << "isp-devsim: " << st.message() << "\n";
    return 1;
  }
  // Only --fast switches the pacing of the line off; without it the line is paced, whether or not
  // --pace is given.
  host.setPacing(on.count("--fast") == 0);
  runAsDevice();
  // The names are printed by length ("%.*s") because a string view need not end in a zero byte;
  // the precision has to be an int, hence the cast. The path in this line is what the updater
  // opens.
  std::printf("bus of %zu modules (%.*s) on %s%s%s\n", bus->modules().size(),
              static_cast<int>(frameKindName(bus->kind()).size()), frameKindName(bus->kind()).data(),
              host.slavePath().c_str(), opt.count("--link") ? " linked at " : "",
              opt.count("--link") ? opt["--link"].c_str() : "");
  // Flushed before the loop starts: a script reading the path through a pipe would otherwise wait
  // for a line that stays in the buffer while the simulator runs.
  std::fflush(stdout);
  catchStopSignals();
  while (!gStop) host.runOnce(20);
  if (opt.count("--memory-out")) {
    // Goes by index, not by address, because two modules may share one address; the index lets
    // moduleMemoryPath give the second one a file of its own.
    for (std::size_t i = 0; i < bus->modules().size(); ++i) {
      const std::string path = moduleMemoryPath(opt["--memory-out"], *bus, i);
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      const Bytes& m = bus->modules()[i]->memory();
      f.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(m.size()));
      if (!f) {
        std::cerr << "isp-devsim: cannot write " << path << "\n";
        // The first file that cannot be written ends the run, so the modules after it get no file.
        // reportPanel differs: it goes on with the remaining names.
        return 1;
      }
    }
  }
  return 0;
}

// Prints the one line that --help describes under --stats. The durations are kept in nanoseconds
// and divided down to whole microseconds, with the rest cut off (1999 ns prints as 1); the moments
// of the first and last byte stay in nanoseconds. The casts match the %llu of the format whatever
// the width of the fields.
void printStats(const LinkStats& st) {
  std::printf("stats received=%llu sent=%llu line_us=%llu baud=%u active_us=%llu turns=%llu updater_turn_us=%llu "
              "sim_late_us=%llu silent_us=%llu first_byte_ns=%llu last_byte_ns=%llu\n",
              static_cast<unsigned long long>(st.received), static_cast<unsigned long long>(st.sent),
              static_cast<unsigned long long>(st.lineNs / 1000), st.baud,
              static_cast<unsigned long long>(st.activeNs / 1000), static_cast<unsigned long long>(st.turns),
              static_cast<unsigned long long>(st.updaterTurnNs / 1000),
              static_cast<unsigned long long>(st.simLateNs / 1000), static_cast<unsigned long long>(st.silentNs / 1000),
              static_cast<unsigned long long>(st.firstByteNs), static_cast<unsigned long long>(st.lastByteNs));
  std::fflush(stdout);
}

// ---- --file-panel -------------------------------------------------------------------

std::vector<std::string> splitNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t from = 0;
  // For "a.bin,b.bin" the comma is found at 5, "a.bin" is taken and the search goes on from 6; no
  // further comma is found, so the loop ends.
  for (std::size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
    names.push_back(list.substr(from, comma - from));
  // The rest after the last comma, or the whole list when it has none. Empty parts are kept:
  // "a,,b" gives three names, "a," gives two, and an empty list gives one empty name, so the
  // result always has at least one element.
  names.push_back(list.substr(from));
  return names;
}

// Only what names a file of the directory itself is written there.
bool writableName(const std::string& name) { return !nameRefusal(name) && name != "."; }

// Prints the outcome of each name and writes the received files. Only a file that cannot be
// written makes the status 1; a name that was not served or got no answer is reported, but the
// status stays 0.
int reportPanel(const FilePanel& panel, const std::string& receivedDir) {
  int failures = 0;
  for (const PanelFile& f : panel.files()) {
    std::printf("panel %s %s", escapedName(f.name).c_str(), outcomeName(f.outcome));
    if (f.outcome == PanelFile::Outcome::Received) std::printf(" %zu", f.data.size());
    std::printf("\n");
    // The name becomes part of a path just below, so it has to pass writableName first. A name
    // that does not is still reported as received with its size, but no file is made. An empty
    // directory means that nothing is to be written at all.
    if (f.outcome != PanelFile::Outcome::Received || receivedDir.empty() || !writableName(f.name)) continue;
    const std::string path = receivedDir + "/" + f.name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
    if (!out) {
      std::cerr << "isp-devsim: cannot write " << path << "\n";
      ++failures;
    }
  }
  // "stopped" means that a signal ended the loop before the panel had finished its list.
  std::printf("panel %s\n", panel.done() ? "done" : "stopped");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

// Runs the file panel. Unlike the bus, it ends by itself once the panel has finished with its
// names; a stop signal ends it earlier, and the report is printed either way.
int runFilePanel(std::map<std::string, std::string>& opt, const std::set<std::string>& on) {
  const std::uint32_t chunk =
      opt.count("--chunk") ? static_cast<std::uint32_t>(number(opt["--chunk"], "--chunk", 1, files::kMaxChunk))
                           : files::kMaxChunk;
  // The names are asked for in the order given on the command line.
  FilePanel panel(splitNames(opt["--file-panel"]), chunk);
  SinceStartClock clock;
  if (on.count("--trace")) {
    panel.setTrace([&](const std::string& line) {
      std::printf("%8u %s\n", clock.tickCount(), line.c_str());
      std::fflush(stdout);
    });
  }
  PtyDeviceHost host(panel, clock);
  if (Status st = host.open(opt.count("--link") ? opt["--link"] : ""); !st) {
    std::cerr << "isp-devsim: " << st.message() << "\n";
    return 1;
  }
  host.setPacing(on.count("--fast") == 0);
  runAsDevice();
  std::printf("file panel asking for %zu files on %s%s%s\n", panel.files().size(), host.slavePath().c_str(),
              opt.count("--link") ? " linked at " : "", opt.count("--link") ? opt["--link"].c_str() : "");
  std::fflush(stdout);
  catchStopSignals();
  while (!gStop && !panel.done()) host.runOnce(20);
  if (on.count("--stats")) printStats(host.stats());
  return reportPanel(panel, opt.count("--received-dir") ? opt["--received-dir"] : "");
}

// -----------------------------------------------------------------------------------------

int run(int argc, char** argv) {
  // The options without a value. Each entry is handed to CLI11 as written and also serves as the
  // key in "on", which is why the help flag is looked up below under its full "-h,--help" rather
  // than under one spelling.
  static const std::set<std::string> flags = {"--in-loader", "--in-application", "--needs-release", "--mute",
                                              "--pace", "--fast", "--slowest", "--trace", "--stats", "--exit-after-restart", "--list-types", "-h,--help"};
  // The options that take a value. An option has to be listed here, or above, for CLI11 to accept
  // it, and it takes effect only where the code below reads it; a word in neither set ends up
  // among the leftovers and is refused.
  static const std::set<std::string> valued = {
      "--type", "--image", "--loader-version", "--reported-type", "--language", "--listen-baud", "--serial",
      "--card-address", "--seed", "--turnaround", "--link", "--fault-seed", "--drop-rx", "--corrupt-rx", "--drop-tx", "--corrupt-tx",
      "--refuse-blank-checks", "--quiet-requests", "--vanish-at", "--vanish-for", "--memory-out",
      "--power-cycle-after", "--bus", "--file-panel", "--received-dir", "--chunk", "--jitter",
      "--blank-check-bytes", "--blank-check-byte-ms", "--erase-ms", "--contract"};
  // The raw text of each valued option given, and below it the flags given. Indexing a map creates
  // a missing entry, after which count would report the option as given, so each option is tested
  // with count before its text is read.
  std::map<std::string, std::string> opt;
  std::set<std::string> on;
  // The options are checked and converted below, one by one, with their own messages;
  // CLI11 only takes the words apart (also "--type=12").
  CLI::App cli("isp-devsim");
  // Without an argument this removes CLI11's built-in help flag. It has to come before the flags
  // are added, since "-h,--help" is among them and would clash with the built-in one.
  cli.set_help_flag();  // kUsage is the help
  // The callbacks run later, inside cli.parse, so each keeps its own copy of the name and writes
  // into "on", which must still exist by then.
  for (const std::string& f : flags) cli.add_flag_callback(f, [&on, f] { on.insert(f); });
  for (const std::string& v : valued)
    cli.add_option_function<std::string>(v, [&opt, v](const std::string& value) { opt[v] = value; })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one counts, as always
  cli.allow_extras();  // named below in our own words
  // What CLI11 itself refuses, such as an option whose value is missing, is turned into a
  // UsageError, so that main has one way of reporting it.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // Only the first leftover word is named. This comes before --help and --list-types, so a
  // mistyped option is refused even beside those.
  if (!cli.remaining().empty()) throw UsageError(unknownWord(cli.remaining().front()));
  if (on.count("-h,--help")) {
    std::cout << kUsage;
    return 0;
  }
  // Answered before the check for --type, so it needs no other option.
  if (on.count("--list-types")) {
    for (const SimulatedType& t : simulatedTypes()) std::cout << listLine(t) << "\n";
    return 0;
  }
  DeviceContract contract;
  // A warning is printed and the run goes on; a file that yields no contract ends it with 1. The
  // file is read before the kind of run is chosen, so a bad one also stops a file panel, which is
  // not given the contract.
  if (opt.count("--contract")) {
    const ContractReading r = readContractFile(opt["--contract"]);
    if (!r.warning.empty()) std::cerr << "isp-devsim: warning: " << r.warning << "\n";
    if (!r.contract) {
      std::cerr << "isp-devsim: " << r.error << "\n";
      return 1;
    }
    contract = *r.contract;
  }
  // The kind of run is settled here, file panel first, then bus, then single device. Options that
  // the chosen run does not read are accepted and have no effect.
  if (opt.count("--file-panel")) {
    if (opt.count("--type") || opt.count("--bus")) throw UsageError("--file-panel excludes --type and --bus");
    return runFilePanel(opt, on);
  }
  if (opt.count("--bus")) {
    if (opt.count("--type")) throw UsageError("--bus and --type exclude each other");
    return runBus(opt, on, contract);
  }
  if (!opt.count("--type")) throw UsageError("--type (or --bus) is required");
  DeviceSettings s;
  s.contract = contract;
  s.type = static_cast<std::uint16_t>(number(opt["--type"], "--type", 1, 65535));
  // Null for a type without a simulated family. It is tested at once because the model and the
  // opening line use the family without a further check.
  const DeviceFamily* family = familyOfType(s.type);
  if (!family) throw UsageError("type " + opt["--type"] + " is not simulated (see --list-types)");
  if (opt.count("--loader-version")) {
    const std::string& v = opt["--loader-version"];
    // Four characters with the point in second place: "1.06" fits, while "1.6" (three) and "10.06"
    // (five) do not.
    if (v.size() != 4 || v[1] != '.') throw UsageError("--loader-version must look like 1.06");
    s.loaderVersion = v;
  }
  if (opt.count("--reported-type"))
    s.reportedType = static_cast<std::uint16_t>(number(opt["--reported-type"], "--reported-type", 0, 65535));
  if (opt.count("--language")) s.language = static_cast<Byte>(number(opt["--language"], "--language", 0, 255));
  if (opt.count("--listen-baud"))
    s.listenBaud = static_cast<std::uint32_t>(number(opt["--listen-baud"], "--listen-baud", 50, 4'000'000));
  if (on.count("--in-loader")) s.startsInLoader = true;
  // Comes after --in-loader, so when both are given this one wins, whatever their order on the
  // command line. With neither, the setting keeps its default.
  if (on.count("--in-application")) s.startsInLoader = false;
  if (opt.count("--serial")) s.serialNumber = static_cast<std::uint32_t>(number(opt["--serial"], "--serial", 0, 0xFFFFFF));
  if (opt.count("--card-address"))
    s.cardAddress = static_cast<Byte>(number(opt["--card-address"], "--card-address", 0, 15));
  s.needsRelease = on.count("--needs-release") > 0;
  s.answers = on.count("--mute") == 0;
  if (opt.count("--turnaround"))
    s.turnaroundMs = static_cast<std::uint32_t>(number(opt["--turnaround"], "--turnaround", 0, 1000));
  if (opt.count("--seed")) s.seed = static_cast<std::uint32_t>(number(opt["--seed"], "--seed", 0, 0xFFFFFFFF));
  setPace(s, opt, on);

  // Received and sent are meant from the device's side: "rx" concerns bytes coming from the
  // updater. The fault generator has its own seed, so the faults can be varied while --seed keeps
  // the device's random values the same.
  FaultPlan faults;
  if (opt.count("--fault-seed"))
    faults.seed = static_cast<std::uint32_t>(number(opt["--fault-seed"], "--fault-seed", 0, 0xFFFFFFFF));
  if (opt.count("--drop-rx")) faults.dropReceived = probability(opt["--drop-rx"], "--drop-rx");
  if (opt.count("--corrupt-rx")) faults.corruptReceived = probability(opt["--corrupt-rx"], "--corrupt-rx");
  if (opt.count("--drop-tx")) faults.dropSent = probability(opt["--drop-tx"], "--drop-tx");
  if (opt.count("--corrupt-tx")) faults.corruptSent = probability(opt["--corrupt-tx"], "--corrupt-tx");

  // Checked before anything is built, so a wrong path counts as a usage error. A file that exists
  // but cannot be taken as memory is found only when it is read below, and that ends with 1.
  if (opt.count("--image") && !std::filesystem::is_regular_file(opt["--image"]))
    throw UsageError("--image " + opt["--image"] + " is not a file");
  SinceStartClock clock;
  BootLoaderModel model(*family, s);
  // The memory is filled before the terminal is opened, so the updater cannot reach a device whose
  // image is still being loaded.
  if (opt.count("--image")) {
    if (Status st = readMemoryFiles(model, opt["--image"]); !st) {
      std::cerr << "isp-devsim: " << st.message() << "\n";
      return 1;
    }
  }
  model.setFaults(faults);
  // Each call adds one refusal, so the value 3 makes three calls, with i at 3, 2 and 1. The number
  // is converted once, when the loop starts.
  if (opt.count("--refuse-blank-checks"))
    for (long i = number(opt["--refuse-blank-checks"], "--refuse-blank-checks", 0, 1000); i > 0; --i)
      model.refuseNextBlankCheck();
  if (opt.count("--quiet-requests"))
    model.stayQuietFor(static_cast<int>(number(opt["--quiet-requests"], "--quiet-requests", 0, 1'000'000)));
  // Also needed because 0 is a valid --vanish-at: the time alone could not tell "at once" from
  // "not asked for".
  bool vanishPending = false;  // a plain flag: GCC misreads an optional here as maybe uninitialised
  std::uint32_t vanishAt = 0;
  std::uint32_t vanishFor = 0;
  if (opt.count("--vanish-at") || opt.count("--vanish-for")) {
    if (opt.count("--vanish-at"))
      vanishAt = static_cast<std::uint32_t>(number(opt["--vanish-at"], "--vanish-at", 0, 86'400'000));
    if (opt.count("--vanish-for"))
      vanishFor = static_cast<std::uint32_t>(number(opt["--vanish-for"], "--vanish-for", 1, 86'400'000));
    // Checked after the values themselves, so a malformed number is reported first even when its
    // partner is missing.
    if (!opt.count("--vanish-at") || !opt.count("--vanish-for"))
      throw UsageError("--vanish-at and --vanish-for go together");
    vanishPending = true;
  }
  // Stays empty without the option; 0 is a valid delay, so the presence of the object, not its
  // delay, says whether power cycles were asked for.
  std::optional<PowerCycleUser> powerCycler;
  if (opt.count("--power-cycle-after"))
    powerCycler.emplace(static_cast<std::uint32_t>(number(opt["--power-cycle-after"], "--power-cycle-after", 0, 600'000)));
  const bool trace = on.count("--trace") > 0;
  if (trace) {
    model.setTrace([&](const std::string& line) {
      std::printf("%8u %s\n", clock.tickCount(), line.c_str());
      std::fflush(stdout);
    });
  }

  // Declared after the model and the clock it is given, so it is destroyed before them.
  PtyDeviceHost host(model, clock);
  if (Status st = host.open(opt.count("--link") ? opt["--link"] : ""); !st) {
    std::cerr << "isp-devsim: " << st.message() << "\n";
    return 1;
  }
  host.setPacing(on.count("--fast") == 0);
  runAsDevice();
  std::printf("type %u (%.*s) on %s%s%s\n", s.type, static_cast<int>(family->name.size()), family->name.data(),
              host.slavePath().c_str(), opt.count("--link") ? " linked at " : "",
              opt.count("--link") ? opt["--link"].c_str() : "");
  std::fflush(stdout);

  catchStopSignals();
  struct sigaction pc {};
  pc.sa_handler = onPowerCycle;
  sigaction(SIGUSR1, &pc, nullptr);

  const bool exitAfterRestart = on.count("--exit-after-restart") > 0;
  // The value of gPowerCycles up to which the signals have been dealt with.
  int powerCyclesDone = 0;
  // One pass reads the clock once and uses that moment for the timed events, applies the power
  // cycles and the disappearance that are due, and only then lets the host exchange bytes, so the
  // host already sees the device in its new state.
  while (!gStop) {
    const std::uint32_t now = clock.tickCount();
    if (powerCycler) powerCycler->watch(model, now);
    if (gPowerCycles != powerCyclesDone) {
      // Takes over the whole count, so signals that arrive close together make one power cycle:
      // with 0 done and a count of 2 the device is cycled once and 2 is noted. A signal landing
      // between the comparison and this line is covered by the same cycle.
      powerCyclesDone = gPowerCycles;
      if (powerCycler) {
        // With --power-cycle-after the same object carries out both the timed and the signalled
        // cycles; without it the model is switched directly.
        powerCycler->cycleNow(model, now);
      } else {
        model.powerCycle(now);
      }
    }
    // Compares with "at or before" because the loop sees the clock only once per pass: with 1000
    // asked for and passes at 990 and 1010, the port disappears at 1010. Clearing the flag makes
    // it happen once only.
    if (vanishPending && vanishAt <= now) {
      model.disappear(now, vanishFor);
      vanishPending = false;
    }
    host.runOnce(20);
    // Tested right after the host has run, so a restart in this pass ends the loop without another
    // one. The statistics and memory files below are still written.
    if (exitAfterRestart && model.restarts() > 0) break;
  }

  // Printed before the memory is written, so the line appears even when a memory file fails and
  // the status is 1.
  if (on.count("--stats")) printStats(host.stats());
  if (opt.count("--memory-out")) {
    if (Status st = writeMemoryFiles(model, opt["--memory-out"]); !st) {
      std::cerr << "isp-devsim: " << st.message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before run(), whose option sets do not contain --version and would refuse it as
  // unknown.
  if (isp::asksForVersion(argc, argv)) {
    // The program name and --version make 2; anything above that means another argument was given.
    if (argc > 2) {
      std::cerr << isp::usageMessage("isp-devsim", "--version takes no other arguments");
      return isp::kExitUsage;
    }
    std::cout << isp::programVersionText("isp-devsim");
    return 0;
  }
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << isp::usageMessage("isp-devsim", e.what());
    return isp::kExitUsage;
  }
}
