#include "daemon/config/mapper_compare.h"

namespace tarvex {

namespace {

bool same_server(const SocksServer* a, const SocksServer* b) {
  if (!a || !b) return a == b;
  return a->server_addr.family() == b->server_addr.family() && a->server_addr == b->server_addr &&
         a->name == b->name && a->methods == b->methods && a->method_count == b->method_count &&
         a->login == b->login && a->password == b->password && a->server_kind == b->server_kind;
}

bool same_logins(const std::list<Credential>& a, const std::list<Credential>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->user != j->user || i->digest != j->digest) return false;
  }
  return true;
}

}  // namespace

bool mapper_unchanged(const MapperEntry& before, const MapperEntry& after) {
  // A function bound anew from a module still loaded is the same address.
  return before.section_text == after.section_text &&
         same_server(before.nextsocks, after.nextsocks) &&
         same_logins(before.logins, after.logins) && before.handler == after.handler &&
         before.extpasswordauth == after.extpasswordauth && before.dynauth == after.dynauth &&
         before.extdest == after.extdest && before.shutdown == after.shutdown;
}

}  // namespace tarvex
