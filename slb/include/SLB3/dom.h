#pragma once

// The agent object as scripts hold it: a value of type "SLB.Dom".

#include "SLB3/object.h"
#include "qvacore/dom.h"

namespace SLB3 {

template <>
struct ClassName<QvaCore::CDom> {
  static constexpr const char* value = "SLB.Dom";
};

}  // namespace SLB3
