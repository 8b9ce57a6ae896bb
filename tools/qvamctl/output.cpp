// qvamctl's output (text lines or one JSON object per command) and its argument parsing.

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ctl.h"
#include "progress.h"
#include "qvam/utf8.h"

namespace ctl {

namespace {

bool json_mode = false;
// Only the pointer is kept, so the string given to set_command_name must stay alive for as long as
// fail or command_name may use it.
const char* running_command = "";
cJSON* record = nullptr;  // JSON mode: the object of the record being gathered

// The text as a JSON string literal. cJSON's own strings end at the first NUL byte and take
// bytes as they come; reply texts may hold both NULs and bytes that are not UTF-8.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = qvam::utf8_sequence(
          reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

cJSON* checked(cJSON* item) {
  if (item == nullptr) throw std::bad_alloc();
  return item;
}

// Takes ownership of the item, which ends up in the record or is deleted. Callers pass the result
// of a cJSON_Create call unchecked, because a null from a failed allocation is turned into
// bad_alloc here. The record is created by its first field, so a null record means nothing has
// been gathered yet.
void add(const Name& name, cJSON* item) {
  checked(item);
  if (record == nullptr) record = cJSON_CreateObject();
  if (record == nullptr) {
    cJSON_Delete(item);
    throw std::bad_alloc();
  }
  // A repeated name replaces the earlier value, so the JSON object holds one entry per name. In
  // text mode both lines appear, as they are written at once.
  if (cJSON_GetObjectItemCaseSensitive(record, name.json) != nullptr) {
    cJSON_ReplaceItemInObjectCaseSensitive(record, name.json, item);
  } else {
    cJSON_AddItemToObject(record, name.json, item);
  }
}

void write_line(const std::string& line) { tool::progress_write(stdout, line + '\n'); }

void text_field(const Name& name, const std::string& value) {
  write_line(std::string(name.text) + ' ' + value);
}

}  // namespace

void set_json(bool on) { json_mode = on; }
bool json() { return json_mode; }

void set_command_name(const char* name) { running_command = name; }
const char* command_name() { return running_command; }

void field(const Name& name, const std::string& value) {
  if (json_mode) {
    add(name, cJSON_CreateRaw(json_string(value).c_str()));
  } else {
    text_field(name, value);
  }
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and outranks the conversion to std::string.
void field(const Name& name, const char* value) { field(name, std::string(value)); }
void field(const Name& name, const wxString& value) { field(name, utf8(value)); }
void field(const Name& name, const std::wstring& value) { field(name, utf8(value)); }

void field(const Name& name, bool value) {
  if (json_mode) {
    add(name, cJSON_CreateBool(value));
  } else {
    text_field(name, value ? "1" : "0");
  }
}

// Text mode repeats the name on one line per item, so an empty list prints nothing. JSON mode
// still records an empty array.
void field(const Name& name, const std::vector<std::string>& values) {
  if (!json_mode) {
    for (const std::string& item : values) text_field(name, item);
    return;
  }
  cJSON* array = checked(cJSON_CreateArray());
  for (const std::string& item : values) {
    cJSON* element = cJSON_CreateRaw(json_string(item).c_str());
    if (element == nullptr) {
      // The array is not yet part of the record, so discard_record could not free it.
      cJSON_Delete(array);
      throw std::bad_alloc();
    }
    cJSON_AddItemToArray(array, element);
  }
  add(name, array);
}

// Integers go out as raw digits: a cJSON number is a double and would round 64-bit values.
void field_signed(const Name& name, long long value) {
  const std::string digits = std::to_string(value);
  if (json_mode) {
    add(name, cJSON_CreateRaw(digits.c_str()));
  } else {
    text_field(name, digits);
  }
}

void field_unsigned(const Name& name, unsigned long long value) {
  const std::string digits = std::to_string(value);
  if (json_mode) {
    add(name, cJSON_CreateRaw(digits.c_str()));
  } else {
    text_field(name, digits);
  }
}

void field_null(const Name& name, const char* text) {
  if (json_mode) {
    add(name, cJSON_CreateNull());
  } else {
    text_field(name, text);
  }
}

// Text mode prints the bare value without its name; the name serves only as the JSON key.
void value(const char* name, const std::string& text) {
  if (json_mode) {
    field(name, text);
  } else {
    write_line(text);
  }
}

void value(const char* name, long long number) {
  if (json_mode) {
    field_signed(name, number);
  } else {
    write_line(std::to_string(number));
  }
}

// JSON fields stay in memory until this call prints them as one line. Text fields have already
// been written, so there it only flushes. With no record gathered, JSON mode prints no line.
void end_record() {
  if (json_mode && record != nullptr) {
    char* printed = cJSON_PrintUnformatted(record);
    cJSON_Delete(record);
    // Cleared before anything can throw, so that a later add or discard_record never meets the
    // deleted object.
    record = nullptr;
    if (printed == nullptr) throw std::bad_alloc();
    write_line(printed);
    cJSON_free(printed);
  }
  std::fflush(stdout);
}

// Drops gathered JSON fields unprinted; text lines already written cannot be taken back. With no
// record it does nothing, as cJSON_Delete accepts null.
void discard_record() {
  cJSON_Delete(record);
  record = nullptr;
}

int print_status(int status) {
  field("status", status);
  return status == 0 ? 0 : 1;
}

// The flag also decides the return value: true gives 0 and false gives 1, as with a shell test.
int print_flag(bool flag, const char* name) {
  if (json_mode) {
    field(name, flag);
  } else {
    write_line(flag ? "true" : "false");
  }
  return flag ? 0 : 1;
}

// Empty text returns 1. The "(empty)" marker is for text mode only; JSON gets the real empty
// string.
int print_text(const std::string& text, const char* name) {
  value(name, text.empty() && !json_mode ? std::string("(empty)") : text);
  return text.empty() ? 1 : 0;
}
int print_text(const wxString& text, const char* name) { return print_text(utf8(text), name); }
int print_text(const std::wstring& text, const char* name) { return print_text(utf8(text), name); }

int print_nothing() {
  // An empty record makes end_record print {} instead of no line at all. Fields already gathered
  // are left alone.
  if (json_mode && record == nullptr) record = checked(cJSON_CreateObject());
  return 0;
}

int fail(const std::string& message) {
  tool::progress_write(stderr, std::string("qvamctl: ") + running_command + ": " + message + '\n');
  return 1;
}

// ---- Arguments ----

namespace {

const std::string& argument(const Args& args, size_t i, const char* what) {
  if (i >= args.size()) throw UsageError(std::string(what) + " is missing");
  return args[i];
}

}  // namespace

bool flag_arg(const Args& args, size_t i, const char* what) {
  const std::string& arg = argument(args, i, what);
  if (arg == "1" || arg == "true") return true;
  if (arg == "0" || arg == "false") return false;
  throw UsageError(std::string(what) + " takes 0 or 1, not \"" + arg + "\"");
}

unsigned long long unsigned_arg(const Args& args, size_t i, const char* what,
                                unsigned long long max) {
  const std::string& arg = argument(args, i, what);
  const bool hex = arg.size() > 2 && arg[0] == '0' && (arg[1] == 'x' || arg[1] == 'X');
  const char* digits = arg.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(digits, &end, hex ? 16 : 10);
  const bool is_digit = *digits >= '0' && *digits <= '9';
  const bool is_hex_digit =
      is_digit || (*digits >= 'a' && *digits <= 'f') || (*digits >= 'A' && *digits <= 'F');
  // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit. The end check refuses "12k", and errno catches
  // overflow even when max is the largest value the type holds. Base 10 is explicit, so "010" is
  // ten.
  if (!(hex ? is_hex_digit : is_digit) || *end != '\0' || errno != 0 || value > max) {
    throw UsageError(std::string(what) + " takes a number from 0 to " + std::to_string(max) +
                     ", not \"" + arg + "\"");
  }
  return value;
}

long long signed_arg(const Args& args, size_t i, const char* what, long long min, long long max) {
  const std::string& arg = argument(args, i, what);
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(arg.c_str(), &end, 10);
  // Steps over one minus sign so that a digit must follow: "-5" passes, while "+5", " 5" and an
  // empty argument are refused.
  const char* first = arg.c_str() + (arg[0] == '-' ? 1 : 0);
  if (!(*first >= '0' && *first <= '9') || *end != '\0' || errno != 0 || value < min ||
      value > max) {
    throw UsageError(std::string(what) + " takes a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + arg + "\"");
  }
  return value;
}

wxString utf8_arg(const Args& args, size_t i, const char* what) {
  const std::string& arg = argument(args, i, what);
  // Strictly: wxString::FromUTF8 alone takes overlong forms, surrogates and values above U+10FFFF.
  if (!qvam::is_utf8(arg.data(), arg.size()))
    throw UsageError(std::string(what) + " is not UTF-8 text");
  return wxString::FromUTF8Unchecked(arg.data(), arg.size());
}

// A missing argument is no error here: it gives null, as "-" does. Otherwise the pointer refers
// into args and is valid only while that string is unchanged.
const char* arg_or_null(const Args& args, size_t i) {
  if (i >= args.size() || args[i] == "-") return nullptr;
  return args[i].c_str();
}

std::string file_arg(const Args& args, size_t i) {
  const std::string& path = argument(args, i, "FILE");
  FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw Failure("cannot read " + path + ": " + std::strerror(errno));
  std::string contents;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) contents.append(buffer, n);
  const bool failed = std::ferror(in) != 0;
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  if (in != stdin) std::fclose(in);
  if (failed) throw Failure("cannot read " + path + ": " + std::strerror(error));
  return contents;
}

std::string utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();  // points into `text`, which outlives it
  return std::string(bytes.data(), bytes.length());
}

std::string utf8(const std::wstring& text) { return utf8(wxString(text)); }

}  // namespace ctl
