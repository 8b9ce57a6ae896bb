// qvamctl: sends the plug-in's commands to the daemon from the command line.
//   qvamctl [--trace] [--mode N] COMMAND [ARG...]

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ctl.h"
#include "qvacore/trace.h"
#include "qvam/amInterface.h"

namespace ctl {

namespace {

std::map<std::string, Command>& table() {
  static std::map<std::string, Command> commands;
  return commands;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: qvamctl [--trace] [--mode N] COMMAND [ARG...]\n"
               "       qvamctl COMMAND --help\n"
               "\n"
               "  --trace    write the plug-in's \"AM\" trace records to standard error\n"
               "  --mode N   set the scan mode first (0 disabled, 1 with, 2 without cloud scan);\n"
               "             commands guarded by the scan mode are skipped while it is 0\n"
               "\n"
               "Exit status: 0 when the command succeeded, 1 when it failed, 2 on a usage error.\n"
               "\nCommands:\n");
  for (const auto& entry : table()) {
    std::fprintf(out, "  %-28s %s\n", (entry.first + " " + entry.second.usage).c_str(),
                 entry.second.help);
  }
}

}  // namespace

bool register_command(const Command& command) {
  table()[command.name] = command;
  return true;
}

int print_status(int status) {
  std::printf("status %d\n", status);
  return status == 0 ? 0 : 1;
}

int print_flag(bool flag) {
  std::printf("%s\n", flag ? "true" : "false");
  return flag ? 0 : 1;
}

int print_text(const std::string& text) {
  if (text.empty()) {
    std::printf("(empty)\n");
    return 1;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::printf("\n");
  return 0;
}

const char* arg_or_null(const Args& args, size_t i) {
  if (i >= args.size() || args[i] == "-") return nullptr;
  return args[i].c_str();
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  int i = 1;
  bool mode_given = false;
  int mode = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (opt == "--trace") {
      QvaCore::SetTraceComponents(L"AM");
    } else if (opt == "--mode" && i + 1 < argc) {
      char* end = nullptr;
      mode = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (*end != '\0') {
        std::fprintf(stderr, "qvamctl: --mode takes a number, not %s\n", argv[i]);
        return 2;
      }
      mode_given = true;
    } else if (opt == "--help" || opt == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "qvamctl: unknown option %s (try --help)\n", opt.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  const std::string name = argv[i++];
  auto it = table().find(name);
  if (it == table().end()) {
    std::string nearest;
    size_t best = 4;
    for (const auto& entry : table()) {
      size_t d = edit_distance(name, entry.first);
      if (entry.first.find(name) != std::string::npos) d = std::min<size_t>(d, 1);
      if (d < best) {
        best = d;
        nearest = entry.first;
      }
    }
    std::fprintf(stderr, "qvamctl: unknown command %s%s%s%s\n", name.c_str(),
                 nearest.empty() ? "" : " (did you mean ", nearest.c_str(),
                 nearest.empty() ? "" : "?)");
    return 2;
  }
  const Command& command = it->second;
  Args args(argv + i, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("usage: qvamctl %s %s\n  %s\n", command.name, command.usage, command.help);
    return 0;
  }
  if (static_cast<int>(args.size()) < command.min_args ||
      static_cast<int>(args.size()) > command.max_args) {
    std::fprintf(stderr, "qvamctl: usage: qvamctl %s %s\n", command.name, command.usage);
    return 2;
  }
  if (mode_given) qvam_set_scanmode(mode);
  return command.run(args);
}

}  // namespace ctl

int main(int argc, char** argv) { return ctl::main(argc, argv); }
