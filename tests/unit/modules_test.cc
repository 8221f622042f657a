// Binding extension modules: names, ordinals, the registry across loads, the
// init call, and the example module's documented behaviour.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/config/ext_function.h"
#include "daemon/config/model.h"
#include "daemon/log/log.h"
#include "tests/unit/temp_dir.h"

namespace tarvex {
namespace {

// The tests pass this same string to the binder and the ext lines and expect it unchanged in the
// log messages, so a different spelling of the path would break those comparisons.
const std::string kExample = std::string(TARVEX_BUILD_DIR) + "/modules/example.so";

// Gives each test its own directory and main log, because the binder's failures are checked
// through the messages they leave there. The module registry and the log settings are shared by
// the whole process and outlive a single test.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // A fatal failure here keeps the test body from running, so no test writes its log or files
    // below an empty path.
    ASSERT_FALSE(dir_.empty());
    log_set_threshold(10);
    log_set_main_file(dir_ + "/main.log");
  }
  void TearDown() override {
    // Leave the registry empty for the next test of this process.
    refresh_modules({}, -1);
    log_set_main_file("");
  }
  // Reads the file anew on each call, so messages written since the last check are seen. A file
  // that cannot be opened gives an empty string.
  std::string log_text() {
    std::ifstream f(dir_ + "/main.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Searches everything logged since the test began, so a text that an earlier step also logs
  // would prove nothing about a later one.
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

  TempDir tmp_;
  std::string dir_;
};

TEST(ModuleFileName, SharedObjectSuffix) {
  // The suffix is recognised in any case, so EXAMPLE.SO stays as it is. A name with a slash is
  // left alone even without a suffix, while a.dll has neither and gets .so appended.
  struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"example", "example.so"},    {"example.so", "example.so"},
      {"EXAMPLE.SO", "EXAMPLE.SO"}, {"./mods/example", "./mods/example"},
      {"mods/x.so", "mods/x.so"},   {"a.dll", "a.dll.so"},
  };
  for (auto& c : cases) EXPECT_EQ(module_file_name(c.name), c.file) << c.name;
}

TEST_F(ModulesTest, BindsEveryKindFromTheExampleModule) {
  ExtFn<tarvex_init_fn> init;
  ExtFn<tarvex_auth_fn> auth;
  ExtFn<tarvex_coder_fn> coder;
  ExtFn<tarvex_shutdown_fn> shutdown;
  ExtFn<tarvex_dynauth_fn> dynauth;
  ExtFn<tarvex_extpasswordauth_fn> passwd;
  ExtFn<tarvex_extrules_fn> rules;
  ExtFn<tarvex_extdest_fn> dest;
  ExtFn<tarvex_handler_fn> pass, filter;
  EXPECT_EQ(bind_ext_function("init", kExample, "1", &init), 0);
  EXPECT_EQ(bind_ext_function("auth", kExample, "2", &auth), 0);
  EXPECT_EQ(bind_ext_function("coder", kExample, "3", &coder), 0);
  EXPECT_EQ(bind_ext_function("shutdown", kExample, "4", &shutdown), 0);
  EXPECT_EQ(bind_ext_function("dynauth", kExample, "5", &dynauth), 0);
  EXPECT_EQ(bind_ext_function("extpasswordauth", kExample, "6", &passwd), 0);
  EXPECT_EQ(bind_ext_function("extrules", kExample, "7", &rules), 0);
  EXPECT_EQ(bind_ext_function("extdest", kExample, "8", &dest), 0);
  EXPECT_EQ(bind_ext_function("handler", kExample, "9", &pass), 0);
  EXPECT_EQ(bind_ext_function("handler", kExample, "10", &filter), 0);
  // One registry entry for all of them, shared by every bound function.
  auto reg = module_registry();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg.front().in_use);
  EXPECT_EQ(coder.module, reg.front().handle);

  // The coder XORs each byte with 85: 'a' is 97 and becomes 52, and the final zero becomes 85
  // itself. The second call, with the last argument 1, applies the reverse step and restores all
  // three bytes.
  uint8_t buf[] = {'a', 'b', 0};
  int32_t len = 3;
  ASSERT_EQ(coder(tarvex_handle{0}, nullptr, nullptr, buf, &len, 0), 0);
  EXPECT_EQ(buf[0], 'a' ^ 85);
  EXPECT_EQ(buf[2], 85);
  ASSERT_EQ(coder(tarvex_handle{0}, nullptr, nullptr, buf, &len, 1), 0);
  EXPECT_EQ(std::memcmp(buf, "ab", 3), 0);
  EXPECT_EQ(len, 3);

  // The port is passed in network byte order. A result of 1 refuses the request, here for port 9,
  // and 0 lets it pass.
  EXPECT_EQ(rules(0, 0, htons(9), 1, nullptr), 1);
  EXPECT_EQ(rules(0, 0, htons(80), 1, nullptr), 0);
  EXPECT_EQ(rules(0, 0, 0, 2, nullptr), 0);

  // Starts at a value the module would not choose, so the 0 checked below shows that the call
  // wrote it.
  uint8_t method = 77;
  EXPECT_EQ(dynauth(nullptr, &method), 0);
  EXPECT_EQ(method, 0);

  // Refused logins must leave the handle at zero, and each accepted one must give a new non-zero
  // handle, so two logins of the same user stay distinct.
  tarvex_handle session = 0;
  EXPECT_NE(passwd(&session, nullptr, "exuser", "wrong"), 0);
  EXPECT_NE(passwd(&session, nullptr, "other", "expass"), 0);
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(passwd(&session, nullptr, "exuser", "expass"), 0);
  EXPECT_NE(session, 0u);
  tarvex_handle s4 = 0;
  EXPECT_EQ(passwd(&s4, nullptr, "exuser", nullptr), 0);  // SOCKS4: no password
  EXPECT_NE(s4, session);
  EXPECT_EQ(shutdown(session), 0);

  // Any address serves here: the test only checks that the module leaves the choice it was given
  // unchanged.
  const void* group = &method;
  EXPECT_EQ(dest(session, &group), 0);
  EXPECT_EQ(group, &method);

  // The first handler passes every chunk. The second gives 1 for the DROP chunk and 2 for END,
  // while DRO, one letter short of the word, passes like plain data.
  struct {
    const char* chunk;
    int32_t pass_rc, filter_rc;
  } chunks[] = {{"DROP this", 0, 1}, {"END", 0, 2}, {"data", 0, 0}, {"DRO", 0, 0}, {"", 0, 0}};
  for (auto& c : chunks) {
    uint8_t b[16];
    // The length leaves out the terminating zero, so the empty chunk reaches the handlers with
    // length 0. The longest chunk, 9 bytes, fits the 16-byte buffer.
    int32_t n = std::strlen(c.chunk);
    std::memcpy(b, c.chunk, n);
    EXPECT_EQ(pass(0, -1, -1, nullptr, nullptr, b, &n, 0, 1), c.pass_rc) << c.chunk;
    EXPECT_EQ(filter(0, -1, -1, nullptr, nullptr, b, &n, 0, 1), c.filter_rc) << c.chunk;
  }
}

TEST_F(ModulesTest, AuthExchangeOnBothSides) {
  ExtFn<tarvex_auth_fn> auth;
  ASSERT_EQ(bind_ext_function("auth", kExample, "2", &auth), 0);
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // One thread plays both sides, so the token must be queued before the module reads; sent after
    // the call, it would leave the module waiting forever.
    ASSERT_EQ(send(sv[1], good ? "EXAMPLE!" : "EXAMPLE?", 8, 0), 8);
    char user[31] = "";
    tarvex_handle session = 0;
    EXPECT_EQ(auth(&session, sv[0], user, 0), good ? 0 : 1);
    // Preset to neither expected answer, so only a byte really received can match.
    char answer = 9;
    ASSERT_EQ(recv(sv[1], &answer, 1, 0), 1);
    EXPECT_EQ(answer, good ? 0 : 1);
    EXPECT_STREQ(user, good ? "exuser" : "");
    EXPECT_EQ(session != 0, good);
    close(sv[0]);
    close(sv[1]);
  }
  // Towards a next server: the module speaks first and reads the answer.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The next server's zero byte, meaning accepted, is queued ahead of the call for the same reason
  // as the token above.
  ASSERT_EQ(send(sv[1], "\0", 1, 0), 1);
  tarvex_handle session = 0;
  EXPECT_EQ(auth(&session, sv[0], nullptr, 1), 0);
  // One byte longer than the token and zeroed, so that the 8 received bytes form a terminated
  // string.
  char token[9] = {};
  ASSERT_EQ(recv(sv[1], token, 8, MSG_WAITALL), 8);
  EXPECT_STREQ(token, "EXAMPLE!");
  close(sv[0]);
  close(sv[1]);
}

TEST_F(ModulesTest, FailuresGiveTheirMessages) {
  // One handler variable serves every kind below, because no binding here succeeds; the kind
  // matters only as the word shown in the messages.
  ExtFn<tarvex_handler_fn> fn;
  EXPECT_EQ(bind_ext_function("handler", kExample, "99", &fn), 1);
  EXPECT_FALSE(fn);
  EXPECT_TRUE(logged("Can't load handler function from " + kExample + "/99 dll\n")) << log_text();
  // An ordinal that is no number is read as 0, which is why the message ends in /0.
  EXPECT_EQ(bind_ext_function("handler", kExample, "abc", &fn), 1);
  EXPECT_TRUE(logged("Can't load handler function from " + kExample + "/0 dll\n"));

  std::string missing = dir_ + "/nosuch";
  EXPECT_EQ(bind_ext_function("extrules", missing, "1", &fn), 1);
  EXPECT_TRUE(logged("Dosloadmodule error 2\n")) << log_text();
  EXPECT_TRUE(logged("Failname "));
  EXPECT_TRUE(logged("Can't open extrules dll '" + missing + "'\n"));

  // A file that is no shared object is found but refused.
  std::ofstream(dir_ + "/junk.so") << "not a module";
  EXPECT_EQ(bind_ext_function("coder", dir_ + "/junk.so", "1", &fn), 1);
  EXPECT_TRUE(logged("Dosloadmodule error 11\n")) << log_text();
}

TEST_F(ModulesTest, ReleasedModuleStaysUsableByItsHolders) {
  ExtFn<tarvex_handler_fn> held;
  ASSERT_EQ(bind_ext_function("handler", kExample, "10", &held), 0);
  refresh_modules({}, -1);  // the reading named it: kept, mark cleared
  ASSERT_EQ(module_registry().size(), 1u);
  EXPECT_FALSE(module_registry().front().in_use);
  EXPECT_FALSE(logged("Freeing old dll"));

  refresh_modules({}, -1);  // the next reading no longer names it
  EXPECT_TRUE(module_registry().empty());
  EXPECT_TRUE(logged("Freeing old dll " + kExample + "\n")) << log_text();
  // A client that still holds the function keeps the module loaded.
  uint8_t b[] = {'E', 'N', 'D'};
  // The handler must leave both the bytes and this length alone, since the second binding below is
  // called with them again and must also answer 2.
  int32_t n = 3;
  EXPECT_EQ(held(0, -1, -1, nullptr, nullptr, b, &n, 1, 0), 2);

  // Named again: a fresh entry, and both bindings work.
  ExtFn<tarvex_handler_fn> again;
  ASSERT_EQ(bind_ext_function("handler", kExample, "10", &again), 0);
  EXPECT_EQ(module_registry().size(), 1u);
  EXPECT_EQ(again(0, -1, -1, nullptr, nullptr, b, &n, 1, 0), 2);
}

TEST_F(ModulesTest, InitReceivesTheExtLines) {
  ExtFn<tarvex_coder_fn> coder;
  ExtFn<tarvex_extrules_fn> rules;
  ASSERT_EQ(bind_ext_function("coder", kExample, "3", &coder), 0);
  ASSERT_EQ(bind_ext_function("extrules", kExample, "7", &rules), 0);
  // Only the second entry may reach the module's init: the first names another file, and the last
  // names the module in its short form but carries no text.
  std::list<ExtEntry> ext = {{"other.so", std::string("xor=1")},
                             {kExample, std::string("xor=7 denyport=25")},
                             {"example", std::nullopt}};
  refresh_modules(ext, 1);
  EXPECT_TRUE(logged("Ext: Info: example: xor=7 denyport=25 method=0\n")) << log_text();
  // A zero byte comes back as the key itself, 0 XOR 7 = 7, which shows that the xor value from the
  // line is in force.
  uint8_t b = 0;
  int32_t n = 1;
  ASSERT_EQ(coder(0, nullptr, nullptr, &b, &n, 0), 0);
  EXPECT_EQ(b, 7);
  EXPECT_EQ(rules(0, 0, htons(25), 1, nullptr), 1);
  // Port 9, refused in the binding test, passes now because denyport=25 took its place.
  EXPECT_EQ(rules(0, 0, htons(9), 1, nullptr), 0);

  // The marks were cleared by the first refresh; bind again so the module stays.
  ASSERT_EQ(bind_ext_function("coder", kExample, "3", &coder), 0);
  // The line holds a word the module does not accept, so its init returns 1, and that code must
  // show in the log.
  std::list<ExtEntry> odd = {{kExample, std::string("xor=3 colour=blue")}};
  refresh_modules(odd, 1);
  EXPECT_TRUE(logged("Init function for " + kExample + " completed with rc 1\n")) << log_text();

  // The previous refresh cleared the mark again; without this bind the next one would release the
  // module instead of looking for its init function.
  ASSERT_EQ(bind_ext_function("coder", kExample, "3", &coder), 0);
  refresh_modules(ext, 50);
  EXPECT_TRUE(logged("Can't load init function (at ordinal 50) for '" + kExample + "' : 127\n"))
      << log_text();
}

}  // namespace
}  // namespace tarvex
