#pragma once

// The rounds of the XML benchmarks: pugixml alone parsing a document and printing it as the
// framework's printing lays it out (the anchor), and the framework's three roads through a tree
// of class T. Each returns the printed size, or 0 when the document does not parse.

#include <wx/mstream.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <pugixml.hpp>
#include <string>

struct CountingWriter : pugi::xml_writer {
  void write(const void*, size_t size) override { bytes += size; }
  size_t bytes = 0;
};

// The printed size, or 0 when the document does not parse.
inline size_t pugixml_round(const std::string& doc) {
  pugi::xml_document parsed;
  if (!parsed.load_buffer(doc.data(), doc.size())) return 0;
  CountingWriter writer;
  parsed.save(writer, "  ", pugi::format_default, pugi::encoding_utf8);
  return writer.bytes;
}

// Byte stream in, byte stream out.
template <class T>
size_t framework_stream_round(const std::string& doc) {
  T config;
  wxMemoryInputStream in(doc.data(), doc.size());
  if (!config.FromXML(in, nullptr)) return 0;
  wxCountingOutputStream out;
  config.ToXML(out, 0, false);
  return static_cast<size_t>(out.GetLength());
}

// UTF-8 bytes in and out, as set_config uses it.
template <class T>
size_t framework_bytes_round(const std::string& doc) {
  T config;
  if (!config.FromXML(doc.data(), doc.size(), nullptr)) return 0;
  return config.toUTF8(false).size();
}

// Wide text in and out; the returned size counts characters.
template <class T>
size_t framework_string_round(const wxString& text) {
  T config;
  if (!config.FromXML(text, nullptr)) return 0;
  return config.toString(false).length();
}
