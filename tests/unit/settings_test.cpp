/*
 * Checks how settings text becomes an XMLConfig through parseSettings, how renderSettings turns it
 * back into text, and how readSettings and writeSettings behave on real files. Most tests are
 * tables whose rows hold a label, an input and the expected outcome; a loop runs them and prints
 * the label on failure. A default XMLConfig stands for nothing having been read, so expected
 * values start from it and change only what the document sets. kSetupFile is the reference for the
 * written form. Tests that touch the disk work in a temporary directory of their own.
 */
#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"

namespace zgw {
namespace {

// The file as the setup package leaves it, which is also the fixed form.
constexpr std::string_view kSetupFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n"
    "\t<Password>s3cret</Password>\n\t<ListenerPort>7466</ListenerPort>\n"
    "\t<ListenerAddress>*</ListenerAddress>\n\t<LogFilePath>Log</LogFilePath>\n"
    "\t<FailoverTimer>30</FailoverTimer>\n\t<ListenerTimeout>20</ListenerTimeout>\n"
    "\t<CompressOldLog>1</CompressOldLog>\n</ZorvelGateway>";

// The values read; where the read stops is the business of AReadThatStopsSaysWhereAndWhy.
XMLConfig parsed(std::string_view document) {
  // Starts from the defaults: a field the read does not reach keeps its default, and one stored
  // before the read stopped keeps the value read.
  XMLConfig config;
  (void)parseSettings(document, config);
  return config;
}

// Covers the seven plain elements only. XMLName, MetricsAddress and DrainSeconds are not compared,
// so a test that depends on them has to check them itself. The checks do not abort, so one run
// shows each field that differs.
void expectSame(const XMLConfig& got, const XMLConfig& want, std::string_view label) {
  EXPECT_EQ(got.Password, want.Password) << label;
  EXPECT_EQ(got.ListenerPort, want.ListenerPort) << label;
  EXPECT_EQ(got.ListenerAddress, want.ListenerAddress) << label;
  EXPECT_EQ(got.LogFilePath, want.LogFilePath) << label;
  EXPECT_EQ(got.FailoverTimer, want.FailoverTimer) << label;
  EXPECT_EQ(got.ListenerTimeout, want.ListenerTimeout) << label;
  EXPECT_EQ(got.CompressOldLog, want.CompressOldLog) << label;
}

TEST(Settings, SetupFileRoundTripsByteForByte) {
  const XMLConfig config = parsed(kSetupFile);
  EXPECT_EQ(config.Password, "s3cret");
  EXPECT_EQ(config.XMLName.Local, "ZorvelGateway");
  EXPECT_EQ(renderSettings(config), kSetupFile);
  EXPECT_EQ(renderSettings(parsed(renderSettings(config))), kSetupFile);
}

TEST(Settings, ReadsWhatItCanAndStopsAtTheFirstError) {
  struct Case {
    std::string_view label;
    std::string_view document;
    // What must be set after the read, whether it finished or stopped early; an empty initializer
    // means that every compared field keeps its default.
    XMLConfig want;
  };
  // Builds an expected value by applying the row's change to a default config, so a row names only
  // the fields its document affects.
  const auto with = [](auto change) {
    XMLConfig config;
    change(config);
    return config;
  };
  // Fields are stored as the read goes along. In "bad integer stops the read", Password becomes
  // "pw", "abc" ends the read, and the 50 after it is never stored. An element cut off by a wrong
  // end tag is not stored either. Integers may have blanks around them and one sign, and an empty
  // element gives 0, but blanks alone are an error. Text keeps its blanks. In the row with
  // references, the CDATA part keeps "&amp;" as five characters, while the same reference outside
  // it becomes "&".
  const Case cases[] = {
      {"root only with a port", "<ZorvelGateway><ListenerPort>2121</ListenerPort></ZorvelGateway>",
       with([](XMLConfig& c) { c.ListenerPort = "2121"; })},
      {"integer with blanks", "<ZorvelGateway><FailoverTimer> 45 </FailoverTimer></ZorvelGateway>",
       with([](XMLConfig& c) { c.FailoverTimer = 45; })},
      {"empty integer is zero", "<ZorvelGateway><FailoverTimer></FailoverTimer></ZorvelGateway>",
       with([](XMLConfig& c) { c.FailoverTimer = 0; })},
      {"signs and limits",
       "<ZorvelGateway><FailoverTimer>+7</FailoverTimer><ListenerTimeout>-9223372036854775808"
       "</ListenerTimeout><CompressOldLog>9223372036854775807</CompressOldLog></ZorvelGateway>",
       with([](XMLConfig& c) {
         c.FailoverTimer = 7;
         // The magnitude, 9223372036854775808, is one more than INT64_MAX, so the digits cannot be
         // read as a positive 64-bit value and then negated. The row "beyond 64 bits" uses the
         // same digits without the minus sign and must stop the read.
         c.ListenerTimeout = INT64_MIN;
         c.CompressOldLog = INT64_MAX;
       })},
      {"bad integer stops the read",
       "<ZorvelGateway><Password>pw</Password><FailoverTimer>abc</FailoverTimer>"
       "<ListenerTimeout>50</ListenerTimeout></ZorvelGateway>",
       with([](XMLConfig& c) { c.Password = "pw"; })},
      {"beyond 64 bits",
       "<ZorvelGateway><CompressOldLog>0</CompressOldLog><FailoverTimer>"
       "9223372036854775808</FailoverTimer><Password>x</Password></ZorvelGateway>",
       with([](XMLConfig& c) { c.CompressOldLog = 0; })},
      {"blanks only", "<ZorvelGateway><FailoverTimer> </FailoverTimer></ZorvelGateway>", {}},
      {"two signs", "<ZorvelGateway><FailoverTimer>+-5</FailoverTimer></ZorvelGateway>", {}},
      {"not well-formed after a field",
       "<ZorvelGateway><Password>a</Password><ListenerPort>1</Wrong></ZorvelGateway>",
       with([](XMLConfig& c) { c.Password = "a"; })},
      {"another root", "<Gateway><ListenerPort>2121</ListenerPort></Gateway>", {}},
      {"ISO-8859-1 declaration",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ZorvelGateway><ListenerPort>2121"
       "</ListenerPort></ZorvelGateway>",
       {}},
      {"version 1.1",
       "<?xml version=\"1.1\"?><ZorvelGateway><ListenerPort>2121</ListenerPort></ZorvelGateway>",
       {}},
      {"encoding in lower case",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZorvelGateway><ListenerPort>2121</ListenerPort>"
       "</ZorvelGateway>",
       with([](XMLConfig& c) { c.ListenerPort = "2121"; })},
      {"text is not trimmed", "<ZorvelGateway><ListenerPort> 7466</ListenerPort></ZorvelGateway>",
       with([](XMLConfig& c) { c.ListenerPort = " 7466"; })},
      {"references, CDATA and comments",
       "<ZorvelGateway><Password>&amp;&lt;&#65;&#x42;<![CDATA[<x>&amp;]]>c<!--n-->d</Password>"
       "</ZorvelGateway>",
       with([](XMLConfig& c) { c.Password = "&<AB<x>&amp;cd"; })},
      {"root in a namespace",
       "<g:ZorvelGateway xmlns:g=\"urn:zorvel\"><g:ListenerPort>21</g:ListenerPort>"
       "<LogFilePath>L</LogFilePath></g:ZorvelGateway>",
       with([](XMLConfig& c) {
         // Elements are matched by local name: the prefixed ListenerPort and the LogFilePath
         // outside the namespace are both taken.
         c.ListenerPort = "21";
         c.LogFilePath = "L";
       })},
      {"only direct children, last duplicate wins, attributes skipped",
       "<ZorvelGateway><Other><Password>deep</Password></Other><Password a=\"b\">1</Password>"
       "<Password>2<Password>nested</Password></Password></ZorvelGateway>",
       with([](XMLConfig& c) { c.Password = "2"; })},
      {"names match with their letter case",
       "<ZorvelGateway><password>x</password></ZorvelGateway>",
       {}},
      {"empty document", "", {}},
      {"entity declarations are refused",
       "<!DOCTYPE ZorvelGateway [<!ENTITY a \"aaaa\">]><ZorvelGateway><Password>&a;</Password>"
       "</ZorvelGateway>",
       {}},
  };
  for (const Case& c : cases) expectSame(parsed(c.document), c.want, c.label);
}

TEST(Settings, AReadThatStopsSaysWhereAndWhy) {
  struct Case {
    std::string_view label;
    std::string_view document;
    // Both count from 1, and a tab is one column.
    std::uint64_t line, column;
    std::string_view reason;
  };
  const Case cases[] = {
      {"unescaped ampersand",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n\t<Password>a&b</Password>\n"
       "</ZorvelGateway>",
       3, 15, "not well-formed (invalid token)"},
      {"mismatched tag", "<ZorvelGateway>\n\t<ListenerPort>1</Wrong>\n</ZorvelGateway>", 2, 19,
       "mismatched tag"},
      {"empty document", "", 1, 1, "no element found"},
      {"bad integer, at its element",
       "<ZorvelGateway>\n<Password>pw</Password>\n  <FailoverTimer>abc</FailoverTimer>\n"
       "</ZorvelGateway>",
       3, 3, "FailoverTimer is not a decimal integer of 64 bits"},
      {"another root", "\n<Gateway><Password>x</Password></Gateway>", 2, 1,
       "the root element is not ZorvelGateway"},
      {"version 1.1", "<?xml version=\"1.1\"?><ZorvelGateway/>", 1, 1,
       "XML version other than 1.0"},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ZorvelGateway/>", 1, 1,
       "encoding other than UTF-8"},
      {"entity declaration",
       "<!DOCTYPE ZorvelGateway [<!ENTITY a \"aaaa\">]><ZorvelGateway></ZorvelGateway>", 1, 37,
       "entity declarations are not accepted"},
  };
  for (const Case& c : cases) {
    XMLConfig config;
    const std::optional<SettingsError> error = parseSettings(c.document, config);
    // Must end the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(error.has_value()) << c.label;
    EXPECT_EQ(error->line, c.line) << c.label;
    EXPECT_EQ(error->column, c.column) << c.label;
    EXPECT_EQ(error->reason, c.reason) << c.label;
  }
  // Elements that are absent are no error: a bare root is as acceptable as the full setup file.
  for (const std::string_view clean : {kSetupFile, std::string_view("<ZorvelGateway/>")}) {
    XMLConfig config;
    EXPECT_FALSE(parseSettings(clean, config).has_value()) << clean;
  }
}

// The optional elements come back only when the file held them, after the seven and in a fixed
// order; a file without them is rewritten as before (see SetupFileRoundTripsByteForByte).
TEST(Settings, OptionalElementsAreWrittenBackOnlyWhenTheFileHeldThem) {
  struct Case {
    std::string_view label;
    std::string_view elements;  // inside the root, after the seven
    // No value means the element was absent; an empty string or 0 means it was there but empty.
    // The difference decides whether it is written back.
    std::optional<std::string> metrics;
    std::optional<std::int64_t> drain;
    std::string_view written;  // after the seven
  };
  // In the second row DrainSeconds comes first and holds " 5 ", but it is written second and as
  // "5": the order and the number format are those of the writer, not of the file. In the last row
  // "soon" leaves the field without a value, so a rewrite drops the element.
  const Case cases[] = {
      {"neither", "", std::nullopt, std::nullopt, ""},
      {"both, in the other order",
       "<DrainSeconds> 5 </DrainSeconds><MetricsAddress>127.0.0.1:9466</MetricsAddress>",
       "127.0.0.1:9466", 5,
       "\t<MetricsAddress>127.0.0.1:9466</MetricsAddress>\n\t<DrainSeconds>5</DrainSeconds>\n"},
      {"empty elements", "<MetricsAddress/><DrainSeconds></DrainSeconds>", "", 0,
       "\t<MetricsAddress></MetricsAddress>\n\t<DrainSeconds>0</DrainSeconds>\n"},
      {"out of range is kept as read", "<DrainSeconds>-7</DrainSeconds>", std::nullopt, -7,
       "\t<DrainSeconds>-7</DrainSeconds>\n"},
      {"a bad integer stops the read", "<DrainSeconds>soon</DrainSeconds>", std::nullopt,
       std::nullopt, ""},
  };
  // Everything up to the closing root tag, including the line break before it, so that a row's
  // elements can be put in between.
  const std::string_view seven = kSetupFile.substr(0, kSetupFile.rfind("</ZorvelGateway>"));
  for (const Case& c : cases) {
    const XMLConfig config =
        parsed(std::string(seven) + std::string(c.elements) + "</ZorvelGateway>");
    EXPECT_EQ(config.MetricsAddress, c.metrics) << c.label;
    EXPECT_EQ(config.DrainSeconds, c.drain) << c.label;
    // The optional elements come last, so even a read that stops at one of them has already stored
    // the seven.
    expectSame(config, parsed(kSetupFile), c.label);
    EXPECT_EQ(renderSettings(config),
              std::string(seven) + std::string(c.written) + "</ZorvelGateway>")
        << c.label;
  }
}

TEST(Settings, WrongRootKeepsEveryDefault) {
  const XMLConfig config = parsed("<Gateway><Password>x</Password></Gateway>");
  EXPECT_TRUE(config.XMLName.Local.empty());
  // Comparing the rendered text also covers the optional elements, which expectSame leaves out.
  EXPECT_EQ(renderSettings(config), renderSettings(XMLConfig{}));
}

TEST(Settings, RootNameKeepsItsNamespace) {
  const XMLConfig config = parsed("<ZorvelGateway xmlns=\"urn:zorvel\"/>");
  // Space holds the namespace name itself, not a prefix.
  EXPECT_EQ(config.XMLName.Space, "urn:zorvel");
  EXPECT_EQ(config.XMLName.Local, "ZorvelGateway");
}

TEST(Settings, EscapesTextAndReplacesWhatXmlCannotHold) {
  struct Case {
    std::string_view label, text, want;
  };
  // Tab, line feed and carriage return are written as references because an XML parser turns a
  // literal carriage return into a line feed. Invalid UTF-8 costs one U+FFFD per byte: two for the
  // overlong pair, three for the surrogate. U+FFFE is well encoded but not allowed in XML, so its
  // three bytes give a single U+FFFD. The control character row passes its length, 4, because the
  // text contains a NUL that would otherwise end it.
  const Case cases[] = {
      {"markup and quotes", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"white space", "\t\n\r ", "&#x9;&#xA;&#xD; "},
      {"valid UTF-8 as is", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"control character", std::string_view("a\x01\0b", 4),
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"stray byte", "\xFF", "\xEF\xBF\xBD"},
      {"overlong", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"non-character U+FFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    XMLConfig config;
    config.Password = std::string(c.text);
    const std::string file = renderSettings(config);
    // Searching for the whole element, tags included, makes sure nothing extra stands before or
    // after the escaped text.
    const std::string want = "<Password>" + std::string(c.want) + "</Password>";
    EXPECT_NE(file.find(want), std::string::npos) << c.label << "\n" << file;
  }
}

TEST(Settings, RenderedTextReadsBackUnchanged) {
  XMLConfig config;
  // Holds the characters that would break the markup or be changed by a parser if written
  // literally.
  config.Password = "p&ss<wo>rd \"'\t\r\n";
  config.ListenerPort = " 7466";
  config.ListenerAddress = "\xC3\xA9";
  // Must come back as an empty string, and is written as a pair of tags rather than a self-closing
  // one, as the last check shows.
  config.LogFilePath = "";
  config.FailoverTimer = -5;
  config.ListenerTimeout = 0;
  config.CompressOldLog = INT64_MIN;
  expectSame(parsed(renderSettings(config)), config, "round trip");
  EXPECT_NE(renderSettings(config).find("\t<LogFilePath></LogFilePath>\n"), std::string::npos);
}

// Binary mode keeps line ends as given, which the byte-for-byte comparisons rely on.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Settings, WriteReplacesTheFileInOneStep) {
  constexpr std::string_view kOld =
      "<ZorvelGateway>\n  <Password>the operator's own, longer than the new</Password>\n"
      "</ZorvelGateway>\n";
  test::TempDir dir;
  const std::string file = dir.path() + "/settings.xml";
  writeFile(file, kOld);
  XMLConfig config;
  config.Password = "new";
  // The result converts to true on an error, so false means the file was written.
  EXPECT_FALSE(writeSettings(file, config));
  EXPECT_EQ(test::readFile(file), renderSettings(config));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // A directory where the temporary file goes: the rewrite fails and the file stays whole.
  writeFile(file, kOld);
  // The temporary name is fixed, the file's own name plus ".tmp", so a directory there blocks it.
  // Unlike a permission bit, this also stops a test run as root.
  ASSERT_TRUE(std::filesystem::create_directory(file + ".tmp"));
  EXPECT_TRUE(writeSettings(file, config));
  EXPECT_EQ(test::readFile(file), kOld);
}

TEST(Settings, AFileThatCannotBeReadLeavesTheDefaultsAndSaysWhy) {
  test::TempDir dir;
  XMLConfig config;
  const std::optional<SettingsError> missing = readSettings(dir.path() + "/settings.xml", config);
  ASSERT_TRUE(missing.has_value());
  // Lines count from 1, so 0 marks a failure that has no position in the text, such as a file that
  // could not be read.
  EXPECT_EQ(missing->line, 0u);
  EXPECT_FALSE(missing->reason.empty());
  // On POSIX systems a directory can often be opened for reading and fails only at the first read,
  // so this takes a different path from the missing file.
  const std::optional<SettingsError> directory = readSettings(dir.path(), config);
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->line, 0u);
  // The same config went through both failed reads, so one comparison covers the two.
  expectSame(config, XMLConfig{}, "unreadable files");
  // Missing parent directories are reported as an error, not created.
  EXPECT_TRUE(writeSettings(dir.path() + "/no/such/dir/settings.xml", config));
}

}  // namespace
}  // namespace zgw
