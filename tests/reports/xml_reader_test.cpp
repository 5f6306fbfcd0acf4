/*
 * Tests the XML reader by turning its events into short token strings or error messages and
 * comparing those with expected values. The helpers drain, first_text, attribute_check and
 * nil_of_last each build their own Reader on the given text and call next in a loop until end of
 * input or the first error. Some use the event they stop on to call append_text, check_attributes
 * or is_nil. The tests cover well-formedness errors, text decoding by declared version, attribute
 * and namespace checks, the nil marker, skipping deep elements and matching end tags far from
 * their start tags.
 */
#include "reports/xml_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vexmoor::reports::xml {
namespace {

// The events up to end of input, one token each ("S:name", "E:name", "T:raw", "C:content"),
// or "error: " and the message of the first failure.
std::string drain(std::string_view text) {
  Reader reader(text);
  std::string out;
  for (;;) {
    auto event = reader.next();
    if (!event) return "error: " + event.error().message();
    // A blank separates tokens, so the first token has no leading blank.
    if (!out.empty()) out += ' ';
    switch (event->kind) {
    case EventKind::Start: out += "S:"; break;
    case EventKind::End: out += "E:"; break;
    case EventKind::Text: out += "T:"; break;
    case EventKind::CData: out += "C:"; break;
    // Eof adds no text of its own and ends the string, so each drained result ends in "EOF".
    case EventKind::Eof: out += "EOF"; return out;
    }
    // For Text this is the raw, undecoded text, so entities and line ends show here as they appear
    // in the input.
    out += event->text;
  }
}

// The decoded content of the first Text or CData of text, or the error.
std::string first_text(std::string_view text) {
  Reader reader(text);
  for (;;) {
    auto event = reader.next();
    if (!event) return "error: " + event.error().message();
    if (event->kind == EventKind::Eof) return "no text";
    // Start and End events are passed over, so only character content is decoded.
    if (event->kind != EventKind::Text && event->kind != EventKind::CData) continue;
    std::string out;
    // Decoding happens here and not in next, so a bad entity reference is reported from
    // append_text even though next accepted the Text event.
    if (auto appended = reader.append_text(*event, out); !appended)
      return "error: " + appended.error().message();
    return out;
  }
}

TEST(XmlReaderTest, DeliversTagsTextAndCDataAndPassesOverTheRest) {
  // The byte prefix, the declaration, the DOCTYPE whose entity value holds `]>`, the comment with
  // `--` inside and the processing instruction produce no events. The quoted `>` in `x='>'` does
  // not end the tag. Only the newline after the declaration comes out as text.
  EXPECT_EQ(drain("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"]>\">]>"
                  "<a x='>'><b/>t<![CDATA[<c>]]><!-- -- --><?pi ?>u</a  >"),
            "T:\n S:a S:b E:b T:t C:<c> T:u E:a EOF");
  // Nothing after an error-free end of the root is the reader's business: it goes on.
  EXPECT_EQ(drain("<a></a>tail<b/>"), "S:a E:a T:tail S:b E:b EOF");
}

// These cases cover unterminated constructs, mismatched or unmatched end tags, and bad
// declarations. `<!-->` counts as unclosed because its `--` is read as the comment opener. `</A>`
// fails because names are compared with case. Attribute positions count from the tag's `<`: in
// `<?xml version=1.0?>` the `1` is at index 14.
TEST(XmlReaderTest, RefusesMarkupThatIsNotWellFormed) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<a", "syntax error: tag not closed: `>` not found before end of input"},
      {"<a b='1'", "syntax error: tag not closed: `>` not found before end of input"},
      {"<a b='1>", "syntax error: attribute value not closed: `'` not found before end of input"},
      {"<a b=\"1>", "syntax error: attribute value not closed: `\"` not found before end of input"},
      {"<a></a", "syntax error: tag not closed: `>` not found before end of input"},
      {"<!-- x --", "syntax error: comment not closed: `-->` not found before end of input"},
      {"<!-->", "syntax error: comment not closed: `-->` not found before end of input"},
      {"<![CDATA[x]]", "syntax error: CDATA not closed: `]]>` not found before end of input"},
      {"<?pi x", "syntax error: processing instruction not closed: `?>` not found before end "
                 "of input"},
      {"<?xml version='1.0'",
       "syntax error: XML declaration not closed: `?>` not found before end of input"},
      {"<!DOCTYPE a [ <!ENTITY x '>'>",
       "syntax error: DOCTYPE not closed: `>` not found before end of input"},
      {"<!DOCTYPE>",
       "ill-formed document: `<!DOCTYPE>` declaration does not contain a name of a document "
       "type"},
      {"<!ELEMENT a>", "syntax error: unknown or missed symbol in markup"},
      {"<>", "syntax error: unknown or missed symbol in markup"},
      {"<a></b>", "ill-formed document: expected `</a>`, but `</b>` was found"},
      {"<a><b></a>", "ill-formed document: expected `</b>`, but `</a>` was found"},
      {"<a></A>", "ill-formed document: expected `</a>`, but `</A>` was found"},
      {"</a>", "ill-formed document: close tag `</a>` does not match any open tag"},
      {"<?xml?>", "ill-formed document: an XML declaration does not contain `version` attribute"},
      {"<?xml encoding='UTF-8' version='1.0'?>",
       "ill-formed document: an XML declaration must start with `version` attribute, but in "
       "starts with `encoding`"},
      {"<?xml version='1.2'?>",
       "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
      {"<?xml version=' 1.0'?>",
       "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
      {"<?xml version=1.0?>",
       "error while parsing attribute: position 14: attribute value must be enclosed in `\"` "
       "or `'`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // drain itself adds the "error: " prefix.
    EXPECT_EQ(drain(c.text), "error: " + std::string(c.want));
  }
}

TEST(XmlReaderTest, AcceptsDeclarationVariantsAndEndTagBlanks) {
  // Only the version is checked strictly: an unknown encoding and a trailing bare word are
  // accepted.
  EXPECT_EQ(drain("<?xml version=\"1.1\" encoding=\"whatever\" junk?><a/>"), "S:a E:a EOF");
  EXPECT_EQ(drain("<?xml version='1.0'?><a></a \t\r\n>"), "S:a E:a EOF");
  // Not the declaration: another target that starts with the same letters.
  EXPECT_EQ(drain("<?xml-stylesheet href='x'?><a/>"), "S:a E:a EOF");
}

// The cases cover predefined entities, decimal and hex references up to the highest code point,
// and line ends. CR LF and a lone CR become LF, while &#13; stays a CR. Under the default version
// the multibyte line-end sequences are kept as they are. Under 1.1 they also become LF, and a CR
// followed by one becomes a single LF. CDATA keeps entities as written but still has its line ends
// normalized.
TEST(XmlReaderTest, DecodesTextByTheDeclaredVersion) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<a> a &lt;&gt;&amp;&apos;&quot; </a>", " a <>&'\" "},
      {"<a>&#65;&#x42;&#x10FFFF;&#233;</a>", "AB\xF4\x8F\xBF\xBF\xC3\xA9"},
      {"<a>1\r\n2\r3\n</a>", "1\n2\n3\n"},
      {"<a>&#13;&#10;</a>", "\r\n"}, // references are not line ends
      {"<a>1\xC2\x85"
       "2\xE2\x80\xA8"
       "3\r\xC2\x85</a>",
       "1\xC2\x85"
       "2\xE2\x80\xA8"
       "3\n\xC2\x85"},
      {"<?xml version='1.1'?><a>1\xC2\x85"
       "2\xE2\x80\xA8"
       "3\r\xC2\x85"
       "4</a>",
       "1\n2\n3\n4"},
      {"<a><![CDATA[&amp;\r\n<b>]]></a>", "&amp;\n<b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_text(c.text), c.want);
  }
}

// A character reference fails if it is empty, holds non-digits, uses an uppercase `X`, or names
// zero, a surrogate, a value past the highest code point or one too large for any integer. An
// entity declared in the DOCTYPE is still unknown.
TEST(XmlReaderTest, RefusesUnknownEntitiesAndBadCharacterReferences) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<a>&nbsp;</a>", "at 0..4: unrecognized entity `nbsp`"},
      {"<a>&;</a>", "at 0..0: unrecognized entity ``"},
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "at 0..1: unrecognized entity `e`"},
      {"<a>a & b</a>", "ill-formed document: entity or character reference not closed: `;` not "
                       "found before end of input"},
      {"<a>&#;</a>", "invalid character reference: `#` holds no number"},
      {"<a>&#x;</a>", "invalid character reference: `#x` holds no number"},
      {"<a>&#12a;</a>", "invalid character reference: `#12a` is not a number"},
      {"<a>&#X41;</a>", "invalid character reference: `#X41` is not a number"},
      {"<a>&#0;</a>", "invalid character reference: `#0` names no valid character"},
      {"<a>&#xD800;</a>", "invalid character reference: `#xD800` names no valid character"},
      {"<a>&#x110000;</a>", "invalid character reference: `#x110000` names no valid character"},
      {"<a>&#99999999999999999999;</a>",
       "invalid character reference: `#99999999999999999999` names no valid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(first_text(c.text), "error: " + std::string(c.want));
    // check_text finds the same faults without copying.
    Reader reader(c.text);
    for (;;) {
      auto event = reader.next();
      // next must succeed on each of these inputs, so every error here comes from checking the
      // text.
      ASSERT_TRUE(event);
      if (event->kind != EventKind::Text) continue;
      auto checked = reader.check_text(*event);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.want);
      break;
    }
  }
}

// The result of check_attributes on the first start tag of text.
std::string attribute_check(std::string_view text) {
  // Only the first event is looked at, so each input has to begin with the start tag under test.
  Reader reader(text);
  auto event = reader.next();
  if (!event) return "error: " + event.error().message();
  auto checked = reader.check_attributes(*event);
  return checked ? "ok" : checked.error().message();
}

// The cases show that blanks around `=`, newlines between attributes and a prefixed name sharing a
// local name (`a` and `p:a`) are all accepted. In `<row a='1' b='2' a='3'>` the second `a` is at
// index 17 and the first at 5.
TEST(XmlReaderTest, ChecksAttributesStrictlyOnRequest) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"<row>", "ok"},
      {"<row a='1' b = \"2\"\n c='3'/>", "ok"},
      {"<row a='1' p:a='2'>", "ok"},
      {"<row a='1' b='2' a='3'>",
       "error while parsing attribute: position 17: duplicated attribute, previous declaration "
       "at position 5"},
      {"<row a>", "error while parsing attribute: position 6: attribute key must be directly "
                  "followed by `=` or space"},
      {"<row a b='1'>", "error while parsing attribute: position 7: attribute key must be "
                        "directly followed by `=` or space"},
      {"<row a=>", "error while parsing attribute: position 7: `=` must be followed by an "
                   "attribute value"},
      {"<row a=1>", "error while parsing attribute: position 7: attribute value must be "
                    "enclosed in `\"` or `'`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attribute_check(c.text), c.want);
  }
  // Many attributes: the first repeat in document order is reported.
  std::string many = "<row";
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "='x'";
  // Each ` aN='x'` takes 7 bytes after the 4 of `<row`, so key aN starts at 5 + 7N. a7 is at 54
  // and a3 at 26. The repeat of a7 comes first in the tag, so 54 is reported.
  many += " a7='y' a3='z'>";
  EXPECT_THAT(attribute_check(many), ::testing::HasSubstr("previous declaration at position 54"));
}

// Unlike check_attributes, these checks run inside next, so drain fails on them. The prefix `xml`
// may bind only its own namespace, and `xmlns` may not be declared. Neither reserved namespace may
// be bound to another prefix or as the default. The value is compared after character references
// are decoded.
TEST(XmlReaderTest, ChecksNamespaceDeclarationsOnEveryStartTag) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"<a xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", true},
      {"<a xmlns='urn:x' xmlns:p='urn:y'/>", true},
      {"<a xmlns:xml='urn:x'/>", false},
      {"<a xmlns:xmlns='urn:x'/>", false},
      {"<a xmlns:p='http://www.w3.org/XML/1998/namespace'/>", false},
      {"<a xmlns:p='http://www.w3.org/2000/xmlns/'/>", false},
      {"<a xmlns='http://www.w3.org/2000/xmlns/'/>", false},
      {"<a xmlns:p='http://www.w3.org/XML/1998/&#110;amespace'/>", false},
      // Malformed attributes are not the namespace check's business.
      {"<a b xmlns:xml='urn:x'/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // drain is called a second time only to print its output when the expectation fails.
    EXPECT_EQ(drain(c.text).starts_with("error"), !c.ok) << drain(c.text);
  }
  std::string tag = "<a";
  for (int i = 0; i < 256; ++i) tag += " xmlns:p" + std::to_string(i) + "='urn:x'";
  // 256 namespace declarations on one tag pass, and one more, even a default one, is refused.
  EXPECT_EQ(drain(tag + "/>"), "S:a E:a EOF");
  EXPECT_THAT(drain(tag + " xmlns='urn:y'/>"), ::testing::HasSubstr("more than 256"));
}

// Whether the innermost element of text is marked nil, read after its start tag.
bool nil_of_last(std::string_view text) {
  Reader reader(text);
  bool nil = false;
  for (;;) {
    auto event = reader.next();
    if (!event || event->kind == EventKind::Eof) return nil;
    // The result of is_nil for each start tag replaces the previous one, so the last start tag
    // decides. An error ends the loop with the value so far.
    if (event->kind == EventKind::Start) nil = reader.is_nil(*event);
  }
}

// Only `true` and `1` mark nil, and a leading blank does not. The attribute is found by the
// namespace its prefix is bound to, not by the prefix's spelling. A rebinding on an inner element
// shadows the outer one, and a declaration on a sibling is out of scope.
TEST(XmlReaderTest, NilNeedsAPrefixBoundToTheSchemaInstanceNamespace) {
  constexpr std::string_view xsi = "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'";
  struct Case {
    std::string text;
    bool nil;
  };
  const Case cases[] = {
      {fmt::format("<a {}><b xsi:nil='true'/></a>", xsi), true},
      {fmt::format("<a {}><b xsi:nil=\"1\"/></a>", xsi), true},
      {fmt::format("<b {} xsi:nil='true'/>", xsi), true}, // declared on the element itself
      {fmt::format("<a {}><b xsi:nil='false'/></a>", xsi), false},
      {fmt::format("<a {}><b xsi:nil='0'/></a>", xsi), false},
      {fmt::format("<a {}><b xsi:nil=' true'/></a>", xsi), false},
      {fmt::format("<a {}><b nil='true'/></a>", xsi), false},
      {"<a><b xsi:nil='true'/></a>", false}, // unbound prefix
      {"<a xmlns:xsi='urn:other'><b xsi:nil='true'/></a>", false},
      {fmt::format("<a {}><c xmlns:xsi='urn:other'><b xsi:nil='true'/></c></a>", xsi), false},
      {fmt::format("<a><c {}/><b xsi:nil='true'/></a>", xsi), false}, // out of scope
      {"<a xmlns:i='http://www.w3.org/2001/XMLSchema-instance'><b i:nil='true'/></a>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nil_of_last(c.text), c.nil);
  }
}

TEST(XmlReaderTest, SkipsDeepElementsWithoutRecursion) {
  constexpr int depth = 200000;
  std::string text = "<skip>";
  // Each opening is 20 bytes: 9 for the tag and 11 for the reference. The quoted `<` and the
  // undefined entity show that skipping passes over attribute values and leaves text undecoded.
  for (int i = 0; i < depth; ++i) text += "<d x='<'>&undefined;";
  for (int i = 0; i < depth; ++i) text += "</d>";
  text += "</skip><after/>";
  Reader reader(text);
  auto start = reader.next();
  ASSERT_TRUE(start);
  auto closed = reader.skip_element();
  ASSERT_TRUE(closed) << closed.error().message();
  // skip_element yields true when the element closed, and false when input ran out first.
  EXPECT_TRUE(*closed);
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "after");

  // Cut off inside: the skip reports end of input; a wrong end tag inside is an error.
  Reader cut(std::string_view(text).substr(0, 6 + 20 * 1000));
  ASSERT_TRUE(cut.next());
  auto unclosed = cut.skip_element();
  ASSERT_TRUE(unclosed);
  EXPECT_FALSE(*unclosed);
  Reader wrong("<skip><a><b></a></b></skip>");
  ASSERT_TRUE(wrong.next());
  auto mismatch = wrong.skip_element();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "ill-formed document: expected `</b>`, but `</a>` was found");
}

// With pad 118 the distance is 127 and with 119 it is 128. 16374 and 16375 give 16383 and 16384,
// and 2097142 and 2097143 give 2097151 and 2097152.
TEST(XmlReaderTest, MatchesEndTagsToStartTagsFarBehind) {
  // Each element's name lies 9 + pad bytes after its parent's: distances on both sides of
  // 2^7, 2^14 and 2^21.
  const std::size_t pads[] = {0, 118, 119, 16374, 16375, 2097142, 2097143};
  std::string open;
  std::string want;
  for (std::size_t i = 0; i < std::size(pads); ++i) {
    // `<e0 p=''>` is 9 bytes, so each child name starts 9 + pad bytes after its parent's.
    open += fmt::format("<e{} p='{}'>", i, std::string(pads[i], ' '));
    want += fmt::format("S:e{} ", i);
  }
  open += "<e7>";
  want += "S:e7";
  std::string close;
  for (int i = 7; i >= 0; --i) {
    close += fmt::format("</e{}>", i);
    want += fmt::format(" E:e{}", i);
  }
  EXPECT_EQ(drain(open + close), want + " EOF");

  // Inside a skip, a wrong end tag after the innermost have closed names the one still open.
  const std::string wrong = "<skip>" + open + "</e7></e6></e5></e4></e2>";
  Reader reader(wrong);
  ASSERT_TRUE(reader.next());
  auto skipped = reader.skip_element();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(),
            "ill-formed document: expected `</e3>`, but `</e2>` was found");

  // An open element's name ends where its start tag's name ended, even when an end tag goes
  // on with what followed it there.
  struct Case {
    std::string_view text, want;
  };
  // The open name is `a` in each case, so an end tag that goes on to ` b` or `/b` does not match.
  // In the last case a tab ends the name, and the blank before `>` in the end tag is allowed.
  const Case cases[] = {
      {"<a b></a b>", "error: ill-formed document: expected `</a>`, but `</a b>` was found"},
      {"<a/b></a/b>", "error: ill-formed document: expected `</a>`, but `</a/b>` was found"},
      {"<a b><c/></a b>", "error: ill-formed document: expected `</a>`, but `</a b>` was found"},
      {"<a\tb><c></c></a >", "S:a S:c E:c E:a EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(drain(c.text), c.want);
  }
}

} // namespace
} // namespace vexmoor::reports::xml
