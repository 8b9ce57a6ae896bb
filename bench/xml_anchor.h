#pragma once

// The anchor of the XML benchmarks: pugixml alone parsing a document and printing it, as the
// framework's printing lays it out, into a writer that only counts.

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
