#pragma once

// Texts of the interactive scans, the quarantine commands and application control: strict UTF-8
// to and from wide text, and the NUL-terminated texts of replies. Pure functions, no I/O; nothing
// reads past the length it is given.
//
// Wide texts hold one code point per wchar_t where wchar_t has 32 bits, and UTF-16 (a surrogate
// pair for a code point above U+FFFF) where it has 16.

#include <wx/string.h>

#include <cstddef>
#include <string>

namespace qvam {

static_assert(sizeof(wchar_t) == 4 || sizeof(wchar_t) == 2, "wide texts are UTF-32 or UTF-16");

// The UTF-8 form of `len` wide characters. False, with `out` cleared, when they hold something
// that is no Unicode scalar value (a surrogate that is not half of a UTF-16 pair, or a value
// above U+10FFFF): such a text has no UTF-8 form.
bool encode_utf8(const wchar_t* text, size_t len, std::string* out);
// encode_utf8, giving an empty text where there is no UTF-8 form.
std::string utf8_of(const std::wstring& text);

// Decodes `len` bytes of strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence). False, with `out` cleared, when the bytes are not valid UTF-8.
bool decode_utf8(const char* data, size_t len, std::wstring* out);
// decode_utf8, giving an empty text for bytes that are not valid UTF-8.
std::wstring wide_of_utf8(const char* data, size_t len);

// The same two roads for wxString, each taking the cheap way of the wxWidgets build (a copy of
// the bytes where wxString holds UTF-8): `len` bytes of strict UTF-8 as text, empty when they are
// not valid; and the UTF-8 of a text, empty when it has no UTF-8 form.
wxString wx_of_utf8(const char* data, size_t len);
std::string utf8_of_wx(const wxString& text);

// Length of the NUL-terminated text at `data`: the bytes before its first NUL, or all `len`
// bytes when there is no NUL within them.
size_t text_length(const char* data, size_t len);

}  // namespace qvam
