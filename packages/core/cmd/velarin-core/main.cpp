// velarin-core: parses its flags, opens the store, undoes what a daemon that did not stop
// cleanly left changed, serves the control API and waits for SIGINT, SIGTERM or SIGHUP, after
// which it disconnects and ends.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "control/control.hpp"
#include "journal/journal.hpp"

namespace {

struct Flag {
  const char* name;
  const char* help;
  std::string value;
  std::string def;
};

void usage(const char* prog, const Flag* flags, size_t n) {
  std::fprintf(stderr, "Usage of %s:\n", prog);
  for (size_t i = 0; i < n; ++i) {
    std::fprintf(stderr, "  -%s string\n    \t%s", flags[i].name, flags[i].help);
    if (!flags[i].def.empty()) std::fprintf(stderr, " (default \"%s\")", flags[i].def.c_str());
    std::fprintf(stderr, "\n");
  }
}

// Single-dash flags ("-api x", "-api=x", "--api x"); stops at the first non-flag or "--".
// Returns -1 to go on, else the exit status.
int parseFlags(int argc, char** argv, Flag* flags, size_t n) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      usage(argv[0], flags, n);
      return 2;
    }
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    if (name == "h" || name == "help") {
      usage(argv[0], flags, n);
      return 0;
    }
    Flag* f = nullptr;
    for (size_t k = 0; k < n; ++k)
      if (name == flags[k].name) f = &flags[k];
    if (f == nullptr) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(argv[0], flags, n);
      return 2;
    }
    if (hasValue) {
      f->value = std::string(body.substr(body.find('=') + 1));
    } else if (i + 1 < argc) {
      f->value = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
      usage(argv[0], flags, n);
      return 2;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Flag flags[] = {
      {"api", "local control API listen address", "127.0.0.1:17890", "127.0.0.1:17890"},
      {"config", "path to config.json", "", ""},
  };
  if (int rc = parseFlags(argc, argv, flags, 2); rc >= 0) return rc;

  // Block the termination signals before any thread starts, so only sigwait below sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal that started the daemon went away
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto store = velarin::config::Manager::NewManager(flags[1].value);
  if (!store) {
    std::fprintf(stderr, "config: %s\n", store.error().message.c_str());
    return 1;
  }
  std::shared_ptr<velarin::config::Manager> cfg = std::move(*store);
  if (std::string line = velarin::journal::Recover(velarin::journal::PathFor(cfg->Path())); !line.empty())
    std::fprintf(stderr, "%s\n", line.c_str());
  auto server = velarin::control::Server::New(cfg);
  if (auto r = server->StartHTTP(flags[0].value); !r) {
    std::fprintf(stderr, "api: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("velarin-core listening on http://%s\n", server->ListenAddr().c_str());
  std::printf("config: %s\n", cfg->Path().c_str());
  std::printf("elevated: %s\n", ::geteuid() == 0 ? "true" : "false");
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Further signals stay blocked and pending while Close runs: they are ignored.
  (void)server->Close();
  std::fflush(stdout);
  // Handler threads that outlived Close must not run into static destructors.
  std::_Exit(0);
}
