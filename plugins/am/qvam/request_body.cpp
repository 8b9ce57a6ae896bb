#include "qvam/request_body.h"

namespace qvam {

void* (*body_calloc)(size_t count, size_t size) = std::calloc;

}  // namespace qvam
