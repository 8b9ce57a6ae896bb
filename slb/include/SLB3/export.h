#pragma once

// Symbols of the binding library that its clients may use.
#define SLB3_EXPORT __attribute__((visibility("default")))
