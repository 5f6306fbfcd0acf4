#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A pull reader over XML text held in memory: start tags, end tags, text and CDATA, one
// pass, nothing built but the stack of open elements. Comments, processing
// instructions and the document type declaration are passed over; the XML declaration is
// checked. Events point into the input, which must outlive the reader.
namespace vexmoor::reports::xml {

enum class EventKind : unsigned char { Start, End, Text, CData, Eof };

struct Event {
  EventKind kind = EventKind::Eof;
  // Start, End: the element name as written, prefix included. Text: the raw text, not yet
  // decoded. CData: the section's content.
  std::string_view text;
  // Start: everything between the name and the closing ">" or "/>", not yet parsed.
  std::string_view attributes;
  // Start: the byte offset of `attributes` within the tag, counted from its "<".
  std::size_t attributes_offset = 0;
};

enum class Version : unsigned char { V1_0, V1_1 };

class Reader {
public:
  // A byte-order mark at the very start of text is skipped.
  explicit Reader(std::string_view text);

  // The next event. An element written empty ("<a/>") gives a Start and then an End. After
  // Eof, Eof again. Fails on markup that isn't well-formed, on an end tag that doesn't close
  // the open element and on a bad namespace declaration; nothing after an error is defined.
  util::Result<Event> next();

  // Passes over the rest of the element whose Start next() just returned, with everything
  // inside, up to and including its end tag. The content is checked for well-formedness but
  // not interpreted. Returns false when the input ends first.
  util::Result<bool> skip_element();

  // Checks a start tag's attributes strictly: each a name, "=" and a quoted value, no name
  // twice. The values are not looked at.
  util::Result<void> check_attributes(const Event& start) const;

  // Whether start carries the XML Schema instance `nil` attribute with the value "true" or
  // "1", under a prefix bound to that namespace where the element stands. Only meaningful
  // right after next() returned start.
  bool is_nil(const Event& start) const;

  // Appends a Text's or CData's content: line ends normalised for the declared version and,
  // for Text, references replaced. Fails on an unknown entity or a bad character reference.
  util::Result<void> append_text(const Event& piece, std::string& out) const;
  // The checks of append_text without the copy.
  util::Result<void> check_text(const Event& piece) const;

private:
  struct Binding {
    std::string_view prefix;
    std::size_t depth; // the element that declares it
    bool instance;     // bound to the XML Schema instance namespace
  };

  // The End of the element written empty whose Start came last.
  Event close_empty_element();
  util::Result<Event> read_start_tag();
  util::Result<Event> read_end_tag();
  util::Result<Event> read_cdata();
  // A comment or the document type declaration; anything else after "<!" is an error.
  util::Result<void> skip_markup_declaration();
  util::Result<void> skip_comment();
  util::Result<void> skip_doctype();
  // A processing instruction; the XML declaration is checked and its version kept.
  util::Result<void> skip_processing_instruction();
  util::Result<void> check_declaration(std::string_view content, std::size_t content_offset);
  util::Result<void> declare_namespaces(std::string_view attributes);
  void push_open(std::size_t name_offset, std::size_t name_size);
  void pop_open();
  std::string_view open_name();

  std::string_view m_text;
  std::size_t m_pos = 0;
  // The open elements, outermost first, each as the distance in the text from its parent's
  // name to its own (the outermost's from the text's start), in groups of 7 bits, highest
  // first, the high bit set on a distance's first byte alone. Most take a byte, and any size
  // of text fits: a 7 MB document nested a million deep peaks at 1.6 MB of heap, against
  // 12.6 MB with one size_t a level, in the same time (BM_SkipDeepNesting, bench/dmarc_bench).
  std::vector<unsigned char> m_open;
  std::size_t m_open_name = 0; // where the innermost open element's name starts
  // Its size, or npos until it is read again: known from the start tag until a child closes.
  std::size_t m_open_name_size = std::string_view::npos;
  std::size_t m_depth = 0; // how many elements are open
  std::vector<Binding> m_bindings;
  bool m_pending_end = false;
  bool m_root_seen = false;
  Version m_version = Version::V1_0;
};

} // namespace vexmoor::reports::xml
