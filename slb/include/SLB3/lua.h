#pragma once

// The Lua API as the binding library sees it. Lua is built as C: an error raised by any API call
// is a longjmp that skips C++ destructors, so code of this library and of its clients keeps
// objects with destructors out of the frames that such a call can leave.

#include <lua.hpp>
