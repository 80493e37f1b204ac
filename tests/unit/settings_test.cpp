#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../support/log_capture.h"

namespace zgw {
namespace {

// The file as the setup package leaves it, which is also the fixed form.
constexpr std::string_view kSetupFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n"
    "\t<Password>s3cret</Password>\n\t<ListenerPort>7466</ListenerPort>\n"
    "\t<ListenerAddress>*</ListenerAddress>\n\t<LogFilePath>Log</LogFilePath>\n"
    "\t<FailoverTimer>30</FailoverTimer>\n\t<ListenerTimeout>20</ListenerTimeout>\n"
    "\t<CompressOldLog>1</CompressOldLog>\n</ZorvelGateway>";

XMLConfig parsed(std::string_view document) {
  XMLConfig config;
  parseSettings(document, config);
  return config;
}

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
    XMLConfig want;
  };
  const auto with = [](auto change) {
    XMLConfig config;
    change(config);
    return config;
  };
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

TEST(Settings, WrongRootKeepsEveryDefault) {
  const XMLConfig config = parsed("<Gateway><Password>x</Password></Gateway>");
  EXPECT_TRUE(config.XMLName.Local.empty());
  EXPECT_EQ(renderSettings(config), renderSettings(XMLConfig{}));
}

TEST(Settings, RootNameKeepsItsNamespace) {
  const XMLConfig config = parsed("<ZorvelGateway xmlns=\"urn:zorvel\"/>");
  EXPECT_EQ(config.XMLName.Space, "urn:zorvel");
  EXPECT_EQ(config.XMLName.Local, "ZorvelGateway");
}

TEST(Settings, EscapesTextAndReplacesWhatXmlCannotHold) {
  struct Case {
    std::string_view label, text, want;
  };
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
    const std::string want = "<Password>" + std::string(c.want) + "</Password>";
    EXPECT_NE(file.find(want), std::string::npos) << c.label << "\n" << file;
  }
}

TEST(Settings, RenderedTextReadsBackUnchanged) {
  XMLConfig config;
  config.Password = "p&ss<wo>rd \"'\t\r\n";
  config.ListenerPort = " 7466";
  config.ListenerAddress = "\xC3\xA9";
  config.LogFilePath = "";
  config.FailoverTimer = -5;
  config.ListenerTimeout = 0;
  config.CompressOldLog = INT64_MIN;
  expectSame(parsed(renderSettings(config)), config, "round trip");
  EXPECT_NE(renderSettings(config).find("\t<LogFilePath></LogFilePath>\n"), std::string::npos);
}

TEST(Settings, WriteReplacesTheFileWithMode0600) {
  test::TempDir dir;
  const std::string file = dir.path() + "/settings.xml";
  {
    std::ofstream old(file);
    old << "<ZorvelGateway><Password>old and much longer than the new text</Password>"
           "<!-- note --><Extra/></ZorvelGateway>";
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  XMLConfig config;
  readSettings(file, config);
  EXPECT_EQ(config.Password, "old and much longer than the new text");
  config.Password = "new";
  writeSettings(file, config);
  EXPECT_EQ(test::readFile(file), renderSettings(config));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, MissingFileLeavesTheDefaults) {
  test::TempDir dir;
  XMLConfig config;
  readSettings(dir.path() + "/settings.xml", config);
  expectSame(config, XMLConfig{}, "missing file");
  writeSettings(dir.path() + "/no/such/dir/settings.xml", config);  // ignored, no crash
}

}  // namespace
}  // namespace zgw
