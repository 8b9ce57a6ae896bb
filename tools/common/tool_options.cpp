#include "tool_options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifndef QVSP_VERSION
#error "QVSP_VERSION comes from the project's version in CMake"
#endif

namespace tool {

namespace {

constexpr size_t kWidth = 79;
constexpr size_t kColumn = 24;  // where an option's help starts

const Option kHelp = {"help", nullptr, "print this help and exit"};
const Option kVersion = {"version", nullptr, "print the version and exit"};

std::vector<Option> all_options(const Program& program) {
  std::vector<Option> options = program.options;
  options.push_back(kHelp);
  options.push_back(kVersion);
  return options;
}

// "-", a negative number and anything not starting with "-" are operands.
bool is_operand(const char* arg) {
  if (arg[0] != '-' || arg[1] == '\0') return true;
  const unsigned char next = static_cast<unsigned char>(arg[1]);
  return std::isdigit(next) || (next == '.' && std::isdigit(static_cast<unsigned char>(arg[2])));
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

}  // namespace

const char* version() { return QVSP_VERSION; }

void print_wrapped(FILE* out, const std::string& lead, const std::string& text, size_t indent) {
  std::string line = lead;
  size_t start = 0;
  bool first_word = true;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!first_word && line.size() + 1 + word.size() > kWidth) {
      std::fprintf(out, "%s\n", line.c_str());
      line = std::string(indent, ' ');
      first_word = true;
    }
    if (!first_word) line += ' ';
    line += word;
    first_word = false;
  }
  std::fprintf(out, "%s\n", line.c_str());
}

// Paragraphs (separated by an empty line), each after an empty line: wrapped, or as they stand
// when a line of it is indented (a sample line, a table).
void print_paragraphs(FILE* out, const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string paragraph = text.substr(start, end - start);
    start = end + 2;
    if (paragraph.empty()) continue;
    if (paragraph[0] == ' ' || paragraph.find("\n ") != std::string::npos) {
      std::fprintf(out, "\n%s\n", paragraph.c_str());
      continue;
    }
    std::string joined = paragraph;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    std::fprintf(out, "\n");
    print_wrapped(out, "", joined, 0);
  }
}

void print_help(const Program& program, FILE* out) {
  const std::string lead = std::string("usage: ") + program.name + " ";
  for (size_t i = 0; i < program.synopsis.size(); ++i) {
    std::string line = i == 0 ? lead : std::string(7, ' ') + program.name + " ";
    // Broken only between the bracketed groups, never inside one.
    const std::string& text = program.synopsis[i];
    size_t start = 0, depth = 0;
    bool first_word = true;
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && text[at] == '[') ++depth;
      if (at < text.size() && text[at] == ']' && depth > 0) --depth;
      if (at < text.size() && (text[at] != ' ' || depth > 0)) continue;
      const std::string word = text.substr(start, at - start);
      start = at + 1;
      if (word.empty()) continue;
      if (!first_word && line.size() + 1 + word.size() > kWidth) {
        std::fprintf(out, "%s\n", line.c_str());
        line = std::string(lead.size() + 2, ' ');
        first_word = true;
      }
      line += (first_word ? "" : " ") + word;
      first_word = false;
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
  print_paragraphs(out, program.about);
  std::fprintf(out, "\nOptions:\n");
  for (const Option& option : all_options(program)) {
    std::string head = std::string("  --") + option.name;
    if (option.arg) head += std::string(" ") + option.arg;
    if (head.size() + 2 > kColumn) {
      std::fprintf(out, "%s\n", head.c_str());
      print_wrapped(out, std::string(kColumn, ' '), option.help, kColumn);
    } else {
      print_wrapped(out, head + std::string(kColumn - head.size(), ' '), option.help, kColumn);
    }
  }
  print_paragraphs(out, program.epilog);
  if (program.extra) program.extra(out);
}

void print_version(const Program& program, FILE* out) {
  std::fprintf(out, "%s (qvsp) %s\n", program.name, version());
}

void usage_error(const Program& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program.name, message.c_str(), program.name);
  std::exit(2);
}

std::vector<std::string> parse(const Program& program, int argc, char** argv,
                               const Handler& handler, const HelpHook& help) {
  const std::vector<Option> options = all_options(program);
  std::vector<option> longs;
  for (size_t i = 0; i < options.size(); ++i) {
    longs.push_back({options[i].name, options[i].arg ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  std::vector<std::string> operands;
  bool only_operands = false;
  opterr = 0;
  optind = 1;
  while (optind < argc) {
    const char* arg = argv[optind];
    if (only_operands || is_operand(arg)) {
      operands.push_back(arg);
      ++optind;
      if (program.stop_at_operand) only_operands = true;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      only_operands = true;
      ++optind;
      continue;
    }
    int index = -1;
    const int c = getopt_long(argc, argv, "+:h", longs.data(), &index);
    if (c == -1) break;
    if (c == '?') {
      if (optopt >= 256) {
        usage_error(program, std::string("--") + options[static_cast<size_t>(optopt - 256)].name +
                                 " takes no value");
      }
      if (optopt != 0 && std::strncmp(arg, "--", 2) != 0) {
        usage_error(program, std::string("unknown option -") + static_cast<char>(optopt));
      }
      const std::string text = arg;
      usage_error(program, "unknown option " + text.substr(0, text.find('=')));
    }
    if (c == ':') {
      usage_error(program, std::string(arg) + " takes a value");
    }
    const std::string name = c == 'h' ? "help" : options[static_cast<size_t>(c - 256)].name;
    if (name == "help") {
      if (help) {
        help(operands);
      } else {
        print_help(program, stdout);
      }
      std::exit(0);
    }
    if (name == "version") {
      print_version(program, stdout);
      std::exit(0);
    }
    try {
      handler(name, optarg);
    } catch (const BadUsage& error) {
      usage_error(program, error.what());
    }
  }
  for (; optind < argc; ++optind) operands.push_back(argv[optind]);
  return operands;
}

long long integer(const std::string& option, const char* text, long long min, long long max) {
  char* end = nullptr;
  errno = 0;
  const bool digits_first =
      std::isdigit(static_cast<unsigned char>(text[0])) ||
      ((text[0] == '-' || text[0] == '+') && std::isdigit(static_cast<unsigned char>(text[1])));
  const long long value = digits_first ? std::strtoll(text, &end, 10) : 0;
  if (!digits_first || *end != '\0' || errno != 0 || value < min || value > max) {
    throw BadUsage("--" + option + " takes a whole number from " + std::to_string(min) + " to " +
                   std::to_string(max) + ", not " + quoted(text));
  }
  return value;
}

double decimal(const std::string& option, const char* text, double min, double max) {
  char* end = nullptr;
  errno = 0;
  const bool digits_first = std::isdigit(static_cast<unsigned char>(text[0])) ||
                            ((text[0] == '-' || text[0] == '+' || text[0] == '.') &&
                             (std::isdigit(static_cast<unsigned char>(text[1])) || text[1] == '.'));
  const double value = digits_first ? std::strtod(text, &end) : 0;
  if (!digits_first || *end != '\0' || errno != 0 || !std::isfinite(value) || value < min ||
      value > max) {
    char range[64];
    std::snprintf(range, sizeof range, "from %g to %g", min, max);
    throw BadUsage("--" + option + " takes a number " + range + ", not " + quoted(text));
  }
  return value;
}

std::string choice(const std::string& option, const char* text,
                   const std::vector<std::string>& choices) {
  if (std::find(choices.begin(), choices.end(), text) != choices.end()) return text;
  std::string list;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
    list += choices[i];
  }
  throw BadUsage("--" + option + " takes " + list + ", not " + quoted(text));
}

}  // namespace tool
