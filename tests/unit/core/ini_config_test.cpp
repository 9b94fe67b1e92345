/*
 * Unit tests for IniConfig, the INI reader and writer the server uses for its settings. Most tests
 * parse a text with IniConfig::parse and read values back through get, has_option, get_bool and
 * get_int. Values are checked lazily: %-substitution and type errors appear only when a value is
 * read. Layout errors are raised by parse itself as IniFormatError, naming the file and line. The
 * last tests cover set/write round trips, and they read real files from a per-process temporary
 * directory with read_file and read_file_up_to_fault.
 */
#include "core/ini_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace krl {
namespace {

// A configuration with the shapes the server relies on.
constexpr std::string_view kSample = R"(# comment line
[DEFAULT]
port = 8080
Https = False
name: site one
empty =
host = example.org

[CW10]
base_url = http://%(host)s:%(port)s
token_pwd = pa%%ss ; not a comment
bad_pwd = pa%ss
missing_ref = %(nothere)s
  ; indented comment
[Operations]
guest = getOnsiteCount, getOffsiteCount
admin=a:b=c

[SMTP]
server = smtp.example.org
notes = first line
    second line

      third after blank
	tabbed
[https]
PORT = 443
)";

// gtest builds a new fixture for every TEST_F, so each test reads its own freshly parsed copy of
// kSample, and changes in one test cannot leak into another.
class IniSample : public ::testing::Test {
protected:
    // The second argument is the file name that format errors quote, as
    // FormatErrorsNameFileAndLine shows with 'conf.ini'. kSample parses without error, so the name
    // is never seen in these tests.
    IniConfig config_ = IniConfig::parse(kSample, "sample.ini");
};

TEST_F(IniSample, SectionsAreCaseSensitiveAndDefaultIsNoSection) {
    // sections() keeps file order and leaves out DEFAULT. "Https = False" inside DEFAULT is only a
    // key, so it does not clash with the [https] section.
    EXPECT_EQ(config_.sections(), (std::vector<std::string>{"CW10", "Operations", "SMTP", "https"}));
    EXPECT_TRUE(config_.has_section("https"));
    EXPECT_FALSE(config_.has_section("Https"));
    EXPECT_FALSE(config_.has_section("DEFAULT"));
    // Keys are stored lower-cased, so "PORT = 443" is read back as "port".
    EXPECT_EQ(config_.get("https", "port"), "443");
}

TEST_F(IniSample, KeysIgnoreCaseAndFallBackToDefault) {
    // A key is found whatever its case, and DEFAULT can itself be read as a section.
    EXPECT_EQ(config_.get("DEFAULT", "PORT"), "8080");
    // SMTP has no port of its own, so the lookup falls through to DEFAULT and returns 8080.
    EXPECT_EQ(config_.get("SMTP", "Port"), "8080");  // from DEFAULT
    EXPECT_TRUE(config_.has_option("SMTP", "HTTPS"));
    EXPECT_TRUE(config_.has_option("DEFAULT", "https"));
    EXPECT_FALSE(config_.has_option("SMTP", "username"));
    // Fallback to DEFAULT applies only to a section that exists, so a missing section answers
    // false even though DEFAULT holds port.
    EXPECT_FALSE(config_.has_option("Nope", "port"));  // DEFAULT does not make a section exist
    // A ':' works as a separator just like '='.
    EXPECT_EQ(config_.get("DEFAULT", "name"), "site one");
    // An empty value is a present key with an empty string, not a missing option.
    EXPECT_EQ(config_.get("DEFAULT", "empty"), "");
}

TEST_F(IniSample, ValuesKeepInlineTextAndSplitAtFirstSeparator) {
    EXPECT_EQ(config_.get("Operations", "guest"), "getOnsiteCount, getOffsiteCount");
    // The line splits at its first separator. For "admin=a:b=c" that is the '=', so the rest, ':'
    // included, is the value.
    EXPECT_EQ(config_.get("Operations", "admin"), "a:b=c");
    // An inline ';' after the value is kept as text, and "%%" is returned as a single '%'.
    EXPECT_EQ(config_.get("CW10", "token_pwd"), "pa%ss ; not a comment");
}

// Only the outer whitespace of a value is trimmed. A caller that splits the list at commas still
// gets " getOffsiteCount" with its leading space and has to trim each name itself.
TEST_F(IniSample, OperationListKeepsLeadingSpaceOfLaterNames) {
    const std::string list = config_.get("Operations", "guest");
    const std::size_t comma = list.find(',');
    EXPECT_EQ(list.substr(0, comma), "getOnsiteCount");
    EXPECT_EQ(list.substr(comma + 1), " getOffsiteCount");
}

TEST_F(IniSample, ContinuationLinesJoinWithLineBreaks) {
    // Indented lines (spaces or a tab) after a key continue its value. They are joined with '\n'
    // and lose their indentation, and the blank line inside becomes an empty line because an
    // indented line follows it.
    EXPECT_EQ(config_.get("SMTP", "notes"), "first line\nsecond line\n\nthird after blank\ntabbed");
}

TEST_F(IniSample, SubstitutionFromSectionThenDefault) {
    // CW10 defines neither host nor port, so both %(name)s references resolve from DEFAULT.
    EXPECT_EQ(config_.get("CW10", "base_url"), "http://example.org:8080");
}

// parse accepted bad_pwd and missing_ref. The errors appear only on get, as ConfigError naming the
// fault without echoing the raw value.
TEST_F(IniSample, PercentErrorsSurfaceOnlyWhenTheValueIsRead) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad_pwd", "'%' must be followed by '%' or '('"},
        {"missing_ref", "interpolation key 'nothere'"},
    };
    for (const auto& [key, fragment] : cases) {
        try {
            config_.get("CW10", key);
            // Reached only if get returned normally for a value that must fail.
            ADD_FAILURE() << key;
        } catch (const ConfigError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("Bad value substitution"), std::string::npos) << message;
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
            // Checks that the message does not contain the value text itself.
            EXPECT_EQ(message.find("pa%ss"), std::string::npos) << "value leaked: " << message;
        }
    }
}

TEST_F(IniSample, MissingSectionOrKeyIsAClearError) {
    // The option name in the message is lower-cased (Token_Pwd2 becomes 'token_pwd2'), while the
    // section keeps the case it was asked with. DEFAULT counts as a section here, so only the
    // option is reported missing.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Nope", "port", "No section: 'Nope'"},
        {"CW10", "Token_Pwd2", "No option 'token_pwd2' in section: 'CW10'"},
        {"DEFAULT", "absent", "No option 'absent' in section: 'DEFAULT'"},
    };
    for (const auto& [section, key, message] : cases) {
        try {
            config_.get(section, key);
            ADD_FAILURE() << section << "/" << key;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(IniConfig, BooleanWords) {
    // Words match case-insensitively: 1/yes/true/on give true and 0/no/false/off give false.
    const std::vector<std::pair<std::string, bool>> words = {
        {"1", true}, {"yes", true}, {"True", true}, {"ON", true},
        {"0", false}, {"No", false}, {"false", false}, {"oFF", false},
    };
    for (const auto& [word, expected] : words) {
        const auto config = IniConfig::parse("[S]\nflag = " + word + "\n");
        EXPECT_EQ(config.get_bool("S", "flag"), expected) << word;
    }
    // Every other word, the empty value included, throws ConfigError instead of defaulting.
    for (const char* word : {"", "2", "y", "enabled", "truee"}) {
        const auto config = IniConfig::parse(std::string("[S]\nflag = ") + word + "\n");
        EXPECT_THROW(config.get_bool("S", "flag"), ConfigError) << word;
    }
}

TEST(IniConfig, WholeNumbers) {
    // get_int trims spaces, takes a sign, leading zeros and '_' between digits, so "1_000" gives
    // 1000.
    const std::vector<std::pair<std::string, long long>> good = {
        {"8080", 8080}, {" -12 ", -12}, {"+7", 7}, {"1_000", 1000}, {"007", 7},
    };
    for (const auto& [text, expected] : good)
        EXPECT_EQ(IniConfig::parse("[S]\nn = " + text + "\n").get_int("S", "n"), expected) << text;
    // Rejected: empty, letters, decimals, hex, '_' at either end or doubled, and a 20-digit value
    // beyond the range of long long.
    for (const char* text : {"", "abc", "80a", "1.5", "_1", "1_", "1__0", "0x10", "99999999999999999999"})
        EXPECT_THROW(IniConfig::parse(std::string("[S]\nn = ") + text + "\n").get_int("S", "n"), ConfigError)
            << text;
}

TEST(IniConfig, NestedSubstitutionPrefersTheSectionAndHasADepthLimit) {
    // url sits in DEFAULT and references user and scheme. scheme is defined after url, which works
    // because lookup happens at read time.
    const auto config = IniConfig::parse(
        "[DEFAULT]\nuser = anon\nurl = %(scheme)s://%(user)s@h\nscheme = http\n"
        "[A]\nuser = alice\npct = 100%%\nloop = %(loop)s\nref_pct = [%(pct)s]\n");
    // Names inside a DEFAULT value resolve against the section being read, so A's own user wins
    // here, while reading DEFAULT directly gives anon.
    EXPECT_EQ(config.get("A", "url"), "http://alice@h");
    EXPECT_EQ(config.get("DEFAULT", "url"), "http://anon@h");
    // pct holds "100%%". Referencing it yields a single '%', so escapes are not undone twice.
    EXPECT_EQ(config.get("A", "ref_pct"), "[100%]");
    try {
        // loop refers to itself, so expansion stops at the depth limit with "Recursion limit"
        // rather than running forever.
        config.get("A", "loop");
        ADD_FAILURE();
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("Recursion limit"), std::string::npos) << e.what();
    }
    // Malformed references, each rejected on read: a lone or trailing '%', an unclosed "%(", an
    // empty name, and a conversion other than 's'.
    for (const char* raw : {"%", "abc%", "%(x", "%()s", "%(user)d"}) {
        const auto c = IniConfig::parse(std::string("[B]\nuser = u\nv = ") + raw + "\n");
        EXPECT_THROW(c.get("B", "v"), ConfigError) << raw;
    }
}

TEST(IniConfig, FormatErrorsNameFileAndLine) {
    // Lines are counted from 1, including blank and comment lines. Duplicate keys compare
    // case-insensitively. DEFAULT may not be opened twice even though sections() never lists it.
    // The remaining cases are a key before any header, an indented first line with nothing to
    // continue, a line without a separator, an empty key, an empty header and bytes that are not
    // UTF-8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[A]\nk = 1\n[B]\n[A]\n", "[line 4]: section 'A' already exists"},
        {"[A]\nKey = 1\nkey: 2\n", "[line 3]: option 'key' in section 'A' already exists"},
        {"[DEFAULT]\nx = 1\n[DEFAULT]\ny = 2\n", "[line 3]: section 'DEFAULT' already exists"},
        {"[DEFAULT]\nx = 1\n[A]\nX = 2\n[DEFAULT]\n", "[line 5]: section 'DEFAULT' already exists"},
        {"\n# c\nk = v\n[A]\n", "[line 3]"},
        {"   indented = v\n", "[line 1]"},
        {"[A]\njust words\n", "[line 2]: not a section header"},
        {"[A]\n= value\n", "[line 2]"},
        {"[A]\n[]\n", "[line 2]"},
        {"[A]\nk = caf\xe9\n", "[line 2]: not valid UTF-8"},
    };
    for (const auto& [text, fragment] : cases) {
        try {
            IniConfig::parse(text, "conf.ini");
            ADD_FAILURE() << "accepted: " << text;
        } catch (const IniFormatError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("'conf.ini'"), std::string::npos) << message;
            // Besides the file name, each message must carry its "[line N]" fragment.
            EXPECT_NE(message.find(fragment), std::string::npos) << message;
        }
    }
}

TEST(IniConfig, LineLayoutRules) {
    // The input mixes CRLF and LF line ends. An indented "[not a header]" continues k1 instead of
    // opening a section, and text after "]" on a header line is ignored.
    const auto config = IniConfig::parse(
        "[A]\r\nk1 = v1\r\n  [not a header]\r\n\r\n  ; comment inside\r\n  more\r\nk2=\r\n"
        "[B] trailing\n  k3  :  spaced value  \n[C]\n\n\nk4 = x\n\n\n");
    // The indented ';' line is dropped from the continuation, while the blank line before it stays
    // as an empty line.
    EXPECT_EQ(config.get("A", "k1"), "v1\n[not a header]\n\nmore");
    EXPECT_EQ(config.get("A", "k2"), "");
    // Spaces around both the key and the ':' are trimmed, as are trailing spaces of the value.
    EXPECT_EQ(config.get("B", "k3"), "spaced value");
    EXPECT_EQ(config.get("C", "k4"), "x");  // trailing blank lines are not part of the value
}

TEST(IniConfig, SetAndWriteProduceTheWrittenForm) {
    // The comment is not kept, so write() cannot reproduce it.
    auto config = IniConfig::parse("[Build]\nGit_Hash = abc\n# dropped comment\nmulti = a\n  b\n");
    // set lower-cases the key, so it replaces Git_Hash instead of adding a second entry. Setting a
    // section that does not exist, like New, creates it.
    config.set("Build", "git_hash", "1234567");
    config.set("DEFAULT", "Path", "/opt/app/");
    config.set("New", "k", "");
    // DEFAULT is written first and every section ends with a blank line. Continuation lines are
    // written as "\n\t", and an empty value becomes "k = ".
    EXPECT_EQ(config.write(),
              "[DEFAULT]\npath = /opt/app/\n\n"
              "[Build]\ngit_hash = 1234567\nmulti = a\n\tb\n\n"
              "[New]\nk = \n\n");
    const auto reread = IniConfig::parse(config.write());
    // The tab-indented line written above parses back as a continuation, and New sees path through
    // DEFAULT.
    EXPECT_EQ(reread.get("Build", "multi"), "a\nb");
    EXPECT_EQ(reread.get("New", "path"), "/opt/app/");
    EXPECT_THROW(config.add_section("Build"), ConfigError);
    // A config with no sections and no DEFAULT keys writes nothing at all.
    EXPECT_EQ(IniConfig{}.write(), "");
}

TEST(IniConfig, ReadFile) {
    // The directory name carries the process id, so concurrent test runs do not share files.
    const auto dir = std::filesystem::temp_directory_path() / ("ini_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A missing file yields an empty config rather than an error.
    EXPECT_TRUE(IniConfig::read_file((dir / "absent.ini").string()).sections().empty());

    const auto path = (dir / "config.ini").string();
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(path) << "[Https]\ncert_file = cert.pem\n";
    EXPECT_EQ(IniConfig::read_file(path).get("Https", "CERT_FILE"), "cert.pem");

    // A default ofstream truncates, so the file now holds only the duplicated header.
    std::ofstream(path) << "[A]\n[A]\n";
    try {
        IniConfig::read_file(path);
        ADD_FAILURE();
    } catch (const IniFormatError& e) {
        // Errors from read_file use the full path as the file name.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

TEST(IniConfig, ReadingUpToAFaultKeepsWhatCameBefore) {
    const auto dir = std::filesystem::temp_directory_path() / ("ini_fault_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "config.ini").string();
    const std::string head = "[DEFAULT]\nport = 8080\n[CW10]\nbase_url = http://h\n  /x\n\n[A]\nk = 1\n";
    struct Case {
        std::string tail;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"K = 2\nlater = 3\n", "[line 9]: option 'k' in section 'A' already exists"},
        {"[CW10]\nlater = 3\n", "[line 9]: section 'CW10' already exists"},
        {"[DEFAULT]\nlater = 3\n", "[line 9]: section 'DEFAULT' already exists"},
        {"no separator here\nlater = 3\n", "[line 9]: not a section header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        std::ofstream(path, std::ios::trunc) << head << c.tail;
        std::string fault;
        // Instead of throwing, the fault message goes into fault, and the returned config keeps
        // everything parsed before the faulty line.
        const IniConfig config = IniConfig::read_file_up_to_fault(path, fault);
        EXPECT_NE(fault.find(path), std::string::npos) << fault;
        EXPECT_NE(fault.find(c.fragment), std::string::npos) << fault;
        EXPECT_EQ(config.get("DEFAULT", "port"), "8080");
        EXPECT_EQ(config.get("CW10", "base_url"), "http://h\n/x");
        EXPECT_EQ(config.get("A", "k"), "1");
        // Nothing after the fault is read, not even a valid line in the section the fault
        // reopened.
        EXPECT_FALSE(config.has_option("A", "later"));
        EXPECT_FALSE(config.has_option("CW10", "later"));
    }

    std::ofstream(path, std::ios::trunc) << head;
    // A successful read must overwrite the previous content of fault with an empty string.
    std::string fault = "stale";
    EXPECT_EQ(IniConfig::read_file_up_to_fault(path, fault).get("A", "k"), "1");
    EXPECT_EQ(fault, "");
    // As with read_file, a missing file gives an empty config and no fault.
    EXPECT_TRUE(IniConfig::read_file_up_to_fault((dir / "absent.ini").string(), fault).sections().empty());
    EXPECT_EQ(fault, "");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace krl
