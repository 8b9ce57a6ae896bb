#pragma once

// Host objects handed to scripts as userdata of a named type.
//
// A type is a metatable registered under its name in the Lua registry; a value of the type is a
// full userdata holding the object's address (the object is not owned by Lua). A type may declare
// that its values also stand for values of another type, through a conversion of the address.

#include "SLB3/export.h"
#include "SLB3/lua.h"

namespace SLB3 {

// The type name of the C++ class T; specialised next to the binding of each class.
template <class T>
struct ClassName;

// Turns the address of an object of one type into the address of the object it stands for.
using Conversion = void* (*)(void* object);

// Declares the type `name` in L; declaring it again changes nothing.
SLB3_EXPORT void DeclareClass(lua_State* L, const char* name);
// Declares that values of type `from` stand for values of type `to` through `convert`; both
// types are declared if they were not.
SLB3_EXPORT void DeclareConversion(lua_State* L, const char* from, const char* to,
                                   Conversion convert);
// Pushes a value of type `name` (declared if it was not) for `object`; nil for a null object.
SLB3_EXPORT void PushObject(lua_State* L, const char* name, void* object);

template <class T>
void Push(lua_State* L, T* object) {
  PushObject(L, ClassName<T>::value, object);
}

namespace internal {

// The address held by the value at `index` when it is of type `name` or of a type declaring a
// conversion to it; null for anything else, a value that is not a userdata included.
SLB3_EXPORT void* GetOrConvert(lua_State* L, int index, const char* name);

template <class T>
T* GetOrConvertPtr(lua_State* L, int index) {
  return static_cast<T*>(GetOrConvert(L, index, ClassName<T>::value));
}

}  // namespace internal
}  // namespace SLB3
