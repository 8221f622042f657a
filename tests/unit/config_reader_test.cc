// The line reader and preprocessor: pieces, comments, tokens, defines,
// includes, headers and the reporting of errors with file and line.
#include <arpa/inet.h>
#include <sys/stat.h>

#include "config_fixture.h"
#include "daemon/config/generation.h"
#include "daemon/config/reading.h"
#include "daemon/frame/process.h"

namespace tarvex::testing {
namespace {

// Feeds short texts to read_configuration() through the fixture and checks either the ParsedConfig
// it returns or, when it returns null, the messages in the log. Rules that one text can show are
// rows of kCases, which ReaderCases passes to run_case(); bind_port() builds the check that a bind
// line took effect with the given port. The tests after the table need several files or readings,
// or a closer look at the log: includes, size and depth limits, and a failed load over a running
// configuration.
Check bind_port(uint16_t port) {
  return [port](const ParsedConfig& p) { EXPECT_EQ(p.global.bind_port, port); };
}

// Texts are built by appending: GCC 12 at -O3 reports a false -Wrestrict
// overlap for "literal" + std::string temporaries.
std::string include_of(const std::string& file) {
  std::string line = "#include <";
  line += file;
  line += ">\n";
  return line;
}

// Fills up with spaces so that what follows ends at a known column: pad_to("bind", 249) plus
// "1081" is 253 characters, the longest line accepted, and with 250 it is 254 and refused. Spaces
// only separate tokens, so the length changes and the meaning does not. A string longer than n
// would be cut.
std::string pad_to(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The names become test names with every character other than a letter or digit turned into an
// underscore, so they must still differ after that. Rows whose bind line is a comment expect port
// 1080, the default. In the long comment rows the text before " auth 0" is exactly 254 characters:
// "auth 2 ;" is 8 and the letters are 246.
const Case kCases[] = {
    {"defaults without any header", "", true, nullptr,
     [](const ParsedConfig& p) {
       // An empty text is a valid configuration, and these are the values of settings that no line
       // has touched.
       EXPECT_EQ(p.global.bind_port, 1080);
       EXPECT_EQ(p.global.bind_address.ipv4_net(), 0u);
       EXPECT_EQ(p.global.maxusers, -1);
       EXPECT_EQ(p.global.timeout, 30000);
       EXPECT_EQ(p.global.loglevel, 0);
       EXPECT_EQ(p.global.control_port, 0);
     }},
    {"spaces separate tokens", "bind     1081\n", true, nullptr, bind_port(1081)},
    {"a tab belongs to the token", "bind\t1081\n", false, "Syntax error at ", nullptr},
    {"crlf line ends", "bind 1081\r\nloglevel 3\r\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The carriage return must go together with the line feed. Kept, it would belong to the
       // last token, and "1081\r" is no port.
       EXPECT_EQ(p.global.bind_port, 1081);
       EXPECT_EQ(p.global.loglevel, 3);
     }},
    {"last line without line feed", "bind 1081", true, nullptr, bind_port(1081)},
    {"error on a last line without line feed", "bind 1081\nbogus 1", false,
     "Syntax error at TOP:2\n", nullptr},
    {"semicolon line comment", ";bind x\n", true, nullptr, bind_port(1080)},
    {"hash line comment", "#bind x\n", true, nullptr, bind_port(1080)},
    {"trailing comment token", "bind 1081 ;x y\n", true, nullptr, bind_port(1081)},
    {"trailing hash token", "bind 1081 #x\n", true, nullptr, bind_port(1081)},
    {"semicolon inside a token is kept", "controlips gw;1 ;x\n", true, nullptr,
     [](const ParsedConfig& p) {
       // A semicolon opens a comment only at the start of a token, so "gw;1" stays whole while
       // ";x" is dropped. A single entry in the list proves both.
       ASSERT_EQ(p.global.control_names.size(), 1u);
       EXPECT_EQ(p.global.control_names.front().pattern, "gw;1");
     }},
    {"a line of 253 characters is read whole", pad_to("bind", 249) + "1081\n", true, nullptr,
     bind_port(1081)},
    {"a longer line is rejected, never split", pad_to("bind", 250) + "1081\n", false,
     "Line too long at TOP:1, more than 253 characters\n", nullptr},
    {"a long line is not split into a second line",
     pad_to("loglevel 3", 254) + "junk 1\nbind 1081\n", false, "Syntax error at TOP:1\n", nullptr},
    {"cr lf is not counted", pad_to("loglevel 3", 253) + "\r\njunk 1\r\n", false,
     "Syntax error at TOP:2\n", nullptr},
    // Whatever follows the comment mark is comment, however long the line
    // (once read in 254-character pieces, " auth 0" became a line).
    {"a long comment line cannot end in a setting",
     "[User]\nauth 2\n;" + std::string(253, 'c') + " auth 0\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.users.front().auth, 2); }},
    {"a long trailing comment cannot end in a setting",
     "[User]\nauth 2 ;" + std::string(246, 'c') + " auth 0\n", true, nullptr,
     [](const ParsedConfig& p) { EXPECT_EQ(p.users.front().auth, 2); }},
    {"a long comment keeps the line count", "#" + std::string(600, 'c') + "\njunk 1\n", false,
     "Syntax error at TOP:2\n", nullptr},
    {"a long define is rejected", "#define X" + std::string(300, ' ') + "1\n", false,
     "Line too long at TOP:1", nullptr},
    {"a file of NUL bytes is no configuration", std::string(1000, '\0'), false,
     "Line too long at TOP:1", nullptr},
    {"a comment mark beyond the limit does not save a line", pad_to("loglevel 3", 260) + ";c\n",
     false, "Line too long at TOP:1", nullptr},
    {"ctrl-z ends the file", "bind 1081\r\n\x1a", true, nullptr, bind_port(1081)},
    {"nothing after ctrl-z is read", "bind 1081\x1a\nbogus\n", true, nullptr, bind_port(1081)},
    {"a lone cr is an ordinary character", "bind 1081\rloglevel 3\n", false,
     "Syntax error at TOP:1\n", nullptr},
    {"define substitution", "#define PORT 1081\nbind PORT\n", true, nullptr, bind_port(1081)},
    {"define names are case-sensitive", "#define PORT 1081\nbind port\n", false,
     "Syntax error at TOP:2\n", nullptr},
    {"directive keywords ignore case", "#DEFINE PORT 1081\nbind PORT\n", true, nullptr,
     bind_port(1081)},
    {"indented define is a comment", " #define PORT 1081\nbind PORT\n", false,
     "Syntax error at TOP:2\n", nullptr},
    {"define chain", "#define A B\n#define B 1081\nbind A\n", true, nullptr, bind_port(1081)},
    {"define to several tokens", "#define BIND bind 1081\nBIND\n", true, nullptr, bind_port(1081)},
    {"later define replaces", "#define P 1081\n#define P 1082\nbind P\n", true, nullptr,
     bind_port(1082)},
    {"undef removes", "#define P 1081\n#undef P\nbind P\n", false, "Syntax error at TOP:3\n",
     nullptr},
    {"undef of an unknown name", "#undef NOPE\nbind 1081\n", true, nullptr, bind_port(1081)},
    {"define without a name", "#define\n", false, "Syntax error at TOP:1\n", nullptr},
    {"undef without a name", "#undef\n", false, "Syntax error at TOP:1\n", nullptr},
    {"empty define keeps the name", "#define E\nbind 1081 E\n", false, "Syntax error at TOP:2\n",
     nullptr},
    {"space-only define vanishes", "#define S \nbind 1081 S\n", true, nullptr, bind_port(1081)},
    {"comment in a define takes effect where used", "#define C ;x\nbind 1081 C junk\n", true,
     nullptr, bind_port(1081)},
    {"self-referring define overflows", "#define A A x\nbind A\n", false,
     "Bufffer overflow in define processing. Try to reduce defines\n", nullptr},
    {"overflow is a syntax error of the line", "#define A A x\nbind A\n", false,
     "Syntax error at TOP:2\n", nullptr},
    {"header with a label", "[TcpMap:web]\nbind 8080\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The label after the colon does not change the kind of section. A mapper keeps its port in
       // network byte order, unlike global.bind_port, hence the ntohs.
       ASSERT_EQ(p.mappers.size(), 1u);
       EXPECT_EQ(ntohs(p.mappers.front().bind_addr.port_net()), 8080);
     }},
    {"header names ignore case", "[gLoBaL]\nbind 1081\n", true, nullptr, bind_port(1081)},
    {"control header continues global", "[Control]\nbind 1081\n", true, nullptr, bind_port(1081)},
    {"header with a space", "[Tcp Map]\n", false, "Syntax error at TOP:1\n", nullptr},
    {"unknown header", "[Nope]\n", false, "Syntax error at TOP:1\n", nullptr},
    {"header without closing", "[Global\n", false, "Syntax error at TOP:1\n", nullptr},
    {"header with colon and no bracket", "[Global:x\nbind 1081\n", true, nullptr, bind_port(1081)},
    {"header followed by a token", "[Global] x\n", false, "Syntax error at TOP:1\n", nullptr},
    {"include without brackets", "bind 1081\n#include inc.cfg\n", false, "Syntax error at TOP:2\n",
     nullptr},
    {"include with brackets reversed", "#include >x<\n", false, "Syntax error at TOP:1\n", nullptr},
    {"include of a missing file", "#include </nonexistent/x.cfg>\n", false,
     "can't open file /nonexistent/x.cfg\n", nullptr},
    {"include of a folder", "#include </tmp>\n", false, "can't open file /tmp\n", nullptr},
    {"users keep file order, mappers reverse",
     "[User]\nauth 2\n[TcpMap]\nbind 1\n[User]\nauth 0\n[UdpMap]\nbind 2\n", true, nullptr,
     [](const ParsedConfig& p) {
       // The two lists are built in opposite directions. The users, auth 2 and then auth 0, come
       // out as written, while the UdpMap on port 2, written after the TcpMap on port 1, stands at
       // the front.
       ASSERT_EQ(p.users.size(), 2u);
       EXPECT_EQ(p.users.front().auth, 2);
       EXPECT_EQ(p.users.back().auth, 0);
       ASSERT_EQ(p.mappers.size(), 2u);
       EXPECT_FALSE(p.mappers.front().is_tcp);
       EXPECT_EQ(ntohs(p.mappers.front().bind_addr.port_net()), 2);
       EXPECT_TRUE(p.mappers.back().is_tcp);
     }},
    {"the first error ends the reading", "bogus\nbind x\n", false, "Syntax error at TOP:1\n",
     [](const ParsedConfig&) {}},
};

// GoogleTest makes a new fixture object for every row, so SetUp() starts each one with its own
// folder member and log.
class ReaderCases : public ConfigTest, public ::testing::WithParamInterface<Case> {};

// For a rejected row run_case() also wants "Syntax error at" in the log, whatever message the row
// names. So the rows for define overflow and for missing includes show that their special message
// comes in addition to the syntax error.
TEST_P(ReaderCases, ReadsAsExpected) { run_case(GetParam()); }

// case_name supplies the last part of the test name, so one rule can be run alone, for instance
// Lines/ReaderCases.ReadsAsExpected/define_chain.
INSTANTIATE_TEST_SUITE_P(Lines, ReaderCases, ::testing::ValuesIn(kCases), case_name);

TEST_F(ConfigTest, SecondOfTwoErrorsIsNeverReached) {
  // Both lines are faulty, so a reader that went on after the first would report the second as
  // well.
  EXPECT_EQ(read("bogus\nbind x\n"), nullptr);
  EXPECT_EQ(log().find("top.cfg:2"), std::string::npos);
}

// An included file acts as if its lines stood in place of the directive. inc.cfg starts inside the
// [User] section opened by the top file, defines AUTH and leaves [Logins] open, and all three must
// carry across the file boundary.
TEST_F(ConfigTest, IncludeSharesSectionDefinesAndHasItsOwnLineNumbers) {
  write("inc.cfg", "ip 10.0.0.1\n#define AUTH 2\n[Logins]\n");
  auto parsed = read("[User]\n#include <" + path("inc.cfg") + ">\nbob bob\n[User]\nauth AUTH\n");
  ASSERT_NE(parsed, nullptr) << log();
  ASSERT_EQ(parsed->users.size(), 2u);
  // The ip line of inc.cfg belongs to the user entry opened before the include.
  EXPECT_EQ(parsed->users.front().ip_ranges.size(), 1u);
  EXPECT_EQ(parsed->users.back().auth, 2);
  // "bob bob" directly follows the include and is a login only because the header at the end of
  // inc.cfg still holds.
  ASSERT_EQ(parsed->logins.size(), 1u);
  EXPECT_EQ(parsed->logins.front().user, "bob");

  // The bad line and the include directive are both second in their files, so only the paths tell
  // the two messages apart.
  write("bad.cfg", "bind 1081\nbogus\n");
  EXPECT_EQ(read("loglevel 1\n#include <" + path("bad.cfg") + ">\n"), nullptr);
  const std::string text = log();
  const size_t inner = text.find("Syntax error at " + path("bad.cfg") + ":2\n");
  const size_t outer = text.find("Syntax error at " + path("top.cfg") + ":2\n");
  EXPECT_NE(inner, std::string::npos) << text;
  EXPECT_NE(outer, std::string::npos) << text;
  // The innermost place is logged first; the failure then passes outwards and the including file
  // adds the line of its directive.
  EXPECT_LT(inner, outer);
}

// Everything between the angle brackets is the name, the space included, and words after the
// closing bracket are ignored. A relative name is looked up from the working folder, so the test
// moves there for both readings.
TEST_F(ConfigTest, IncludeNameIsTakenAsItStandsRelativeToTheWorkingFolder) {
  write("my inc.cfg", "bind 1082");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto parsed = read("#include <my inc.cfg> trailing words\n");
  // The directive ignores case and is recognised by its first 8 characters.
  auto capitals = read("#INCLUDEd <my inc.cfg>\n");
  // Restored before the first ASSERT, which leaves the function at once on failure and would keep
  // the process in the temporary folder for later tests.
  std::filesystem::current_path(old);
  ASSERT_NE(parsed, nullptr) << log();
  EXPECT_EQ(parsed->global.bind_port, 1082);
  ASSERT_NE(capitals, nullptr) << log();
  EXPECT_EQ(capitals->global.bind_port, 1082);
}

TEST_F(ConfigTest, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  // Each of these once hung the reader or read as a valid configuration.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here; /dev/zero opens
  // at once but never ends. Both must therefore be refused by their kind and not after an attempt
  // to read them to the end.
  for (const std::string& name : {std::string("/dev/zero"), path("fifo")}) {
    EXPECT_EQ(read("bind 1081\n#include <" + name + ">\n"), nullptr) << name;
    const std::string text = log();
    // Three messages are wanted: why the file is refused, that the include could not be opened,
    // and where the directive stands.
    EXPECT_NE(text.find(name + " is not a regular file\n"), std::string::npos) << text;
    EXPECT_NE(text.find("can't open file " + name + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Syntax error at " + path("top.cfg") + ":2\n"), std::string::npos);
  }
  // A file of comment lines: exactly at the limit it reads, one byte more it does not.
  const std::string limit_file(static_cast<size_t>(kMaxConfigFileSize), '\n');
  // Line feeds alone make empty lines, which set nothing, so the size is the only thing that can
  // fail. The limit of 4194304 bytes is 4 * 1024 * 1024.
  write("big.cfg", limit_file);
  EXPECT_NE(read("#include <" + path("big.cfg") + ">\n"), nullptr) << log();
  write("big.cfg", limit_file + "\n");
  EXPECT_EQ(read("#include <" + path("big.cfg") + ">\n"), nullptr);
  EXPECT_NE(log().find(path("big.cfg") + " is larger than 4194304 bytes\n"), std::string::npos)
      << log();
}

TEST_F(ConfigTest, IncludeCycleEndsWithTheDepthMessage) {
  // The file includes itself, so only the count of levels can end the reading. The top file is not
  // counted: loop.cfg is read at depths 1 to 16 and refused at 17.
  write("loop.cfg", include_of(path("loop.cfg")));
  EXPECT_EQ(read(include_of(path("loop.cfg"))), nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("Includes nested deeper than 16 levels, " + path("loop.cfg") + " not read"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Syntax error at " + path("top.cfg") + ":1\n"), std::string::npos);
}

TEST_F(ConfigTest, IncludesNestUpToTheLimit) {
  // Files f0 .. f16: the top file includes f0, which is at depth 1, so f15 is
  // at depth 16 and still read.
  auto file = [](int i) { return std::string(1, 'f').append(std::to_string(i)); };
  // f0 to f14 each include the next file and f15 holds the only setting, so port 1090 can come
  // from the deepest level alone.
  for (int i = 0; i < 16; ++i)
    write(file(i), i < 15 ? include_of(path(file(i + 1))) : "bind 1090\n");
  auto parsed = read(include_of(path(file(0))));
  ASSERT_NE(parsed, nullptr) << log();
  EXPECT_EQ(parsed->global.bind_port, 1090);
}

TEST_F(ConfigTest, DefineOverflowAtTheBufferSize) {
  // S stands for 240 spaces; each use grows the line by 239 bytes. The length
  // counted includes the comment at the end of the line. With a line of 67
  // bytes the fourth use makes it exactly 1024 bytes long, which still fits.
  const std::string define = "#define S" + std::string(240, ' ') + "\n";
  // This is 19 characters, so 48 letters bring it to 67 and 49 bring it to 68. They follow the
  // comment mark and change nothing but the length. The define line, at 249 characters, and this
  // one both stay below the limit of 253, so only the growth during replacement is tested.
  const std::string line = "bind 1081 S S S S ;";
  auto parsed = read(define + line + std::string(67 - line.size(), 'x') + "\n");
  ASSERT_NE(parsed, nullptr) << log();
  EXPECT_EQ(parsed->global.bind_port, 1081);
  // One letter more and the fourth replacement no longer fits, although only comment text was
  // added.
  EXPECT_EQ(read(define + line + std::string(68 - line.size(), 'x') + "\n"), nullptr);
  EXPECT_NE(log().find("Bufffer overflow in define processing"), std::string::npos);
}

TEST_F(ConfigTest, EachReadingStartsInGlobalWithNoDefines) {
  // This reading ends inside [User] with P defined; neither may be left over for the next one.
  ASSERT_NE(read("#define P 1081\n[User]\nauth 2\n"), nullptr);
  auto parsed = read("bind 1082\n");
  ASSERT_NE(parsed, nullptr) << log();
  // bind is no key of [User], so the line would have been rejected had the section survived from
  // the first reading.
  EXPECT_EQ(parsed->global.bind_port, 1082);
  EXPECT_TRUE(parsed->users.empty());
  // P is an ordinary word again and no port number, so the line fails.
  EXPECT_EQ(read("bind P\n"), nullptr);
}

TEST_F(ConfigTest, FailedLoadKeepsTheRunningGeneration) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // The applied settings name the main log, so both files keep it here.
  const std::string keep_log = "bind 0\nlogfile " + log_path_ + "\n";
  ASSERT_EQ(load_configuration(write("good.cfg", keep_log + "[User]\nauth 2\n"), LoadKind::kFirst),
            LoadResult::kLoaded)
      << log();
  const auto running = current_generation();
  ASSERT_EQ(running->users.size(), 1u);
  // "auth 0" is valid and comes before the bad line, so a load that applied settings while reading
  // would leave 0 where 2 is expected below.
  EXPECT_EQ(
      load_configuration(write("bad.cfg", keep_log + "[User]\nauth 0\nbogus\n"), LoadKind::kFirst),
      LoadResult::kNotRead);
  std::filesystem::current_path(old);
  // Compares the pointers, so an equal copy put in place of the running generation would fail as
  // well.
  EXPECT_EQ(current_generation(), running);
  EXPECT_EQ(current_generation()->users.front().auth, 2);
  EXPECT_NE(log().find("Failed reading config file"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::testing
