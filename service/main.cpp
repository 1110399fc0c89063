// zelmar-service: the reference speech service on loopback.
//
//   zelmar-service [serve] --users FILE [--listen HOST:PORT]
//                  [--engine whisper|pocketsphinx] [--model NAME|DIR] [--cache DIR]
//                  [--updates DIR] [--releases DIR] [--tls-listen HOST:PORT
//                  --tls-cert FILE --tls-key FILE] [--token-hours N]
//                  [--first-user NAME] [--hash-iterations N]
//   zelmar-service adduser --users FILE [--hash-iterations N] NAME
//
// adduser takes the password from ZELMAR_SERVICE_PASSWORD, else from one
// line of standard input (not echoed on a terminal), and adds the user or
// changes their password. serve with a users file that does not exist yet
// creates it with one user (--first-user, default "dev") whose password is
// ZELMAR_SERVICE_PASSWORD, or a random one written once to standard error.
// --hash-iterations sets the PBKDF2 work factor of new hashes (default
// 600000; lower only to keep tests fast). --releases serves a releases folder
// (FFmpeg archives, update manifest and artifacts; service/releases.h) on the
// plain-HTTP port and, with --tls-listen and a certificate and key, over
// HTTPS as well.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "logging/logger.h"
#include "service/recognizer.h"
#include "service/releases.h"
#include "service/server.h"
#include "service/users.h"
#include "service/whisper_engine.h"

namespace {

using namespace zelmar;

// Passed to getenv through data(), which works only because the view covers a whole string literal
// and so ends in a null character.
constexpr std::string_view kPasswordVariable = "ZELMAR_SERVICE_PASSWORD";

// An empty string means the flag was not given. The defaults that depend on the engine or the
// environment are filled in later by modelName, cacheFolder and startEngine, not here.
struct Flags {
  std::string command = "serve";
  std::string users;
  std::string listen = "127.0.0.1:8787";
  std::string engine = "whisper";
  std::string model;  // empty: the engine's default
  std::string python;
  std::string worker;
  std::string cache;
  std::string updates;
  std::string releases;
  std::string tlsListen;
  std::string tlsCert;
  std::string tlsKey;
  std::string firstUser = "dev";
  int64_t tokenHours = 12;
  int64_t hashIterations = service::kDefaultHashIterations;
  std::vector<std::string> positional;
};

// Returns the exit status for a wrong command line, 2, so that callers can return its result
// directly. Failures while running return 1 instead.
int usage(std::string_view problem) {
  std::cerr
      << "zelmar-service: " << problem << "\n"
      << "usage: zelmar-service [serve] --users FILE [--listen HOST:PORT]\n"
      << "                      [--engine whisper|pocketsphinx] [--model NAME|DIR] [--cache DIR]\n"
      << "                      [--updates DIR] [--releases DIR] [--tls-listen HOST:PORT\n"
      << "                      --tls-cert FILE --tls-key FILE] [--token-hours N]\n"
      << "                      [--first-user NAME] [--hash-iterations N]\n"
      << "       zelmar-service adduser --users FILE [--hash-iterations N] NAME\n";
  return 2;
}

// On failure returns nothing and leaves the reason in `problem`, which main hands to usage. Checks
// that involve several flags wait until the loop is over, so flags may come in any order.
std::optional<Flags> parseFlags(int argc, char** argv, std::string& problem) {
  Flags f;
  int i = 1;
  // The command is recognised only as the first argument. In "--users FILE adduser NAME" the word
  // adduser becomes a positional argument and the command stays "serve".
  if (i < argc && argv[i][0] != '-') f.command = argv[i++];
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances the loop's own index, so the value is not read again as an argument. The next
    // argument is taken as it stands, even when it begins with a dash.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::string* target = nullptr;
    if (arg == "--users") target = &f.users;
    if (arg == "--listen") target = &f.listen;
    if (arg == "--model") target = &f.model;
    if (arg == "--engine") target = &f.engine;
    if (arg == "--python") target = &f.python;
    if (arg == "--worker") target = &f.worker;
    if (arg == "--cache") target = &f.cache;
    if (arg == "--updates") target = &f.updates;
    if (arg == "--releases") target = &f.releases;
    if (arg == "--tls-listen") target = &f.tlsListen;
    if (arg == "--tls-cert") target = &f.tlsCert;
    if (arg == "--tls-key") target = &f.tlsKey;
    if (arg == "--first-user") target = &f.firstUser;
    if (target != nullptr) {
      std::optional<std::string> v = value();
      // The comma operator stores the message first and then yields nullopt as the value returned;
      // the returns below use the same form.
      if (!v) return problem = std::string(arg) + " needs a value", std::nullopt;
      *target = *v;
    } else if (arg == "--hash-iterations") {
      std::optional<std::string> v = value();
      int64_t n = 0;
      // The missing value is tested first because the parse dereferences v. A number too large for
      // int64_t comes back as an error code, so it is refused like text that is no number.
      if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() ||
          n < 1000) {
        return problem = "--hash-iterations needs a whole number of at least 1000", std::nullopt;
      }
      f.hashIterations = n;
    } else if (arg == "--token-hours") {
      std::optional<std::string> v = value();
      int64_t hours = 0;
      if (!v || std::from_chars(v->data(), v->data() + v->size(), hours).ec != std::errc() ||
          hours < 1 || hours > 24 * 30) {
        return problem = "--token-hours needs a whole number of hours from 1 to 720", std::nullopt;
      }
      f.tokenHours = hours;
    } else if (arg.starts_with("-")) {
      return problem = "unknown flag " + std::string(arg), std::nullopt;
    } else {
      f.positional.emplace_back(arg);
    }
  }
  if (f.users.empty()) return problem = "--users is required", std::nullopt;
  if (f.engine != "whisper" && f.engine != "pocketsphinx") {
    return problem = "--engine is whisper or pocketsphinx", std::nullopt;
  }
  // Checked before anything starts, since serve passes all three to the release host without
  // looking at them again.
  if (!f.tlsListen.empty() && (f.releases.empty() || f.tlsCert.empty() || f.tlsKey.empty())) {
    return problem = "--tls-listen needs --releases, --tls-cert and --tls-key", std::nullopt;
  }
  return f;
}

// The password for a new user: the environment variable, else one line of input.
std::optional<std::string> readPassword() {
  // A variable that is set but empty counts as unset, here and in the other environment lookups.
  if (const char* env = std::getenv(kPasswordVariable.data()); env && *env) return env;
  // Piped input has no echo to turn off, so the prompt and the terminal settings are touched only
  // for a real terminal.
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::cerr << "password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    // Works on a copy, so that `saved` can restore every setting as it was and not just the echo.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  // A last line without a newline still counts as read; only input that ends before any character
  // fails.
  bool got = static_cast<bool>(std::getline(std::cin, line));
  // Runs whether or not a line was read, or the shell would be left without echo. The newline
  // stands in for the Enter key, which was not echoed either.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!got || line.empty()) return std::nullopt;
  return line;
}

// Changes the store in memory and writes it back only at the end, so a failure before Save leaves
// the existing file as it was.
int addUser(const Flags& f) {
  if (f.positional.size() != 1) return usage("adduser needs exactly one user name");
  service::UserStore users;
  // A missing file means starting from an empty store. A file that exists but does not load ends
  // the command, so that its users are not replaced by a store holding just the new one.
  if (std::filesystem::exists(f.users)) {
    Result<service::UserStore> loaded = service::UserStore::Load(f.users);
    if (!loaded) {
      std::cerr << "zelmar-service: " << loaded.error().Message() << "\n";
      return 1;
    }
    users = std::move(*loaded);
  }
  // Asked for after the load, so nobody types a password for a file that cannot be used.
  std::optional<std::string> password = readPassword();
  if (!password) return usage("no password given");
  Error err = users.Set(f.positional[0], *password, f.hashIterations);
  // Saves only when Set succeeded; the single check below then reports whichever of the two
  // failed.
  if (!err) err = users.Save(f.users);
  if (err) {
    std::cerr << "zelmar-service: " << err.Message() << "\n";
    return 1;
  }
  std::cerr << "zelmar-service: saved user " << f.positional[0] << " in " << f.users << "\n";
  return 0;
}

// The users file, created with a first user when it does not exist yet.
Result<service::UserStore> loadOrCreateUsers(const Flags& f) {
  // With an existing file, --first-user and the password variable have no effect here.
  if (std::filesystem::exists(f.users)) return service::UserStore::Load(f.users);
  std::string password;
  bool generated = false;
  if (const char* env = std::getenv(kPasswordVariable.data()); env && *env) {
    password = env;
  } else {
    Result<std::string> random = RandomHex(12);
    if (!random) return Fail(random.error());
    password = *random;
    // Decides whether the password is printed below; one taken from the environment is already
    // known to whoever set it.
    generated = true;
  }
  service::UserStore users;
  if (Error err = users.Set(f.firstUser, password, f.hashIterations)) return Fail(err);
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(f.users).parent_path();
  // A bare file name such as "users" has an empty parent path and needs no folder.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // Comes before the message, so a generated password is shown only once the user it belongs to
  // has been saved.
  if (Error err = users.Save(f.users)) return Fail(err);
  // Written to the terminal once, never to the log.
  std::cerr << "zelmar-service: created " << f.users << " with user " << f.firstUser;
  if (generated) std::cerr << " and password " << password << " (shown only now)";
  std::cerr << "\n";
  return users;
}

// HOST:PORT, with HOST possibly in brackets.
std::optional<std::pair<std::string, uint16_t>> hostPort(const std::string& text) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:8787" gives
  // "[::1]" and 8787.
  size_t colon = text.rfind(':');
  // The 16-bit type sets the range: from_chars reports 70000 as out of range, and the address is
  // refused.
  uint16_t port = 0;
  if (colon == std::string::npos ||
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), port).ec != std::errc()) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  // The brackets only set the host apart from the port, so "[::1]" is passed on as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{host, port};
}

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The value means different things by engine: a model name or folder for whisper, a model folder
// for pocketsphinx.
std::string modelName(const Flags& f) {
  if (!f.model.empty()) return f.model;
  return f.engine == "whisper" ? std::string(service::kDefaultWhisperModel)
                               : std::string(service::kDefaultModelFolder);
}

// Downloads and converted models: $XDG_CACHE_HOME/zelmar-service, else ~/.cache/zelmar-service.
std::string cacheFolder(const Flags& f) {
  if (!f.cache.empty()) return f.cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/zelmar-service";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.cache/zelmar-service";
  }
  // Reached when neither variable holds a value, as can happen for a service started without a
  // login environment.
  return "/tmp/zelmar-service-cache";
}

// Uses the error_code overload, so a path that is missing or cannot be examined gives false
// instead of an exception.
bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The build's worker, else the installed one beside the executable
// (<prefix>/bin/zelmar-service, <prefix>/share/zelmar-service/worker.py).
std::string defaultWorker() {
  // Unquoted, this name is a path fixed at build time; the quoted name in startEngine is an
  // environment variable read at run time.
  if (isFile(ZELMAR_SPEECH_WORKER)) return ZELMAR_SPEECH_WORKER;
  std::error_code ec;
  // Linux links this entry to the running program. Going up twice from /usr/bin/zelmar-service
  // gives /usr, and so /usr/share/zelmar-service/worker.py.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string installed =
      (self.parent_path().parent_path() / "share/zelmar-service/worker.py").string();
  // When the link cannot be read or no installed worker is found, the build's path is returned
  // although the check above found no file there.
  return ec || !isFile(installed) ? std::string(ZELMAR_SPEECH_WORKER) : installed;
}

// The build's interpreter, else the one a user made for the installed
// service ($XDG_DATA_HOME/zelmar-service/venv, README), else python3.
std::string defaultPython() {
  if (isFile(ZELMAR_SPEECH_PYTHON)) return ZELMAR_SPEECH_PYTHON;
  std::string data = envOr("XDG_DATA_HOME", "");
  // Without HOME the path begins with /nonexistent, which is not expected to hold a file, so the
  // choice falls to plain python3.
  if (data.empty()) data = envOr("HOME", "/nonexistent") + "/.local/share";
  std::string venv = data + "/zelmar-service/venv/bin/python3";
  return isFile(venv) ? venv : std::string("python3");
}

Result<std::unique_ptr<service::SpeechEngine>> startEngine(const Flags& f) {
  // This engine runs from its model folder alone; the python, worker and cache settings are used
  // only for whisper.
  if (f.engine == "pocketsphinx") {
    Result<std::unique_ptr<service::Recognizer>> r =
        service::Recognizer::Load(service::RecognizerModel::InFolder(modelName(f)));
    if (!r) return Fail(r.error());
    return std::unique_ptr<service::SpeechEngine>(std::move(*r));
  }
  service::WhisperOptions o;
  // A flag wins over the environment variable, which wins over the default. The default is worked
  // out even when the variable is set, because it is an argument of envOr.
  o.Python = !f.python.empty() ? f.python : envOr("ZELMAR_SPEECH_PYTHON", defaultPython());
  o.Worker = !f.worker.empty() ? f.worker : envOr("ZELMAR_SPEECH_WORKER", defaultWorker());
  o.Model = modelName(f);
  o.CacheDir = cacheFolder(f);
  Result<std::unique_ptr<service::WhisperEngine>> w = service::WhisperEngine::Start(o);
  if (!w) return Fail(w.error());
  return std::unique_ptr<service::SpeechEngine>(std::move(*w));
}

// Runs the service until a stop signal. The order matters: addresses are parsed before the users
// file is touched, signals are blocked before threads start, and the engine is ready before the
// server that uses it.
int serve(const Flags& f) {
  logging::New();
  std::optional<std::pair<std::string, uint16_t>> listen = hostPort(f.listen);
  if (!listen) return usage("--listen needs HOST:PORT");
  std::optional<std::pair<std::string, uint16_t>> tlsListen;
  // Assigns inside the condition. Without the flag tlsListen stays empty, and that is what later
  // decides whether the release host starts.
  if (!f.tlsListen.empty() && !(tlsListen = hostPort(f.tlsListen))) {
    return usage("--tls-listen needs HOST:PORT");
  }
  Result<service::UserStore> users = loadOrCreateUsers(f);
  if (!users) {
    logging::Error("service: users file unusable", {{"error", users.error()}});
    return 1;
  }
  // Only a warning, so the service still starts with an empty store.
  if (users->Empty()) logging::Warn("service: the users file holds no user", {{"path", f.users}});

  // The threads started below inherit this mask, so only sigwait sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A signal that arrives while the engine is loading stays pending and is taken by sigwait once
  // startup is done.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Result<std::unique_ptr<service::SpeechEngine>> speech = startEngine(f);
  if (!speech) {
    logging::Error("service: speech model unusable", {{"error", speech.error()}});
    std::cerr << "zelmar-service: " << speech.error().Message() << "\n";
    return 1;
  }
  service::ServerOptions options;
  options.Host = listen->first;
  options.Port = listen->second;
  options.Users = std::move(*users);
  // A borrowed pointer: `speech` keeps ownership. It is declared before `server`, so it is
  // destroyed after it and the engine outlives its user.
  options.Speech = speech->get();
  options.UpdatesDir = f.updates;
  options.ReleasesDir = f.releases;
  options.TokenLifetime = std::chrono::hours(f.tokenHours);
  Result<std::unique_ptr<service::Server>> server = service::Server::Start(std::move(options));
  if (!server) {
    logging::Error("service: cannot start", {{"error", server.error()}});
    return 1;
  }
  // Asks the server for its port instead of repeating the flag, which would tell nothing if it
  // were 0, the request for any free port.
  logging::Info("service: listening", {{"host", listen->first},
                                       {"port", static_cast<int>((*server)->Port())},
                                       {"users", f.users},
                                       {"engine", f.engine},
                                       {"model", modelName(f)},
                                       {"updates", f.updates},
                                       {"releases", f.releases}});
  std::unique_ptr<service::ReleaseHost> releaseHost;
  if (tlsListen) {
    Result<std::unique_ptr<service::ReleaseHost>> host =
        service::ReleaseHost::Start({.Host = tlsListen->first,
                                     .Port = tlsListen->second,
                                     .Dir = f.releases,
                                     .CertFile = f.tlsCert,
                                     .KeyFile = f.tlsKey});
    if (!host) {
      // The main server is already running at this point, so it is stopped before the error
      // return.
      logging::Error("service: cannot start the release host", {{"error", host.error()}});
      (*server)->Stop();
      return 1;
    }
    releaseHost = std::move(*host);
    logging::Info("service: serving releases over HTTPS",
                  {{"host", tlsListen->first}, {"port", static_cast<int>(releaseHost->Port())}});
  }
  int signal = 0;
  // Blocks the main thread until SIGINT or SIGTERM; sigwait needs both blocked, as was done above.
  sigwait(&stopSignals, &signal);
  logging::Info("service: stopping", {{"signal", signal}});
  // Stops in the reverse of the starting order. The pointer is null when no --tls-listen was
  // given.
  if (releaseHost) releaseHost->Stop();
  (*server)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before parseFlags, which would refuse it for lacking --users. It counts only as the
  // sole argument.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << ZELMAR_SERVICE_VERSION << "\n";
    return 0;
  }
  std::string problem;
  std::optional<Flags> flags = parseFlags(argc, argv, problem);
  // Flags are judged before the command, so an unknown command without --users is reported as the
  // missing flag.
  if (!flags) return usage(problem);
  if (flags->command == "serve") return serve(*flags);
  if (flags->command == "adduser") return addUser(*flags);
  return usage("unknown command " + flags->command);
}
