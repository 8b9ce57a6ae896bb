#pragma once

// Symbols of the agent core library that its clients may use.
#define QVACORE_EXPORT __attribute__((visibility("default")))
