// tarvex-check: reads a configuration file with the daemon's own reader and
// reports what the daemon would report, without starting any service, then
// says why a rejected line was rejected and warns about lines that read but
// probably do not mean what was written. A re-read that fails ends a running
// daemon (unless rereadfailure keep), so a changed file should pass this
// check first. Run it from the daemon's working folder: included files are
// found relative to it. Run as root, it reads the files with the rights of
// the configuration file's owner, or of the user --as names: what the daemon
// can read depends on the user it runs as, and a file that anybody may write
// must not make root read others' files for it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/explain.h"
#include "daemon/config/reader.h"
#include "daemon/config/rsa_module.h"
#include "daemon/log/log.h"
#include "daemon/platform/system.h"
#include "tools/tool_options.h"

namespace {

void usage(std::FILE* to, const char* self) {
  std::fprintf(to,
               "usage: %s [--as USER] [--switch] [config-file | --running FILE]\n"
               "Reads the file (default ./tarvex.cfg) as tarvex does and prints its\n"
               "errors with file and line, and why the line was rejected. Warnings about\n"
               "lines that probably do not mean what was written go to standard error.\n"
               "--running FILE checks the file whose path a running daemon wrote to FILE\n"
               "($TARVEX_RUNNING_CONFIG of the daemon). Run as root, the files are read\n"
               "as the configuration file's owner, or as USER with --as: check as the user\n"
               "the daemon runs as.\n"
               "--switch: the file is for a running daemon's SWITCH or SENDCONFIG; warn\n"
               "also when it has no control section (the daemon would be out of reach).\n"
               "Exit status 0 when the file reads cleanly, 1 when tarvex would refuse it,\n"
               "2 for a usage error.\n",
               self);
}

void print(std::FILE* to, const tarvex::Finding& f, const char* kind) {
  if (f.line > 0) {
    std::fprintf(to, "%s:%d: %s%s\n", f.path.c_str(), f.line, kind, f.text.c_str());
  } else {
    std::fprintf(to, "%s: %s%s\n", f.path.c_str(), kind, f.text.c_str());
  }
}

struct Options {
  std::string path = "./tarvex.cfg";
  std::optional<std::string> as_user;
  std::optional<std::string> running;  // the file that holds the path
  bool for_switch = false;             // --switch: the file is for SWITCH or SENDCONFIG
};

// false for a usage error.
bool parse_options(int argc, char** argv, Options* o) {
  bool have_path = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--as" || arg == "--running") && i + 1 < argc) {
      (arg == "--as" ? o->as_user : o->running) = argv[++i];
    } else if (arg == "--switch") {
      o->for_switch = true;
    } else if ((!arg.empty() && arg[0] == '-' && arg != "-") || have_path) {
      return false;  // an unknown option, or a second file
    } else {
      o->path = arg;
      have_path = true;
    }
  }
  return !(have_path && o->running);
}

// The path a running daemon recorded; false after saying why not.
bool read_running_path(const std::string& file, std::string* path) {
  errno = 0;
  std::ifstream in(file);
  if (!in || !std::getline(in, *path) || path->empty()) {
    std::fprintf(stderr, "tarvex-check: %s names no configuration file of a running daemon%s%s\n",
                 file.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
    return false;
  }
  return true;
}

// The user whose rights the reading takes.
struct Reader {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty for an owner without a passwd entry
};

// Who reads the files when the check runs as root; false after saying why
// there is nobody.
bool choose_reader(const Options& o, const std::string& path, Reader* r) {
  if (o.as_user) {
    const passwd* pw = getpwnam(o.as_user->c_str());
    if (!pw) {
      std::fprintf(stderr, "tarvex-check: no user %s\n", o.as_user->c_str());
      return false;
    }
    *r = Reader{pw->pw_uid, pw->pw_gid, pw->pw_name};
    return true;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return true;  // root; the reading says what is wrong
  *r = Reader{st.st_uid, st.st_gid, ""};
  if (const passwd* pw = getpwuid(st.st_uid)) *r = Reader{pw->pw_uid, pw->pw_gid, pw->pw_name};
  return true;
}

// Gives up root for good: the groups, the group, then the user.
bool become(const Reader& r) {
  const bool groups =
      r.name.empty() ? setgroups(0, nullptr) == 0 : initgroups(r.name.c_str(), r.gid) == 0;
  if (!groups || setgid(r.gid) != 0 || setuid(r.uid) != 0 || setuid(0) == 0) {
    std::fprintf(stderr, "tarvex-check: cannot take the rights of uid %u: %s\n",
                 static_cast<unsigned>(r.uid), std::strerror(errno));
    return false;
  }
  return true;
}

// Takes the rights the files are read with; 0, or the exit status. Sets
// *as_root when root's rights stay.
int take_reading_rights(const Options& o, const std::string& path, bool* as_root) {
  *as_root = false;
  if (geteuid() != 0) {
    const passwd* pw = o.as_user ? getpwnam(o.as_user->c_str()) : nullptr;
    if (o.as_user && (!pw || pw->pw_uid != geteuid())) {
      std::fprintf(stderr, "tarvex-check: --as %s: only root reads as another user\n",
                   o.as_user->c_str());
      return 2;
    }
    return 0;
  }
  Reader r;
  if (!choose_reader(o, path, &r)) return 2;
  if (!o.as_user) {
    const std::string who = r.name.empty() ? "uid " + std::to_string(r.uid) : r.name;
    std::fprintf(stderr,
                 "tarvex-check: run as root: the files are read as %s, who owns %s; the user "
                 "the daemon runs as may see otherwise (check with --as USER)\n",
                 who.c_str(), path.c_str());
  }
  if (r.uid == 0) {
    *as_root = true;
    return 0;
  }
  return become(r) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "tarvex-check";
  if (tarvex::tools::asks_help(argc, argv)) {
    usage(stdout, self);
    return 0;
  }
  if (tarvex::tools::answers_version(argc, argv, "tarvex-check")) return 0;
  Options o;
  if (!parse_options(argc, argv, &o)) {
    usage(stderr, self);
    return 2;
  }
  std::string path = o.path;
  if (o.running && !read_running_path(*o.running, &path)) return 1;
  // In the build tree this program sits in tools/, one folder below rsa.so;
  // found before the rights change, which may hide /proc/self from us.
  std::vector<std::string> build_tree;
  if (std::string dir = tarvex::platform::executable_dir(); !dir.empty())
    build_tree.push_back(dir + "/../rsa.so");
  bool as_root = false;
  if (int rc = take_reading_rights(o, path, &as_root); rc != 0) return rc;
  // Messages go to standard output at the level the daemon uses before its
  // Global settings are applied.
  tarvex::log_set_main_file("");
  tarvex::log_set_threshold(2);
  // With the rsa module bound, rsakey lines load their key as in the daemon.
  const bool rsa = tarvex::bind_rsa_module(build_tree);
  tarvex::ConfigExplainer explainer;
  if (as_root) explainer.hide_included_reasons(path);
  if (o.for_switch) explainer.expect_control_section(path);
  const auto parsed = tarvex::read_configuration(path, &explainer);
  std::fflush(stdout);
  for (const tarvex::Finding& f : explainer.reasons()) print(stdout, f, "");
  if (parsed) {
    explainer.finish(*parsed, rsa ? "" : tarvex::rsa_module_error());
    std::printf("%s: read without errors (%zu users, %zu mappers, %zu next servers)\n",
                path.c_str(), parsed->users.size(), parsed->mappers.size(), parsed->servers.size());
  } else {
    std::printf("%s: the configuration has errors, tarvex would not accept it\n", path.c_str());
  }
  std::fflush(stdout);
  for (const tarvex::Finding& f : explainer.warnings()) print(stderr, f, "warning: ");
  return parsed ? 0 : 1;
}
