#pragma once

// The rounds of the XML benchmarks: pugixml alone parsing a document and printing it as the
// framework's printing lays it out (the anchor), and the framework's three roads through a tree
// of class T. Each returns the printed size, or 0 when the document does not parse.

#include <benchmark/benchmark.h>
#include <wx/mstream.h>
#include <wx/stream.h>
#include <wx/string.h>

#include <cstdio>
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

// Whether a tree of class T prints `doc` back as it is (the rounds compare sizes only).
template <class T>
bool prints_back(const std::string& doc) {
  T config;
  wxMemoryInputStream in(doc.data(), doc.size());
  wxMemoryOutputStream out;
  if (!config.FromXML(in, nullptr) || !config.ToXML(out, 0, false)) return false;
  std::string printed(static_cast<size_t>(out.GetLength()), '\0');
  out.CopyTo(printed.data(), printed.size());
  if (printed == doc) return true;
  std::fprintf(stderr, "the framework's printing differs from the document\n");
  return false;
}

// Registers the four rounds over the document that `doc` returns (its own printing), with trees
// of class T: BM_pugixml, BM_framework_stream, BM_framework_bytes and BM_framework_string (its
// wide text made once, before it is measured).
template <class T>
void register_xml_rounds(const std::string& (*doc)()) {
  auto add = [doc](const char* name, size_t (*round)(const std::string&, const wxString&)) {
    benchmark::RegisterBenchmark(
        name,
        [doc, round](benchmark::State& state) {
          const std::string& bytes = doc();
          static const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
          for (auto _ : state) {
            if (round(bytes, text) == 0)
              state.SkipWithError("no parse, or a printing of another size");
          }
          state.SetBytesProcessed(state.iterations() * bytes.size());
        })
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  };
  add("BM_pugixml", [](const std::string& bytes, const wxString&) { return pugixml_round(bytes); });
  add("BM_framework_stream", [](const std::string& bytes, const wxString&) {
    return framework_stream_round<T>(bytes) == bytes.size() ? bytes.size() : 0;
  });
  add("BM_framework_bytes", [](const std::string& bytes, const wxString&) {
    return framework_bytes_round<T>(bytes) == bytes.size() ? bytes.size() : 0;
  });
  add("BM_framework_string", [](const std::string&, const wxString& text) {
    return framework_string_round<T>(text) == text.length() ? text.length() : 0;
  });
}
