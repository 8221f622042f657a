// The check tool's explanations: a reason for each rejected line, and the
// warnings about lines that read but probably do not mean what was written.
#include "config_fixture.h"
#include "daemon/config/explain.h"

namespace tarvex::testing {
namespace {

class ExplainTest : public ConfigTest {
 protected:
  // Reads text; the findings of the reading, then of the whole file.
  // The file gets mode; as_root hides the reasons of included files, as for
  // a reading with root's rights; switch_target: the file is checked as one
  // meant for SWITCH.
  ConfigExplainer explain(const std::string& text, const std::string& rsa_error = "",
                          std::filesystem::perms mode = std::filesystem::perms(0640),
                          bool as_root = false, const std::string& switch_target = "") {
    ConfigExplainer e;
    const std::string file = write("top.cfg", text);
    // These settings come before the reading because reasons are collected while the file is read.
    // The path given is the top file's, whose own lines keep their reasons.
    if (as_root) e.hide_included_reasons(file);
    if (!switch_target.empty()) e.expect_control_section(switch_target);
    // Emptied here so that log() afterwards holds what this reading wrote and not the messages of
    // an earlier case in the same test.
    clear_log();
    // The mode is set on the finished file because the stream that creates it leaves the
    // permissions to the umask. The default 0640 gives others no read right, so texts with digests
    // can be used without raising the warning about secrets.
    std::filesystem::permissions(file, mode);
    auto parsed = read_configuration(file, &e);
    // finish() works on the parsed configuration, so a rejected file, for which the reader returns
    // null, keeps the findings of the reading alone.
    if (parsed) e.finish(*parsed, rsa_error);
    return e;
  }
  static std::string joined(const std::vector<Finding>& findings) {
    std::string all;
    // Each finding becomes one row such as "2: unknown key ...", so a single search can check the
    // line and the wording together. The path is left out; a test that needs it reads it from the
    // finding itself.
    for (const Finding& f : findings) all += std::to_string(f.line) + ": " + f.text + "\n";
    return all;
  }
};

TEST_F(ExplainTest, EachRejectedLineGetsItsReason) {
  const struct {
    const char* text;
    int line;
    const char* reason;
  } cases[] = {
      {"bind 0\nnosuchkey 1\n", 2, "unknown key 'nosuchkey' in section Global (keys: bind,"},
      {"[User]\nbind 1080\n", 2, "unknown key 'bind' in section User"},
      {"bind\t1080\n", 1, "a tab inside 'bind\t1080': only spaces separate words"},
      {"maxusers 0\n", 1, "maxusers is -1 or a number 1 or more"},
      {"keepmappers yes\n", 1, "keepmappers is on or off, not 'yes'"},
      {"fintimeout 0\n", 1, "fintimeout is seconds, 1 to 2147483"},
      {"keepalive 40000\n", 1, "keepalive is seconds, 1 to 32767"},
      {"bind 70000\n", 1, "port 70000 is not 0 to 65535"},
      {"rereadfailure stay\n", 1, "rereadfailure is exit or keep, not 'stay'"},
      {"loglevel 3 4\n", 1, "loglevel takes one value, 2 given"},
      {"[User]\nip 10.0.0.0/33\n", 2, "the prefix length of '10.0.0.0/33' is not 1 to 32"},
      {"[User]\ndefrule alow\n", 2, "defrule is allow or deny, not 'alow'"},
      {"[User]\nip ::1\n", 2, "'::1' is an IPv6 address; only IPv4 addresses are read"},
      {"controlips 10.0.0.1:80\n", 1, "'10.0.0.1:80': an address list holds addresses, not ports"},
      {"proxyips 10.0.0.5 lb1\n", 1, "'lb1': proxyips holds addresses and address/prefix only"},
      {"proxyips 10.0.0.0/255.0.0.0\n", 1, "proxyips holds addresses and address/prefix only"},
      {"controlproxyips 10.0.0.300\n", 1, "10.0.0.300"},
      {"proxyips\n", 1, "proxyips names one balancer address or more"},
      {"[UdpMap]\nsendproxy v2\n", 2, "proxyips and sendproxy are a TcpMap's keys"},
      {"[TcpMap]\nsendproxy v1\n", 2, "sendproxy is v2, not 'v1'"},
      {"bind [::1]:1080\n", 1, "IPv6 address"},
      {"ipv6 maybe\n", 1, "ipv6 is on or off, not 'maybe'"},
      {"ipv6 on\n[User]\nip 2001:db8::/129\n", 3, "'2001:db8::/129' is not 1 to 128"},
      {"ipv6 on\nbind ::1:1080\n", 2, "no IPv6 address in brackets"},
      {"ipv6 on\nipv6 off\nbind [::1]:1080\n", 3, "IPv6 address"},
      {"[User]\nauth 255\n", 2, "auth is a method number 0 to 254"},
      {"[User]\ndenyproto socks4a\n", 2, "(socks4 refuses SOCKS4a clients too)"},
      {"[Rules]\nr allow tcp to example.com 80\n", 2, "'example.com' is a host name"},
      {"[Rules]\nr allow tcp to * 90-80\n", 2, "the port range '90-80' runs backwards"},
      {"[Rules]\nr permit tcp to * 80\n", 2, "the action is allow or deny, not 'permit'"},
      {"[Rules]\nr allow tcp to * 80 via up\n", 2, "the seventh word is \"through\", not 'via'"},
      {"[Rules]\nr allow tcp * 80\n", 2, "5 words given"},
      {"[Socks]\nup socks6 10.0.0.1 0\n", 2, "the kind is socks5, socks4 or httpproxy"},
      {"[Socks]\nup socks5 10.0.0.1 0,2,300\n", 2, "the methods are 1 to 10 numbers 0 to 254"},
      {"[Auth]\n127 m.so 1\n", 2, "an Auth method is 1 or 128 to 254, not '127'"},
      {"[TcpMap]\ndest ports 10.0.0.1:80 x\n", 2, "'ports' is no dest clause"},
      {"[UdpMap]\ndest onlogin a ips 10.0.0.1:80\n", 2, "expected ips or onips"},
      {"[TcpMap]\ndest ips 10.0.0.1:80 roundfrom first\n", 2,
       "roundfrom takes one value, last or next"},
      {"[TcpMap]\ndest onlogin ips 10.0.0.1:80\n", 2, "onlogin takes one or more login references"},
      {"[User]\nhandler m.so 0\n", 2, "the ordinal '0' is no number 1 or more"},
      {"[User]\nhandler m.so\n", 2, "handler takes a module and an ordinal"},
      {"[Logins]\nalice\n", 2, "a login is: name user [digest]; 1 word given"},
      {"[Tcp Map]\n", 1, "a section header is one word"},
      {"[Nope]\n", 1, "unknown section 'Nope' (sections: Global, Control,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigExplainer e = explain(c.text);
    // Fatal, because the checks below index the first reason, which an empty list does not have.
    // The log is printed too, as a line that logs a message of its own leaves no reason.
    ASSERT_EQ(e.reasons().size(), 1u) << joined(e.reasons()) << log();
    EXPECT_EQ(e.reasons()[0].line, c.line);
    EXPECT_NE(e.reasons()[0].text.find(c.reason), std::string::npos) << e.reasons()[0].text;
  }
}

// The reading itself logs that the rule is unknown, which already says what is wrong, so the
// explainer must not add a second account of the same line.
TEST_F(ExplainTest, ALineWithAMessageOfItsOwnNeedsNoReason) {
  const ConfigExplainer e = explain("[User]\nrules nope\n");
  EXPECT_TRUE(e.reasons().empty()) << joined(e.reasons());
  EXPECT_NE(log().find("Rule 'nope' not found"), std::string::npos);
}

TEST_F(ExplainTest, WarningsNameTheLineAndWhatItReallyMeans) {
  const struct {
    const char* text;
    int line;
    const char* warning;
  } cases[] = {
      {"[User]\nip 127.0.0.300 10.0.0.0/8\n", 2,
       "'127.0.0.300' is no address: it became a host pattern"},
      {"[User]\nip 127.0.0.l 10.0.0.0/8\n", 2, "'127.0.0.l' is no address"},
      {"[User]\nip 1.2.3\n", 2, "'1.2.3' is read as the address 1.2.0.3"},
      {"[User]\nip 010.0.0.1\n", 2, "'010.0.0.1' is read as the address 8.0.0.1"},
      {"[User]\nip 10.0.0.9-10.0.0.1\n", 2, "the range '10.0.0.9-10.0.0.1' runs backwards"},
      {"[User]\nip 10.0.0.0/8 *.example\n", 2,
       "the host pattern '*.example' also matches longer names (such as x.example.evil.test)"},
      {"[TcpMap]\ndest ips 10.0.0.1:80 onips office*\n", 2, "the host pattern 'office*'"},
      {"[User]\nip *\nauth 130\n", 3, "auth 130: no [Auth] line declares that method"},
      {"[User]\nip *\nauth 2\nlogins *\n", 3,
       "auth 2: SOCKS4 clients of this entry log in by user id alone"},
      {"[User]\nip *\nauth 2\ndenyproto socks4\n", 3, "auth 2 without logins or extpasswordauth"},
      {"[Rules]\nr allow udp to * 53\n", 2, "rule 'r': ports are not tested for UDP ASSOCIATE"},
      {"[Rules]\nr allow tcp to * 80\n", 2, "rule 'r': ports are tested for CONNECT only"},
      {"[Rules]\nno-localhost deny both to 127.0.0.0/8 *\n", 2,
       "the name 'no-localhost' is kept as 'no-localho'"},
      {"[Socks]\nupstream-main socks5 10.0.0.1 0\n", 2,
       "the name 'upstream-main' is kept as 'upstream-m' (10 characters); nextsocks must name it "
       "so"},
      {"[User]\nip *\n", 1, "defrule deny, yet BIND and UDP ASSOCIATE requests for 0.0.0.0:0"},
      {"[Rules]\nw allow tcp to * *\n[User]\nip *\nrules w\n", 3,
       "defrule deny, yet UDP ASSOCIATE requests"},
      {"[Socks]\nup socks5 10.0.0.1 0\n[Rules]\nr allow udp to 10.0.0.0/8 * through up\n"
       "[User]\nip *\nrules r\n",
       5,
       "rule 'r' names the next server 'up', but a UDP ASSOCIATE for 0.0.0.0:0 is made directly: "
       "the datagrams this rule decides there are dropped, never let past 'up'"},
      {"[Socks]\nup socks5 10.0.0.1 0\nweb httpproxy 10.0.0.2 0\n"
       "[Rules]\nr allow both to 10.0.0.0/8 * through up\n[User]\nip *\nnextsocks web\nrules r\n",
       6,
       "rule 'r' names the next server 'up', but a UDP ASSOCIATE or BIND for 0.0.0.0:0 is made "
       "through nextsocks 'web': the datagrams and BIND peers"},
      {"[Socks]\nweb httpproxy 10.0.0.2 0\n[User]\nip *\nnextsocks web\n", 3,
       "nextsocks 'web' is an HTTP proxy: the BIND and UDP ASSOCIATE requests it is to carry, "
       "every "
       "one for 0.0.0.0:0 among them, are refused"},
      {"[Socks]\nold socks4 10.0.0.2 0\n[User]\nip *\nnextsocks old\ndefrule allow\n", 3,
       "nextsocks 'old' is a socks4 server: the UDP ASSOCIATE requests"},
      {"[User]\nip host.example\ndefrule allow\n", 1,
       "this User entry has no address range in ip, so no client is ever given it"},
      {"controlbind 1081\ncontrolips 127.0.0.1\n", 1,
       "the control connection is not properly configured: no controllogin, controlpass, rsakey"},
      {"bind 0\ncontrollogin admin\ncontrolips 127.0.0.1\n", 2,
       "the control section has no controlbind: the daemon runs without a control connection"},
      {"controllogin ad:min\n", 1,
       "controllogin 'ad:min' holds a colon: the login message is name:password, split at its "
       "first colon"},
      {"", 0, "the file holds no settings"},
      {"loglevel 10\nparkidle 5\n", 2,
       "parkidle is set, but loglevel 10 logs every chunk: no relay is parked"},
      {"ipv6 on\n[Rules]\nno25 deny tcp to 0.0.0.0/0.0.0.0 25\n", 3,
       "rule 'no25' denies every IPv4 address but, with ipv6 on, no IPv6 one: write * for both"},
      {"ipv6 on\n[User]\nip 2001:db8::/32 *.v6.example\n", 3,
       "the host pattern '*.v6.example' also matches longer names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigExplainer e = explain(c.text);
    // A rejected text would never reach finish(), so this shows that a missing warning is not just
    // the result of a failed reading.
    EXPECT_TRUE(e.reasons().empty()) << log();
    const std::string all = joined(e.warnings());
    // The line is part of the searched text, as in "3: auth 130: no [Auth] line", so the right
    // words at the wrong line do not pass.
    EXPECT_NE(all.find(std::to_string(c.line) + ": " + c.warning), std::string::npos) << all;
  }
}

// The second argument goes to finish() and must come back in brackets inside the warning, so that
// the user learns why the module is not there. The warning sits on the controlbind line, here the
// second.
TEST_F(ExplainTest, AControlConnectionWithoutTheRsaModuleIsWarnedAbout) {
  const ConfigExplainer e = explain("bind 0\ncontrolbind 1081\n", "rsa.so not found");
  EXPECT_NE(joined(e.warnings())
                .find("2: controlbind is set, but this installation has no rsa module (rsa.so "
                      "not found)"),
            std::string::npos)
      << joined(e.warnings());
}

// The same text is read twice. As an ordinary configuration it gives no warning, so the lack of a
// control section may be reported only after expect_control_section().
TEST_F(ExplainTest, AFileForASwitchWithoutAControlSectionIsWarnedAbout) {
  const char* text = "bind 127.0.0.1:1080\n[User]\nip 127.0.0.1\nauth 0\ndefrule allow\n";
  const ConfigExplainer plain = explain(text);
  EXPECT_TRUE(plain.warnings().empty()) << joined(plain.warnings());
  const ConfigExplainer s =
      explain(text, "", std::filesystem::perms(0640), false, "maintenance.cfg");
  ASSERT_EQ(s.warnings().size(), 1u) << joined(s.warnings());
  // The finding carries the name of the switch target, not that of top.cfg, the file that was
  // actually read.
  EXPECT_EQ(s.warnings()[0].path, "maintenance.cfg");
  EXPECT_NE(s.warnings()[0].text.find("no control section: a daemon switched to this file"),
            std::string::npos);
}

TEST_F(ExplainTest, ACarefulFileGetsNoWarning) {
  const ConfigExplainer e = explain(
      "bind 127.0.0.1:1080\nmaxusers 10\n"
      "[Rules]\nlan deny both to 192.168.0.0/16 *\nsmtp deny tcp to * 25\n"
      "any allow both to * *\n"
      "[Logins]\nalice alice K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n"
      "[User]\nip 10.0.0.0/8 192.168.1.1-192.168.1.20\nauth 2\nlogins alice\n"
      "denyproto socks4\nrules lan smtp any\n"
      "[User:local]\nip 127.0.0.1\nauth 0\ndefrule allow\n"
      // Rules that name the server the entry's nextsocks names.
      "[Socks]\nup socks5 10.0.0.1 0\n[Rules]\nvia allow both to 10.2.0.0/16 * through up\n"
      "[User:chained]\nip 10.1.0.0/16\nnextsocks up\nrules via any\n");
  EXPECT_TRUE(e.reasons().empty()) << log();
  EXPECT_TRUE(e.warnings().empty()) << joined(e.warnings());
}

// What counts is the read right of others: 0640 lets the group read and gives no warning, 0604
// shuts the group out and still gives one. The file must also hold a secret: a next server with a
// user name but no password gives none at 0644.
TEST_F(ExplainTest, AFileWithSecretsThatEveryUserMayReadIsWarnedAbout) {
  using std::filesystem::perms;
  const struct {
    const char* text;
    perms mode;
    const char* held;  // nullptr: no warning
  } cases[] = {
      {"[Logins]\nalice alice K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n", perms(0644),
       "password digests"},
      {"[Logins]\nalice alice K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n", perms(0640),
       nullptr},
      {"[Socks]\nup socks5 127.0.0.1:1080 2 relay secret\n", perms(0604),
       "a next server's password"},
      {"[Socks]\nup socks5 127.0.0.1:1080 2 relay\n", perms(0644), nullptr},
      {"bind 0\ncontrolpass K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=\n", perms(0644),
       "the control password's digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string all = joined(explain(c.text, "", c.mode).warnings());
    // The fixed part of the wording is looked for on its own, so a case without a secret proves
    // that this warning is absent while unrelated ones may still appear.
    const bool warned = all.find("every user may read it") != std::string::npos;
    EXPECT_EQ(warned, c.held != nullptr) << all;
    if (c.held) {
      EXPECT_NE(all.find("2: this file holds " + std::string(c.held)), all.npos) << all;
    }
  }
}

// With root's rights the reader opens files that the person running the tool may not read, so a
// reason that quotes the line would show them its content. The samples put "secret" where a reason
// would normally quote the text, as an unknown key, a bad value or a host name, so one search
// serves them all.
TEST_F(ExplainTest, ReadingWithRootsRightsQuotesNothingOfARejectedIncludedLine) {
  // The first lines of files only root may read, brought in by an include.
  const char* lines[] = {
      "root:$y$j9T$secretsalt$secrethash:19000:0:99999:7:::\n",
      "bind secret\n",
      "[User]\ndefrule secret\n",
      "[Rules]\nsecret allow tcp to secrethost *\n",
  };
  const std::string include = "#include <" + path("secret.cfg") + ">\n";
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    // The include line stays the same for all samples; only the file it names is rewritten before
    // each reading.
    write("secret.cfg", text);
    const std::string reasons =
        joined(explain(include, "", std::filesystem::perms(0600), true).reasons());
    // The rejection must still be reported, with a note in place of the quoted words.
    EXPECT_NE(reasons.find("not shown"), std::string::npos) << reasons;
    // joined() leaves out the path field, so this covers the texts of the findings, which may not
    // even name secret.cfg.
    EXPECT_EQ(reasons.find("secret"), std::string::npos) << reasons;
    // Read with an ordinary user's rights, or in the file named, the reason is there.
    EXPECT_EQ(joined(explain(include).reasons()).find("not shown"), std::string::npos);
    // Here the sample is the top file itself, the path handed to hide_included_reasons(), so its
    // lines are explained although as_root is set.
    const std::string own = joined(explain(text, "", std::filesystem::perms(0600), true).reasons());
    EXPECT_EQ(own.find("not shown"), std::string::npos) << own;
  }
}

}  // namespace
}  // namespace tarvex::testing
