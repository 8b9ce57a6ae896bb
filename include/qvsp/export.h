#pragma once

// Marks the plug-in's interface; everything else in qvsp.so stays hidden.
#define QVSP_EXPORT __attribute__((visibility("default")))
