// Configuration push: the global configuration (code 1) and a machine's configuration (code 2).

#include <cstring>

#include "amInterface.h"
#include "qvam/command.h"
#include "qvam/global_config_file.h"
#include "qvam/trace.h"

using namespace qvam;
using Rq = QvAmRqHdr;

int qvam_set_global_config(const char* text, bool& updateComponent, bool& /*second*/) {
  AM_TRACE("Linux AM set global config.");
  if (!ready(__func__)) {
    updateComponent = false;
    return 0;
  }
  ReplyBody reply;
  const int status = query(Rq::set_global_config, nullptr, reply, text, text ? strlen(text) : 0);
  // The daemon asks for a component update with exactly this word as the reply body (compared
  // as bytes: no other UTF-8 spells it, and a lax decoding would let an overlong form pass).
  static constexpr char kUpdateComponent[] = "UpdateComponent";
  if (reply.data != nullptr && reply.len == sizeof kUpdateComponent - 1 &&
      std::memcmp(reply.data, kUpdateComponent, reply.len) == 0) {
    updateComponent = true;
  }
  QvaPluginAm::load_global_config_timeout();
  return status;
}

int qvam_set_vm_config(const char* uuid, const char* text, bool& /*flag*/) {
  AM_TRACE("set vm config %s : %s", uuid ? uuid : "0", text ? text : "");
  if (!ready(__func__)) return 0;
  return send(Rq::set_config, uuid, text, text ? strlen(text) : 0);
}
