// The one-pass XML reader against libxml2: wherever it takes a document it
// gives libxml2's events exactly, and wherever it gives up the parse is still
// libxml2's.

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/xml_events.h"

namespace lumenor {
namespace {

using testing::compare_xml_paths;

// One row of the table. `document` is a string and not a character pointer because some rows
// contain zero bytes, and `name` labels a failure.
struct Case {
  const char* name;
  std::string document;
  bool taken;  // whether the one-pass reader reads it itself
};

// Builds `depth` elements inside one another with no text, so only the nesting can decide the
// outcome. The table uses 254, the deepest the one-pass reader takes, 255, the first it leaves,
// and 258, which its row calls deeper than libxml2 reads.
std::string nested(int depth) {
  std::string document;
  for (int i = 0; i < depth; ++i) document += "<e>";
  for (int i = 0; i < depth; ++i) document += "</e>";
  return document;
}

// Nested elements that each declare `per_element` prefixes, then an element
// that resolves the first and the last of them.
std::string nested_declarations(int depth, int per_element) {
  // The number of prefixes in scope at the innermost point is `depth` times `per_element`. The
  // table uses 2 times 32, which is 64 and is taken, and 3 times 22, which is 66 and is not.
  std::string document;
  for (int i = 0; i < depth; ++i) {
    document += "<e";
    for (int j = 0; j < per_element; ++j) {
      // The prefix carries both indices and is unique, but the URI carries only the inner one.
      // With two levels, p0_0 and p1_0 are different prefixes for the same urn:0.
      document += " xmlns:p" + std::to_string(i) + "_" + std::to_string(j) + "='urn:" + std::to_string(j) + "'";
    }
    document += ">";
  }
  // For depth 2 and 32 prefixes each, this is p1_31, the last one declared. Looking it up together
  // with p0_0 reaches both ends of the declarations in scope, and it is used both on an attribute
  // and on an element.
  const std::string last = "p" + std::to_string(depth - 1) + "_" + std::to_string(per_element - 1);
  document += "<p0_0:x " + last + ":y='1'/><" + last + ":z/>";
  for (int i = 0; i < depth; ++i) document += "</e>";
  return document;
}

// Every attribute brings its own leading space, so the list can follow a tag name or other
// attributes directly. A count of 2 gives a0 with value 0 and a1 with value 1, so names never
// repeat within a list.
std::string attribute_list(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  return list;
}

// Callers rely on the exact start of this string. The duplicate case inserts at offset 3, right
// after the tag name and its space, so the extra a199 comes first and the clash shows only at the
// far end of the list. Another case cuts off the first two characters to put the attributes on a
// different element.
std::string with_attributes(int count) { return "<a" + attribute_list(count) + "/>"; }

// `taken` says only which reader handles a row; the events must match libxml2's in either case.
// Limits are tested from both sides: 256 attributes are taken and 257 are not, and the same holds
// for attribute declarations. The two harmless internal subsets differ only by an ampersand in a
// comment, which is enough to change `taken`. Rows with zero bytes give their length, since a
// literal would otherwise end at the first zero; a new row of that kind needs its length counted
// by hand.
const Case kCases[] = {
    // Read in one pass.
    {"empty root", "<a/>", true},
    {"declaration", "<?xml version=\"1.0\"?>\n<a>x</a>\n", true},
    {"full declaration", "<?xml version='1.0' encoding='utf-8' standalone='yes' ?><a/>", true},
    {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF8\"?><a>t</a>", true},
    {"references in text", "<a>1 &lt; 2 &amp; 3 &gt; &quot;&apos; &#65;&#x42;&#x1F600; &#38;&#13;&#0000065;</a>", true},
    {"line ends in text", "<a>x\r\ny\rz\r</a>\r\n", true},
    {"CDATA", "<a><![CDATA[x<y>&amp;\r\nz\r]]>t<![CDATA[]]></a>", true},
    {"empty CDATA inside markup", "<a><b><![CDATA[]]></b><![CDATA[]]></a>", true},
    {"comments and instructions", "<!-- c --><?pi data?>\n<a><!--x--><?p?>t<!---->u<?q r?></a><!--e-->\n<?z?>", true},
    {"style sheet instruction", "<?xml-stylesheet href='s.xsl' type='text/xsl'?><?xml-other?><a/>", true},
    {"brackets in text", "<a>]] ]>] ]]</a>", true},
    {"white space between elements", "<a>\n  <b> </b>\n\t<c/>\n</a>", true},
    {"namespaces",
     "<f xmlns='urn:a' xmlns:p='urn:p'><p:e p:x='1' y='2' xml:lang='en'/><g xmlns=''><h/></g><i/></f>", true},
    {"prefix declared after its use", "<p:a q:b='1' xmlns:q='urn:q' xmlns:p='urn:p'/>", true},
    {"redeclared prefix", "<p:a xmlns:p='urn:1'><p:b xmlns:p='urn:2'/><p:c/></p:a>", true},
    {"attribute values normalised", "<a v=\"x\ty\nz\r\nw\rq\" w='&amp;&#38;&#x26;&lt;&#10;&#9;\"' u=\"&quot;'\"/>", true},
    {"non-ASCII text and values", "<a t=\"\xC3\xA9 \xE2\x82\xAC\">\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\x85</a>", true},
    {"space around equals and in end tags", "<a b = '1'\n c\t=\"2\" ></a >", true},
    {"comment that opens with a hyphen", "<a><!--->--></a>", true},
    {"brackets before a CDATA end", "<a><![CDATA[]]]]></a>", true},
    {"same local name in and out of a namespace", "<a xmlns='urn:x' xmlns:p='urn:x' b='1' p:b='2'/>", true},
    {"deep nesting", nested(254), true},
    {"many attributes", with_attributes(32), true},
    {"many namespaces in scope", nested_declarations(2, 32), true},
    {"a default namespace hidden and restored", "<a xmlns='urn:1'><b xmlns='urn:2'><c/></b><d/></a>", true},
    {"most attributes", with_attributes(256), true},
    {"many attributes with one duplicate", with_attributes(200).insert(3, "a199='x' "), false},
    {"many attributes, one duplicate by namespace",
     "<a xmlns:p='urn:u' xmlns:q='urn:u'" + attribute_list(100) + " p:b='1' q:b='2'/>", false},
    {"many attributes, same local name in two namespaces",
     "<a xmlns:p='urn:u' xmlns:q='urn:v'" + attribute_list(100) + " p:b='1' q:b='2' b='3'/>", true},

    // Document types that change no event.
    {"document type", "<!DOCTYPE a><a/>", true},
    {"document type around comments", "<?xml version='1.0'?><!-- c -->\n<!DOCTYPE rss >\n<!-- d --><a/>", true},
    {"empty internal subset", "<!DOCTYPE a [ ]><a/>", true},
    {"harmless internal subset",
     "<!DOCTYPE a [\n <!-- c & d --> <?pi x?>\n <!ELEMENT a ANY>\t<!ELEMENT b EMPTY >\n]>\n<a><b/></a>", false},
    {"harmless internal subset without markup in comments",
     "<!DOCTYPE a [\n <!-- c d --> <?pi x?>\n <!ELEMENT a ANY>\t<!ELEMENT b EMPTY >\n]>\n<a><b/></a>", true},
    {"CDATA attribute list with defaults",
     "<!DOCTYPE a [<!ATTLIST a b CDATA 'x  y' c CDATA #IMPLIED\n d CDATA #REQUIRED e CDATA #FIXED \"1\"><!ATTLIST b>]>"
     "<a c=' 1  2 '><b/></a>",
     true},
    {"standalone document with defaults",
     "<?xml version='1.0' standalone='yes'?><!DOCTYPE a [<!ATTLIST a b CDATA 'x' c CDATA 'y'>]><a c='\t1\n 2 '/>", true},
    {"default namespace declared by default", "<!DOCTYPE a [<!ATTLIST a xmlns CDATA 'urn:x' xmlns:p CDATA 'urn:p'>]><a/>",
     true},
    {"most attribute declarations", "<!DOCTYPE a [<!ATTLIST a" + [] {
       // A lambda called on the spot builds the declarations d0 to d255, exactly as many as the
       // one-pass reader takes.
       std::string list;
       for (int i = 0; i < 256; ++i) list += " d" + std::to_string(i) + " CDATA 'v'";
       return list;
     }() + ">]><a/>", true},

    // Left to libxml2.
    {"too many attribute declarations", "<!DOCTYPE a [<!ATTLIST a" + [] {
       // One declaration more than the taken case above, d0 to d256, and otherwise the same
       // document, so the count alone explains the different outcome.
       std::string list;
       for (int i = 0; i < 257; ++i) list += " d" + std::to_string(i) + " CDATA 'v'";
       return list;
     }() + ">]><a/>", false},
    {"non-CDATA attribute list", "<!DOCTYPE a [<!ATTLIST a b NMTOKEN #IMPLIED>]><a b=' x  y '/>", false},
    {"identifier attribute", "<!DOCTYPE a [<!ATTLIST a b ID #IMPLIED>]><a b=' x '/>", false},
    {"enumerated attribute", "<!DOCTYPE a [<!ATTLIST a b (x|y) 'x'>]><a/>", false},
    {"element content model", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a/>", false},
    {"notation declaration", "<!DOCTYPE a [<!NOTATION n SYSTEM 'x'>]><a/>", false},
    {"parameter entity", "<!DOCTYPE a [<!ENTITY % p 'x'> %p;]><a/>", false},
    {"conditional section", "<!DOCTYPE a [<![INCLUDE[<!ELEMENT a ANY>]]>]><a/>", false},
    {"external identifier", "<!DOCTYPE a SYSTEM 'a.dtd'><a/>", false},
    {"public identifier", "<!DOCTYPE a PUBLIC '-//x//y' 'a.dtd'><a/>", false},
    {"default with a reference", "<!DOCTYPE a [<!ATTLIST a b CDATA '&amp;'>]><a/>", false},
    {"default with a bracket", "<!DOCTYPE a [<!ATTLIST a b CDATA ']'>]><a/>", false},
    {"unquoted default", "<!DOCTYPE a [<!ATTLIST a b CDATA x>]><a/>", false},
    {"attribute list without space", "<!DOCTYPE a [<!ATTLIST a b CDATA #IMPLIEDc CDATA #IMPLIED>]><a/>", false},
    {"unclosed internal subset", "<!DOCTYPE a [<!ATTLIST a b CDATA 'x'><a/>", false},
    {"unclosed attribute list", "<!DOCTYPE a [<!ATTLIST a b CDATA 'x']><a/>", false},
    {"unknown declaration", "<!DOCTYPE a [<!FOO a>]><a/>", false},
    {"malformed element declaration", "<!DOCTYPE a [<!ELEMENT a EMPTYX>]><a/>", false},
    {"document type without a name", "<!DOCTYPE><a/>", false},
    {"two document types", "<!DOCTYPE a><!DOCTYPE a><a/>", false},
    {"document type after the root", "<a/><!DOCTYPE a>", false},

    {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},
    {"other encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", false},
    {"other version", "<?xml version=\"1.1\"?><a/>", false},
    {"space before the declaration", " <?xml version=\"1.0\"?><a/>", false},
    {"declaration without version", "<?xml encoding=\"UTF-8\"?><a/>", false},
    {"instruction named xml", "<a><?XML x?></a>", false},
    {"instruction with a colon", "<a><?p:q x?></a>", false},
    {"undeclared entity", "<a>x&nbsp;y</a>", false},
    {"bare ampersand", "<a>a & b</a>", false},
    {"bare ampersand in a value", "<a href='x?a=1&b=2'/>", false},
    {"CDATA end in text", "<a>x]]>y</a>", false},
    {"control character", "<a>\x01</a>", false},
    {"control character in a comment", "<a><!--\x02--></a>", false},
    {"zero byte", std::string("<a>\0</a>", 8), false},
    {"invalid UTF-8", "<a>\xE9t\xC3\xA9</a>", false},
    {"overlong UTF-8", "<a>\xC0\xAF</a>", false},
    {"surrogate", "<a>\xED\xA0\x80</a>", false},
    {"non-character", "<a>\xEF\xBF\xBE</a>", false},
    {"invalid UTF-8 in a value", "<a b='\xFF'/>", false},
    {"reference to a zero", "<a>&#0;</a>", false},
    {"reference to a surrogate", "<a>&#xD800;</a>", false},
    {"upper-case hex reference", "<a>&#X41;</a>", false},
    {"reference without semicolon", "<a>&#65</a>", false},
    {"less-than in a value", "<a b=\"<\"/>", false},
    {"undeclared prefix", "<p:a/>", false},
    {"undeclared attribute prefix", "<a p:b='1'/>", false},
    {"duplicate attribute", "<a b='1' b='2'/>", false},
    {"duplicate attribute by namespace", "<a xmlns:p='urn:u' xmlns:q='urn:u' p:b='1' q:b='2'/>", false},
    {"duplicate declaration", "<a xmlns:p='urn:u' xmlns:p='urn:v'/>", false},
    {"empty prefix URI", "<a xmlns:p=''/>", false},
    {"xml prefix redeclared", "<a xmlns:xml='http://www.w3.org/XML/1998/namespace'/>", false},
    {"xmlns prefix on an element", "<xmlns:a/>", false},
    {"reference in a namespace URI", "<a xmlns='urn:&amp;'/>", false},
    {"mismatched end tag", "<a></b>", false},
    {"end tag with another prefix", "<p:a xmlns:p='u' xmlns:q='u'></q:a>", false},
    {"unclosed root", "<a><b></b>", false},
    {"two roots", "<a/><b/>", false},
    {"text after the root", "<a/>x", false},
    {"text before the root", "x<a/>", false},
    {"no root", "<!-- only a comment -->", false},
    {"empty document", "", false},
    {"double hyphen in a comment", "<a><!-- a -- b --></a>", false},
    {"comment ending in three hyphens", "<a><!-- a ---></a>", false},
    {"non-ASCII name", "<\xC3\xA9/>", false},
    {"two colons in a name", "<a:b:c xmlns:a='u'/>", false},
    {"name ending in a colon", "<a: xmlns:a='u'/>", false},
    {"attributes without space", "<a b=\"1\"c=\"2\"/>", false},
    {"unquoted value", "<a b=1/>", false},
    {"too deep", nested(255), false},
    {"deeper than libxml2 reads", nested(258), false},
    {"too many attributes", with_attributes(257), false},
    {"too many namespaces in scope", nested_declarations(3, 22), false},
    {"UTF-16", std::string("<\0a\0/\0>\0", 8), false},
    {"UTF-16 with byte-order mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
    {"instruction without space", "<a><?pix?></a>", true},
    {"instruction glued to its data", "<a><?pi\"x\"?></a>", false},
};

// Each row is checked for two things: who read it and whether the events agree. Both are
// expectations rather than assertions, so one bad row does not hide the ones after it.
TEST(XmlPlainReader, GivesLibxml2sEventsWhereverItReadsADocumentAndLeavesTheRestToIt) {
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    const auto comparison = compare_xml_paths(test_case.document);
    // Needed beside the comparison of events. A reader that gave up too readily would leave more
    // to libxml2 and still show no difference, and only this check would notice.
    EXPECT_EQ(comparison.plain_taken, test_case.taken);
    EXPECT_EQ(comparison.difference, "");
  }
}

// A handler may need only the beginning of a document. Both readings must then stop at the same
// point and have given the same events up to there.
TEST(XmlPlainReader, StopsWhereTheHandlerIsDone) {
  // The document has four start tags, a, b, c and d, so the values 1 to 4 let the handler be done
  // at each of them in turn. Text, an empty element and a reference lie between them.
  const std::string document = "<a x='1'><b>t</b><c/>&amp;<d>u</d></a>";
  for (std::size_t starts = 1; starts <= 4; ++starts) {
    SCOPED_TRACE(starts);
    const auto comparison = compare_xml_paths(document, starts);
    EXPECT_TRUE(comparison.plain_taken);
    EXPECT_EQ(comparison.difference, "");
    // An error after the point where the handler is done is never seen, but
    // a flood anywhere is refused by either reading.
    EXPECT_EQ(compare_xml_paths(document + "<oops", starts).difference, "");
    // The 300 attributes are past the 256 the one-pass reader takes, and they come after the root
    // has closed. Only agreement with libxml2 is checked here, not which reader did the work.
    EXPECT_EQ(compare_xml_paths(document + with_attributes(300), starts).difference, "");
  }
}

// A document that only the common breakages keep from one pass is mended
// and read in one pass, with the events libxml2 gives for the mended
// document; whatever the mending leaves broken, and a flood the breakage
// hid, stay libxml2's.
TEST(XmlPlainReader, GivesLibxml2sEventsForRepairedDocuments) {
  // Puts the stray ampersand 100,000 bytes into a text with as many bytes after it, so the mended
  // place has a long run on both sides.
  const std::string long_text(100'000, 'x');
  // Not every document is sound once mended: one keeps an unclosed element, and others carry 300
  // attributes, past the one-pass limit. In the last one those attributes stand inside a comment,
  // after a control character, where they only look like a tag. The document with two zero bytes
  // gives its length of 22, as the literal would otherwise be cut short at the first.
  const std::string broken[] = {
      "<rss><channel><title>A & B</title></channel></rss>",
      "<a>&nbsp;caf&eacute; &foo; &#233;</a>",
      "<a href='x?a=1&b=2'>t</a>",
      std::string("<a>x\x01y<!-- \x02 --></a>"),
      "<a><b>" + long_text + " & " + long_text + "</b><c>" + long_text + "</c></a>",
      "<a>& <b></a>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9 & th\xE9</a>",
      "<!DOCTYPE a><a>&nbsp;</a>",
      "<!DOCTYPE a [<!ATTLIST a b CDATA 'x'>]><a>t &nbsp; u</a>",
      // Broken late, after namespaces, nesting and text the reading keeps.
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:a x='1'>t</p:a><b><c>" + long_text + " &copy; & " + long_text +
          "</c></b><p:d xmlns:p='urn:q' p:y='2'/><p:e/></r>",
      "<a><b>x</b>&#0; &amp; & y</a>",
      "<a><b>x</b>&#X41; <c/></a><!-- & -->",
      std::string("<a>x&\0\0 <b c='1'/></a>", 22),
      "<a>x & y" + with_attributes(300) + "</a>",
      "<a>&</a>" + with_attributes(300),
      std::string("<a>&<!-- \x01 <z") + with_attributes(300).substr(2) + " --></a>",
  };
  for (const std::string& document : broken) {
    // Some documents are over 200,000 bytes long, so a failure shows only the first 80.
    SCOPED_TRACE(document.substr(0, 80));
    // No document has as many elements as the largest value, so with it the handler is never done
    // and the whole text is read. The values 1 and 2 stop early, in some documents before the
    // broken place is reached.
    for (const std::size_t starts : {std::numeric_limits<std::size_t>::max(), std::size_t{1}, std::size_t{2}}) {
      const auto comparison = compare_xml_paths(document, starts);
      EXPECT_FALSE(comparison.plain_taken);  // the mending comes first
      EXPECT_EQ(comparison.difference, "");
    }
  }
}

// Returns nothing because `ASSERT_TRUE` leaves the function with a plain return. A file that
// cannot be read therefore ends the walk, but not the test that called it.
void expect_same_events_for_files(const std::filesystem::path& folder) {
  int taken = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(folder)) {
    if (!file.is_regular_file()) continue;
    SCOPED_TRACE(file.path().string());
    auto bytes = platform::read_file(file.path());
    ASSERT_TRUE(bytes.ok());
    const auto comparison = compare_xml_paths(*bytes);
    // Feeds from outside may be broken in ways no table lists, so each file needs only matching
    // events, whichever reader took it.
    EXPECT_EQ(comparison.difference, "");
    taken += comparison.plain_taken ? 1 : 0;
  }
  // If libxml2 had read every file, the comparison would say nothing about the one-pass reader. An
  // empty folder fails here too, as nothing was taken.
  EXPECT_GT(taken, 0);
}

TEST(XmlPlainReader, GivesLibxml2sEventsForEveryCorpusDocument) {
  const std::filesystem::path corpus = LUMENOR_FEED_CORPUS;
  // The build supplies the path as a macro. Where the folder is absent the test is reported as
  // skipped, so a pass means that files were really compared.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  expect_same_events_for_files(corpus);
}

// The generator's journal feeds are what the one-pass reader is for.
TEST(XmlPlainReader, ReadsGeneratedFeedsItselfWithLibxml2sEvents) {
  const std::filesystem::path script = LUMENOR_GEN_FEEDS;
  if (!std::filesystem::exists(script)) GTEST_SKIP() << "no generator at " << script;
  for (const char* format : {"rss", "atom"}) {
    SCOPED_TRACE(format);
    // `popen` hands the command to a shell, so the quotes keep a script path with spaces together
    // as one argument.
    const std::string command = "python3 '" + script.string() + "' --items 40 --format " + format;
    std::string document;
    // A pipe that cannot be opened is not reported here; the document just stays empty.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[1 << 16];
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) document.append(buffer, n);
      ::pclose(pipe);
    }
    // Catches every way of getting no output at once: no pipe, no Python, or a script that fails
    // before it prints.
    ASSERT_FALSE(document.empty());
    const auto comparison = compare_xml_paths(document);
    // Stricter than for the corpus, where one taken file is enough: here both formats must be read
    // in one pass, so falling back to libxml2 counts as a failure even when the events agree.
    EXPECT_TRUE(comparison.plain_taken);
    EXPECT_EQ(comparison.difference, "");
  }
}

}  // namespace
}  // namespace lumenor
