// Lua entries for commands that need more than the automatic conversion of a bound entry: reply
// texts, re-encoded texts, out-parameters and traces of their own.

#include <climits>
#include <cstdint>
#include <string>

#include "amInterface.h"
#include "lua_entries.h"
#include "lua_support.h"

namespace qvsp::lua {

namespace {

// luaL_checkinteger narrowed to the unsigned 32-bit parameter of a command.
unsigned int check_u32(lua_State* L, int arg) {
  // The cast keeps the low 32 bits, so -1 arrives as 4294967295 and 4294967296 as 0. An argument
  // that cannot be converted to an integer raises a Lua error instead.
  return static_cast<unsigned int>(luaL_checkinteger(L, arg));
}

// luaL_checkinteger as the unsigned 64-bit parameter of a command (two's complement).
unsigned long check_u64(lua_State* L, int arg) {
  // A script passes values above 2^63 - 1 as negative integers: -1 arrives as 2^64 - 1.
  return static_cast<unsigned long>(luaL_checkinteger(L, arg));
}

// lua_tonumberx truncated toward zero to a signed 64-bit value; NaN gives 0 and values beyond
// the range saturate (a plain conversion would be undefined there).
long long truncate_to_int64(lua_Number number) {
  // NaN is the one value unequal to itself. It has to go first, since both comparisons below are
  // false for it and it would reach the cast.
  if (number != number) return 0;
  // The bound is 2^63 with ">=", because LLONG_MAX itself has no exact double and would round up
  // to 2^63.
  if (number >= 9223372036854775808.0) return LLONG_MAX;
  if (number <= -9223372036854775808.0) return LLONG_MIN;
  // In range by now, so the cast just drops the fraction: 1.9 gives 1 and -1.9 gives -1.
  return static_cast<long long>(number);
}

}  // namespace

int update_feature(lua_State* L) {
  const char* first = luaL_checkstring(L, 1);
  const char* second = luaL_checkstring(L, 2);
  // Starts false so that the script gets a defined boolean even if the call leaves it alone.
  bool flag = false;
  const int result = qvam_update_feature(first, second, flag);
  lua_pushinteger(L, result);
  lua_pushboolean(L, flag);
  return 2;
}

int restart_am_engine(lua_State*) {
  qvam_restart();
  return 0;
}

int interested_mqtt_topic(lua_State* L) {
  const char* topic = luaL_checkstring(L, 1);
  // Sent as a boolean because the number 0 counts as true in a Lua condition.
  lua_pushboolean(L, qvam_interested_mqtt_topic(topic) != 0);
  return 1;
}

// All seven arguments are read before the call, so a bad one raises its Lua error without anything
// having been processed. The two texts go out without a length and therefore end at their first
// zero byte.
int process_scan_flow(lua_State* L) {
  const int first = static_cast<int>(luaL_checkinteger(L, 1));
  const unsigned long second = static_cast<unsigned long>(luaL_checkinteger(L, 2));
  const unsigned int third = check_u32(L, 3);
  const char* fourth = luaL_checkstring(L, 4);
  const unsigned int fifth = check_u32(L, 5);
  const char* sixth = luaL_checkstring(L, 6);
  const unsigned int seventh = check_u32(L, 7);
  qvam_hbx_process_scan_flow(first, second, third, fourth, fifth, sixth, seventh);
  return 0;
}

// The argument is checked before the body runs, while no C++ object with a destructor is alive: a
// Lua error may leave by longjmp and skip destructors. The body returns the number of results it
// pushed, or -1 when the text could not be pushed.
int get_process_chain(lua_State* L) {
  const unsigned int value = check_u32(L, 1);
  return run(L, [&](lua_State* S) {
    std::wstring chain;
    qvam_hbx_get_process_chain(value, chain);
    return push_utf8(S, chain) ? 1 : -1;
  });
}

int handle_sensor_cmd(lua_State* L) {
  const unsigned int cmd_id = check_u32(L, 1);
  size_t length = 0;
  // The length goes along with the pointer, so a request with embedded zero bytes reaches the
  // command whole.
  const char* request = luaL_checklstring(L, 2, &length);
  // Lua truth applies: a missing argument or nil means false, while the number 0 means true.
  const bool detail = lua_toboolean(L, 3);
  return run(L, [&](lua_State* S) {
    std::string response;
    const int result = qvam_handle_sensor_command(response, cmd_id, request, length);
    // Request and response appear in the trace only when the script asks for it. Printed with %s,
    // they end there at the first zero byte, though resp_len gives the full size.
    if (detail) {
      PLUGIN_TRACE_AS("HandleSensorCommand",
                      "qvam_handle_sensor_command. cmdId: %d, request: %s, resp_len:%d, "
                      "response: %s",
                      static_cast<int>(cmd_id), request, static_cast<int>(response.size()),
                      response.c_str());
    } else {
      PLUGIN_TRACE_AS("HandleSensorCommand", "qvam_handle_sensor_command. cmdId: %d",
                      static_cast<int>(cmd_id));
    }
    // The status has to be pushed before the response, as the script receives results in push
    // order.
    lua_pushinteger(S, result);
    return push_bytes(S, response) ? 2 : -1;
  });
}

int set_sapscan_ability(lua_State* L) {
  // A real boolean is required here, so nil or a number is not taken for "off" or "on": the script
  // gets -1 and the ability stays as it was.
  if (lua_type(L, 1) != LUA_TBOOLEAN) {
    PLUGIN_TRACE_AS("SetSapScanAbility", "unexpected parameter, skip function!");
    lua_pushinteger(L, -1);
    return 1;
  }
  const bool enable = lua_toboolean(L, 1);
  PLUGIN_TRACE_AS("SetSapScanAbility", "set sapscan ability to enable/disable: %d", enable ? 1 : 0);
  lua_pushinteger(L, qvam_set_sapscan_ability(enable));
  return 1;
}

int im_realtime_status(lua_State* L) {
  const bool enabled = lua_toboolean(L, 1);
  size_t first_length = 0, second_length = 0, third_length = 0;
  const char* first = luaL_checklstring(L, 2, &first_length);
  const char* second = luaL_checklstring(L, 3, &second_length);
  const char* third = luaL_checklstring(L, 4, &third_length);
  // The three texts are passed on as raw bytes with their lengths, without re-encoding. The
  // lengths are narrowed to int, so each text has to stay below 2^31 bytes.
  lua_pushinteger(L, qvam_im_realtime_status(enabled, first, static_cast<int>(first_length), second,
                                             static_cast<int>(second_length), third,
                                             static_cast<int>(third_length)));
  return 1;
}

int set_sensor_xdr_config(lua_State* L) {
  const Text config = check_text(L, 1);
  return run(L, [&](lua_State*) {
    // The command takes wide text, hence the conversion from UTF-8. Its outcome is not reported:
    // the script gets no results.
    qvam_set_sensor_xdr_config(from_utf8(config).ToStdWstring());
    return 0;
  });
}

int im_build_baseline(lua_State* L) {
  lua_pushinteger(L, qvam_im_build_baseline());
  return 1;
}

int im_scan_for_changes(lua_State* L) {
  lua_pushinteger(L, qvam_im_scan_for_changes());
  return 1;
}

int im_set_ruleset(lua_State* L) {
  const bool update = lua_toboolean(L, 1);
  const Text id = check_text(L, 2);
  const Text file = check_text(L, 3);
  return run(L, [&](lua_State* S) {
    const wxString ruleset_id = from_utf8(id);
    const wxString ruleset_file = from_utf8(file);
    PLUGIN_TRACE_AS("ImSetRuleset", "IMSetRuleSet rulesetId=%s, rulesetFile=%s",
                    ruleset_id.utf8_str().data(), ruleset_file.utf8_str().data());
    // This command takes narrow text in the locale's encoding, unlike set_ruleset, which passes
    // wide strings. The UTF-8 forms are for the trace only.
    lua_pushinteger(S, qvam_im_set_ruleset(update, to_locale(ruleset_id), to_locale(ruleset_file)));
    return 1;
  });
}

int im_migrate_baseline(lua_State* L) {
  const Text path = check_text(L, 1);
  const Text key = check_text(L, 2);
  return run(L, [&](lua_State* S) {
    const wxString db_path = from_utf8(path);
    const wxString db_key = from_utf8(key);
    // The key stays out of every trace record.
    PLUGIN_TRACE_AS("ImMigrateBaseline", "migrating baseline, dbPath=%s",
                    db_path.utf8_str().data());
    // Both texts are converted to the locale's encoding only here; the trace above needs the path
    // as UTF-8.
    lua_pushinteger(S, qvam_im_migrate_baseline(to_locale(db_path), to_locale(db_key)));
    return 1;
  });
}

int im_get_baseline(lua_State* L) {
  const unsigned long last_item_id = check_u64(L, 1);
  const unsigned long last_time = check_u64(L, 2);
  const unsigned long limit = check_u64(L, 3);
  const unsigned int entity_type = check_u32(L, 4);
  return run(L, [&](lua_State* S) {
    std::wstring baseline_file;
    const int result =
        qvam_im_get_baseline(last_item_id, last_time, limit, entity_type, baseline_file);
    // The status is pushed first and whatever the outcome. A nonzero one is the only result, so
    // the script sees nil for the file; with 0 the file name follows as the second result.
    lua_pushinteger(S, result);
    if (result != 0) return 1;
    return push_utf8(S, baseline_file) ? 2 : -1;
  });
}

int reset_blp_failure_count(lua_State* L) {
  PLUGIN_TRACE_AS("qvam_reset_blp_failure_count_lua", "qvam_reset_blp_failure_count_lua >>");
  // The result is the number 1 or 0, not a boolean. Both are true in a Lua condition, so scripts
  // have to compare the value.
  lua_pushinteger(L, qvam_reset_blp_failure_count() ? 1 : 0);
  return 1;
}

int sync_manual(lua_State* L) {
  // The pointer belongs to the Lua string and is valid as long as the argument stays on the stack.
  const char* uuid = luaL_checklstring(L, 1, nullptr);
  const Text request_text = check_text(L, 2);
  return run(L, [&](lua_State* S) {
    wxString request = from_utf8(request_text);
    wxString response;
    // The size counts characters after decoding, not the bytes of the argument: a two-byte "é"
    // counts as 1.
    PLUGIN_TRACE_AS("qvam_scan_sync_manual_lua",
                    "calling qvam_scan_sync_manual with request size: %d",
                    static_cast<int>(request.length()));
    // Status first, then the response, which is returned whatever the status is.
    lua_pushinteger(S, qvam_scan_sync_manual(uuid, request, response));
    return push_utf8(S, response) ? 2 : -1;
  });
}

int recommendation_scan(lua_State* L) {
  const char* uuid = luaL_checklstring(L, 1, nullptr);
  const Text request_text = check_text(L, 2);
  return run(L, [&](lua_State* S) {
    wxString request = from_utf8(request_text);
    wxString response;
    PLUGIN_TRACE_AS("recommendation_scan_lua",
                    "calling qvam_recommendation_scan with request size: %d",
                    static_cast<int>(request.length()));
    // Same results as sync_manual: the status, then the response, even when the status reports a
    // failure.
    lua_pushinteger(S, qvam_recommendation_scan(uuid, request, response));
    return push_utf8(S, response) ? 2 : -1;
  });
}

int build_inventory(lua_State* L) {
  const Text scan_id = check_text(L, 1);
  // Optional, unlike the arguments read with luaL_checkinteger: a missing value, or one with no
  // integer form such as 2.5, becomes 0 without an error.
  const int cmd = static_cast<int>(lua_tointegerx(L, 2, nullptr));
  return run(L, [&](lua_State* S) {
    lua_pushinteger(S, qvam_build_inventory(from_utf8(scan_id).ToStdWstring(), cmd));
    return 1;
  });
}

int set_ruleset(lua_State* L) {
  const bool append = lua_toboolean(L, 1);
  const Text id = check_text(L, 2);
  const Text file = check_text(L, 3);
  return run(L, [&](lua_State* S) {
    const wxString ruleset_id = from_utf8(id);
    const wxString ruleset_file = from_utf8(file);
    PLUGIN_TRACE_AS("SetRuleSet", "SetRuleSet append=%d, rulesetId=%s, rulesetFile=%s",
                    append ? 1 : 0, ruleset_id.utf8_str().data(), ruleset_file.utf8_str().data());
    // The texts go out as wide strings, so characters that the locale cannot represent are kept.
    lua_pushinteger(
        S, qvam_set_ruleset(append, ruleset_id.ToStdWstring(), ruleset_file.ToStdWstring()));
    return 1;
  });
}

int get_inventory(lua_State* L) {
  const unsigned long last_item_id = check_u64(L, 1);
  const unsigned long limit = check_u64(L, 2);
  const unsigned int source = check_u32(L, 3);
  return run(L, [&](lua_State* S) {
    std::wstring inventory_file;
    const int result = qvam_get_inventory(last_item_id, limit, source, inventory_file);
    lua_pushinteger(S, result);
    // As in im_get_baseline, a nonzero status is returned alone and the file name is added only
    // for 0.
    if (result != 0) return 1;
    return push_utf8(S, inventory_file) ? 2 : -1;
  });
}

int set_ac_config(lua_State* L) {
  // The three flags follow Lua truth, so leaving one out switches it off.
  const bool enabled = lua_toboolean(L, 1);
  const bool lockdown = lua_toboolean(L, 2);
  const bool auto_authorize = lua_toboolean(L, 3);
  // The times may come as floats, and 1700000000.9 becomes 1700000000. A missing or non-numeric
  // argument reads as 0 rather than raising an error.
  const long long start = truncate_to_int64(lua_tonumberx(L, 4, nullptr));
  const long long end = truncate_to_int64(lua_tonumberx(L, 5, nullptr));
  PLUGIN_TRACE_AS("SetAcConfig",
                  "Calling qvam_set_ac_config with autoAuthorizeStartTime = %lld and "
                  "autoAuthorizeEndTime = %lld",
                  start, end);
  // The cast wraps negative times: -1 goes out as 18446744073709551615, while the trace above
  // shows it as -1.
  qvam_set_ac_config(enabled, lockdown, auto_authorize, static_cast<unsigned long>(start),
                     static_cast<unsigned long>(end));
  return 0;
}

int ac_check_running_processes(lua_State* L) {
  return run(L, [](lua_State* S) {
    unsigned int num_processes = 0;
    unsigned int num_fails = 0;
    std::wstring fail_list;
    const int result = qvam_ac_check_running_processes(num_processes, num_fails, fail_list);
    lua_pushinteger(S, result);
    // On failure the script gets the status alone; on success four results: status, processes,
    // fails and the list of fails.
    if (result != 0) return 1;
    lua_pushinteger(S, num_processes);
    lua_pushinteger(S, num_fails);
    return push_utf8(S, fail_list) ? 4 : -1;
  });
}

}  // namespace qvsp::lua
