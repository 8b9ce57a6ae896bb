#pragma once

// Configuration push from the scripts: "set_global_config" and "set_config", and the expansion of
// ${NAME} placeholders in the scan lists of a machine's configuration.

#include <lua.hpp>

namespace QvaCore {
class CDom;
class XMLObjectList;
}  // namespace QvaCore

namespace qvsp {

// Expands the placeholders in the items text of every element of `list` (a list of
// QvaCore::CIdNameItemsObject elements) from the agent's environment. A placeholder is "${", a
// name of printable characters and the first "}" after it. Unknown variables, and variables
// whose value is their own name, stay as they are.
void ExpandEnvVariable(QvaCore::CDom* dom, QvaCore::XMLObjectList* list);

// Sets "set_global_config" and "set_config" into the namespace table on the top of the stack.
void register_config_push_entries(lua_State* L);

}  // namespace qvsp
