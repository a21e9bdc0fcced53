// isp-permd: the permission server the updater asks before privileged operations.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "firmware/permission_secrets.h"
#include "platform/settings.h"
#include "platform/program_version.h"
#include "sim/permission_server.h"

namespace {

int gWakeWrite = -1;  // the signal handler's only way out: one byte down a pipe

void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(gWakeWrite, &b, 1);
}

const char* const kHelp = R"(usage: isp-permd [options]

Answers the updater's permission requests (language changes of firmware, serial
numbers and option registers) with a grant or a refusal by an allow-list, and logs
each decision with the requesting address. Nothing is granted unless allowed.

Options:
  --config FILE            settings file (INI); default: $ISP_CONFIG, else
                           $XDG_CONFIG_HOME/isp/isp.ini or ~/.config/isp/isp.ini.
                           Its [permission] section holds the values shared with
                           the updater (scramble_table, check_seed, conflict_phrase,
                           check_phrase, operation_label, grant_word); both sides
                           must use the same file contents. Its [permd] section may
                           set listen, port, grant_kinds, grant_types,
                           grant_languages, max_clients, max_clients_per_address,
                           read_timeout_ms and first_byte_timeout_ms, with the
                           meanings of the options below.
  --listen ADDRESS         address to listen on (default 127.0.0.1)
  --port N                 TCP port (default 18858; 0 picks a free port)
  --grant-kinds LIST       request kinds granted: conflict (firmware of another
                           language or sibling type), check (serial number,
                           option registers), * for both (default: none)
  --grant-types LIST       device type codes granted in conflict requests, e.g.
                           12,146, or * for all (default: none). Both the device's
                           and the firmware's type must be listed.
  --grant-languages LIST   firmware languages granted in conflict requests, e.g.
                           ENGLISH,GERMAN, or * for all, unnamed ones included
                           (default: none)
  --max-clients N          connections served at once (default 64); when all are
                           taken, the longest-waiting client that has sent nothing
                           gives way to a new one at once, else the longest-waiting
                           one without its whole request; a new one is closed at
                           once only when every place holds an answered client
  --max-clients-per-address N
                           connections served at once from one address; more
                           from it are closed at once (default 8)
  --read-timeout-ms N      time a client has to send its whole request
                           (default 5000)
  --first-byte-timeout-ms N
                           time a client has to send its first byte (default 1000)
  -h, --help               this text
  --version                program version (as the only argument)

The first line on standard output is "listening on ADDRESS:PORT"; then one line
per decision or dropped connection. SIGINT or SIGTERM ends the server.

A command line it cannot use (an unknown option, a value out of its range) ends the
program with exit status 64 and one line on standard error, "isp-permd: WHAT; see
isp-permd --help"; so does such a value in the [permd] section, named with its key.
A settings file that is not a plain file of at most 1 MiB ends the program with
exit status 1 before anything listens; lines and values it cannot use are named
(file, line and key, never a value) on standard error, and defaults are used.
)";

bool parseNumber(const std::string& text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

std::string timestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int usageError(const std::string& what) {
  std::cerr << isp::usageMessage("isp-permd", what);
  return isp::kExitUsage;
}

// Where a [permd] value came from, for the message that refuses it: the option that
// set it, else the settings file's key.
std::string sourceOf(const std::string& key, const std::vector<std::pair<std::string, std::string>>& fromCommandLine,
                     const std::pair<const char*, const char*>* options, std::size_t count) {
  for (const auto& [k, v] : fromCommandLine)
    if (k == key)
      for (std::size_t i = 0; i < count; ++i)
        if (key == options[i].second) return options[i].first;
  return "[permd] " + key;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace isp;
  if (asksForVersion(argc, argv)) {
    if (argc > 2) return usageError("--version takes no other arguments");
    std::cout << programVersionText("isp-permd");
    return 0;
  }
  std::string configPath;
  std::vector<std::pair<std::string, std::string>> options;  // (key, value) in [permd] terms
  // CLI11 takes the words apart (also "--port=0"); the values are checked below, where
  // the settings file's values are checked too, with the same messages.
  static const std::pair<const char*, const char*> kValueOptions[] = {
      {"--listen", "listen"},           {"--port", "port"},
      {"--grant-kinds", "grant_kinds"}, {"--grant-types", "grant_types"},
      {"--grant-languages", "grant_languages"}, {"--max-clients", "max_clients"},
      {"--read-timeout-ms", "read_timeout_ms"}, {"--max-clients-per-address", "max_clients_per_address"},
      {"--first-byte-timeout-ms", "first_byte_timeout_ms"}};
  bool help = false;
  CLI::App cli("isp-permd");
  cli.set_help_flag();  // kHelp is the help
  cli.add_flag("-h,--help", help);
  cli.add_option("--config", configPath)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const auto& [flag, key] : kValueOptions) {
    const std::string k = key;
    cli.add_option_function<std::string>(flag, [&options, k](const std::string& value) { options.emplace_back(k, value); })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one counts
  }
  cli.allow_extras();  // named below in our own words
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }
  if (help) {
    std::cout << kHelp;
    return 0;
  }
  if (!cli.remaining().empty()) {
    const std::string w = cli.remaining().front();  // remaining() is a copy
    return usageError((w.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + w + "'");
  }

  Settings settings;
  settings.onWarning = [](const std::string& line) { std::cerr << "isp-permd: " << line << "\n"; };
  if (Status st = configPath.empty() ? settings.loadDefault() : settings.load(configPath); !st) {
    std::cerr << "isp-permd: " << st.message() << "\n";
    return 1;
  }
  for (const auto& [key, value] : options) settings.set("permd", key, value);

  PermissionServer::Config config;
  config.secrets = PermissionSecrets::fromSettings(settings);  // malformed values are warned about
  config.address = settings.get("permd", "listen", config.address);
  // One row per number: its key, range and where the value goes.
  struct NumberRow {
    const char* key;
    long lo, hi;
    std::function<void(long)> take;
  };
  const NumberRow numbers[] = {
      {"port", 0, 65535, [&](long v) { config.port = static_cast<std::uint16_t>(v); }},
      {"max_clients", 1, 10000, [&](long v) { config.maxClients = static_cast<std::size_t>(v); }},
      {"max_clients_per_address", 1, 10000, [&](long v) { config.maxClientsPerAddress = static_cast<std::size_t>(v); }},
      {"read_timeout_ms", 1, 600000, [&](long v) { config.readTimeout = std::chrono::milliseconds(v); }},
      {"first_byte_timeout_ms", 1, 600000, [&](long v) { config.firstByteTimeout = std::chrono::milliseconds(v); }},
  };
  for (const NumberRow& row : numbers) {
    if (!settings.has("permd", row.key)) continue;
    long n = 0;
    const std::string text = settings.get("permd", row.key);
    if (!parseNumber(text, row.lo, row.hi, n))
      return usageError(sourceOf(row.key, options, kValueOptions, std::size(kValueOptions)) + " must be a number " +
                        std::to_string(row.lo) + ".." + std::to_string(row.hi) + ", not '" + text + "'");
    row.take(n);
  }
  if (Status st = config.policy.setKinds(settings.get("permd", "grant_kinds")); !st) return usageError(st.message());
  if (Status st = config.policy.setTypes(settings.get("permd", "grant_types")); !st) return usageError(st.message());
  if (Status st = config.policy.setLanguages(settings.get("permd", "grant_languages")); !st)
    return usageError(st.message());

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "isp-permd: " << std::strerror(errno) << "\n";
    return 1;
  }
  gWakeWrite = wake[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  PermissionServer server(config);
  if (Status st = server.start(); !st) {
    std::cerr << "isp-permd: " << st.message() << "\n";
    return 1;
  }
  server.log = [](const std::string& line) { std::cout << timestamp() << " " << line << std::endl; };
  std::cout << "listening on " << config.address << ":" << server.port() << " ("
            << config.policy.describe() << ")" << std::endl;
  server.run([] { return false; }, wake[0]);
  std::cout << timestamp() << " stopped: " << server.granted() << " granted, " << server.refused()
            << " refused, " << server.rejected() << " dropped" << std::endl;
  return 0;
}
